// Windows only: the service host's way into InterruptSource. From a console, Ctrl+C,
// Ctrl+Break, the close and the shutdown events reach every InterruptSource through a
// console handler; under the service manager no console handler is installed (see
// console_handler_wanted), and the service's control handler passes the stop and
// shutdown controls on through deliver_interrupt.
#pragma once

#include "platform/service_stop.h"

namespace courier::platform {

// How the program runs; Console unless the service host says otherwise before the
// first InterruptSource listens.
void set_host_mode(HostMode mode);

// Delivers the interrupt to every InterruptSource that is listening, as Ctrl+C does.
// Safe from any thread. Returns false when none is listening; the interrupt is then
// kept for the first source that starts listening, so that a stop control that comes
// before the program's loop runs still ends it in order.
bool deliver_interrupt();

}  // namespace courier::platform
