// Windows only: the service host's way into InterruptSource. The console's Ctrl+C,
// Ctrl+Break and close events reach every InterruptSource by themselves; a program
// running as a service gets no console events, so its control handler passes the
// stop and shutdown controls on through this call.
#pragma once

namespace courier::platform {

// Delivers the interrupt to every InterruptSource that is listening, as Ctrl+C does.
// Safe from any thread. Returns false when none is listening; the interrupt is then
// kept for the first source that starts listening, so that a stop control that comes
// before the program's loop runs still ends it in order.
bool deliver_interrupt();

}  // namespace courier::platform
