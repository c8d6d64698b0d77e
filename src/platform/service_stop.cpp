#include "platform/service_stop.h"

#include <algorithm>

namespace courier::platform {

bool console_handler_wanted(HostMode mode) { return mode == HostMode::Console; }

ConsoleAction console_event_action(ConsoleEvent event) {
    switch (event) {
        case ConsoleEvent::CtrlC:
        case ConsoleEvent::CtrlBreak:
        case ConsoleEvent::Close:
        case ConsoleEvent::Shutdown:
            return ConsoleAction::Interrupt;
        case ConsoleEvent::Logoff:
            return ConsoleAction::Ignore;
    }
    return ConsoleAction::Ignore;
}

StopSchedule::StopSchedule(Duration limit) : limit_(std::max(limit, Duration::zero())) {}

StopSchedule::Step StopSchedule::at(Duration elapsed) const {
    elapsed = std::max(elapsed, Duration::zero());
    Step step{};
    step.check_point = static_cast<std::uint32_t>(1 + elapsed / TICK);
    step.limit_reached = elapsed >= limit_;
    const Duration left = step.limit_reached ? Duration::zero() : limit_ - elapsed;
    // The hint covers the next tick with a tick to spare, and promises no more time than
    // the limit leaves (one tick at the least: the next report comes within it).
    step.wait_hint_ms = static_cast<std::uint32_t>(std::clamp(left, TICK, 2 * TICK).count());
    return step;
}

}  // namespace courier::platform
