// Control of the operating system's services: one interface, a Windows
// implementation over the Service Control Manager and the registry, a POSIX one
// over systemd's systemctl, and a replaceable factory so tests can put an
// in-memory service table in place of the real one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace courier::platform {

// The states a service manager reports. Paused and its two transitions exist on
// Windows; the systemd implementation reports a frozen unit as paused.
enum class ServiceState {
    Stopped,
    StartPending,
    StopPending,
    Running,
    ContinuePending,
    PausePending,
    Paused,
};

std::string_view state_name(ServiceState state);

// A failed service-control call. code() is the platform's error code (a Windows
// error code, or on POSIX the exit status of systemctl); text() its description.
class ServiceControlError : public std::runtime_error {
  public:
    ServiceControlError(std::string_view call, long code, std::string_view text);

    long code() const noexcept { return code_; }
    const std::string& text() const noexcept { return text_; }

  private:
    long code_;
    std::string text_;
};

// Refusals that every implementation reports with the same code (the Windows
// values), so callers and tests can tell them apart on any platform.
namespace service_error {
inline constexpr long ACCESS_DENIED = 5;
inline constexpr long INVALID_PARAMETER = 87;
inline constexpr long DOES_NOT_EXIST = 1060;
inline constexpr long ALREADY_RUNNING = 1056;
inline constexpr long CANNOT_ACCEPT_CTRL = 1061;
inline constexpr long NOT_ACTIVE = 1062;
}  // namespace service_error

// Start types as the Windows registry value "Start" holds them.
namespace start_type {
inline constexpr std::uint32_t BOOT = 0;
inline constexpr std::uint32_t SYSTEM = 1;
inline constexpr std::uint32_t AUTOMATIC = 2;
inline constexpr std::uint32_t MANUAL = 3;
inline constexpr std::uint32_t DISABLED = 4;
}  // namespace start_type

// One entry of the service enumeration.
struct ServiceEntry {
    std::string service_name;
    std::string display_name;
};

// One opened service; the native handle is closed with the object. Every call
// throws ServiceControlError when the platform refuses it.
class ControlledService {
  public:
    virtual ~ControlledService() = default;

    // Starts the service with no arguments. Refused with ALREADY_RUNNING unless it is
    // stopped.
    virtual void start() = 0;
    // Asks the service to stop. Refused with NOT_ACTIVE when it is stopped.
    virtual void stop() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual ServiceState query_state() = 0;
    // The id of the service's main process while it runs; nullopt when it does not
    // run or the platform does not tell.
    virtual std::optional<std::int64_t> query_process_id() { return std::nullopt; }
    // Ends the service's main process at once, without its orderly close, for a
    // service whose stop never finishes. Does nothing when no process runs.
    virtual void end_process() = 0;
    // The configured start type (see start_type); nullopt when the platform's
    // setting has no equivalent.
    virtual std::optional<std::uint32_t> query_start_type() = 0;
    // Sets the start type; display_name is the service's current display name,
    // which Windows rewrites along with it.
    virtual void change_start_type(std::uint32_t type, const std::string& display_name) = 0;
};

// An open connection to the service manager, held as long as the services
// opened through it are used.
class ServiceControl {
  public:
    virtual ~ServiceControl() = default;

    // Every service process (no drivers) in any state, in the manager's order.
    virtual std::vector<ServiceEntry> list_services() = 0;
    // Opens a service by its service (key) name with full access.
    virtual std::unique_ptr<ControlledService> open_service(const std::string& service_name) = 0;
};

using ServiceControlFactory = std::function<std::unique_ptr<ServiceControl>()>;

// Connects to this machine's service manager with full access. Throws
// ServiceControlError when refused. On POSIX the systemctl program is
// COURIER_SYSTEMCTL when that environment variable is set and not empty.
std::unique_ptr<ServiceControl> open_service_control();

// The factory that the service classes use when given none: open_service_control
// unless a test or tool has installed another one.
ServiceControlFactory service_control_factory();
// Installs a factory for the whole process; an empty one restores the default.
void set_service_control_factory(ServiceControlFactory factory);

}  // namespace courier::platform
