// The decisions of the Windows service host that do not need Windows: which console
// events end the program, and what the host reports while the program closes after a
// stop control. Kept apart from service_host_windows.cpp so that they can be tested on
// every platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace courier::platform {

// How the program was started.
enum class HostMode {
    Console,         // from a console, or by another program
    ServiceManager,  // by the service manager, under the service dispatcher
};

// The console control events of Windows.
enum class ConsoleEvent { CtrlC, CtrlBreak, Close, Logoff, Shutdown };

// Whether the program installs a console control handler at all. Under the service
// manager it does not: a service receives the logoff event whenever any user logs
// off, and a service with its own handler would end then; the stop and shutdown
// controls already deliver the orderly interrupt.
bool console_handler_wanted(HostMode mode);

// What a console run does with a console event: the orderly interrupt, or ignore it.
// The logoff event is ignored: it says that some user logs off, not which one, and the
// system's default would end the program.
enum class ConsoleAction { Interrupt, Ignore };
ConsoleAction console_event_action(ConsoleEvent event);

// What the host reports while the program closes after a stop control. Every tick
// advances the check point so that the service manager sees progress; once the limit
// has passed since the stop control, the host reports STOPPED with
// STOP_LIMIT_EXIT_CODE and ends the process without waiting for the program.
class StopSchedule {
  public:
    using Duration = std::chrono::milliseconds;

    // The product's limit: well below the service manager's patience at shutdown,
    // well above an orderly close (under a second).
    static constexpr Duration DEFAULT_LIMIT = std::chrono::seconds(20);
    static constexpr Duration TICK = std::chrono::seconds(1);
    // The Windows error code the service reports when the limit ended it
    // (ERROR_TIMEOUT).
    static constexpr std::uint32_t STOP_LIMIT_EXIT_CODE = 1460;

    explicit StopSchedule(Duration limit = DEFAULT_LIMIT);

    struct Step {
        std::uint32_t check_point;  // 1 at the stop control, one more every tick
        std::uint32_t wait_hint_ms; // the wait the service manager is asked for
        bool limit_reached;         // report STOPPED and end the process now
    };

    // The report due at elapsed time since the stop control.
    Step at(Duration elapsed) const;
    Duration limit() const { return limit_; }

  private:
    Duration limit_;
};

// What the host reports to the service manager, in order: RUNNING, then after the
// first stop (or shutdown) control STOP_PENDING with the check points of the schedule,
// then STOPPED exactly once, accepting no control. Whatever comes later (a SHUTDOWN
// control just after the stop, the program's own end after the stop limit reported
// STOPPED) reports nothing. Not thread-safe: the host calls it under its own lock.
class ServiceStatusTracker {
  public:
    enum class State { Running, StopPending, Stopped };
    // Windows error codes of the report.
    static constexpr std::uint32_t NO_ERROR_CODE = 0;
    static constexpr std::uint32_t SERVICE_SPECIFIC_ERROR = 1066;

    struct Report {
        State state;
        bool accepts_stop;  // stop and shutdown controls accepted
        std::uint32_t win32_exit_code;
        std::uint32_t specific_exit_code;
        std::uint32_t check_point;
        std::uint32_t wait_hint_ms;
    };

    std::optional<Report> running();
    // True for the first stop control only, and only before STOPPED: the host then
    // starts watching the stop and delivers the interrupt.
    bool stop_requested();
    std::optional<Report> stop_pending(const StopSchedule::Step& step);
    // The program's exit status: 0 is NO_ERROR, any other a service-specific code.
    std::optional<Report> stopped_with_status(int exit_status);
    // The stop limit's end: ERROR_TIMEOUT.
    std::optional<Report> stopped_by_limit();
    bool stopped() const { return stopped_; }

  private:
    std::optional<Report> stopped(std::uint32_t win32, std::uint32_t specific);

    bool stop_requested_ = false;
    bool stopped_ = false;
};

}  // namespace courier::platform
