// The decisions of the Windows service host that do not need Windows: which console
// events end the program, and what the host reports while the program closes after a
// stop control. Kept apart from service_host_windows.cpp so that they can be tested on
// every platform.
#pragma once

#include <chrono>
#include <cstdint>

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

}  // namespace courier::platform
