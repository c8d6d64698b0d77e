/*
 * Names service states, builds the message of service-control errors and holds the process-wide
 * factory that connects to a service manager. The installed factory is the shared state here:
 * setting and reading it both take the mutex, and a reader gets a copy that it calls after the
 * lock is released.
 */
#include "platform/service_control.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace courier::platform {

std::string_view state_name(ServiceState state) {
    switch (state) {
        case ServiceState::Stopped:
            return "stopped";
        case ServiceState::StartPending:
            return "start pending";
        case ServiceState::StopPending:
            return "stop pending";
        case ServiceState::Running:
            return "running";
        case ServiceState::ContinuePending:
            return "continue pending";
        case ServiceState::PausePending:
            return "pause pending";
        case ServiceState::Paused:
            return "paused";
    }
    // Reached only by a value outside the enumeration, such as one made by a cast.
    return "unknown";
}

// Code 5 from "OpenService" with the text "Access is denied." reads "OpenService: Access is
// denied. (error 5)".
ServiceControlError::ServiceControlError(std::string_view call, long code, std::string_view text)
    : std::runtime_error(fmt::format("{}: {} (error {})", call, text, code)),
      code_(code),
      text_(text) {}

namespace {

std::mutex factory_mutex;
ServiceControlFactory installed_factory;

}  // namespace

ServiceControlFactory service_control_factory() {
    std::lock_guard lock(factory_mutex);
    if (installed_factory) return installed_factory;
    return [] { return open_service_control(); };
}

void set_service_control_factory(ServiceControlFactory factory) {
    std::lock_guard lock(factory_mutex);
    installed_factory = std::move(factory);
}

}  // namespace courier::platform
