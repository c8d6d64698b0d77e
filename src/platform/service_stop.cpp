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

std::optional<ServiceStatusTracker::Report> ServiceStatusTracker::running() {
    if (stop_requested_ || stopped_) return std::nullopt;
    return Report{State::Running, true, NO_ERROR_CODE, 0, 0, 0};
}

bool ServiceStatusTracker::stop_requested() {
    if (stop_requested_ || stopped_) return false;
    stop_requested_ = true;
    return true;
}

std::optional<ServiceStatusTracker::Report> ServiceStatusTracker::stop_pending(
    const StopSchedule::Step& step) {
    if (stopped_) return std::nullopt;
    return Report{State::StopPending, false, NO_ERROR_CODE, 0, step.check_point,
                  step.wait_hint_ms};
}

std::optional<ServiceStatusTracker::Report> ServiceStatusTracker::stopped_with_status(
    int exit_status) {
    if (exit_status == 0) return stopped(NO_ERROR_CODE, 0);
    return stopped(SERVICE_SPECIFIC_ERROR, static_cast<std::uint32_t>(exit_status));
}

std::optional<ServiceStatusTracker::Report> ServiceStatusTracker::stopped_by_limit() {
    return stopped(StopSchedule::STOP_LIMIT_EXIT_CODE, 0);
}

std::optional<ServiceStatusTracker::Report> ServiceStatusTracker::stopped(std::uint32_t win32,
                                                                          std::uint32_t specific) {
    if (stopped_) return std::nullopt;
    stopped_ = true;
    return Report{State::Stopped, false, win32, specific, 0, 0};
}

}  // namespace courier::platform
