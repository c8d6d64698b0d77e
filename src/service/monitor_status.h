// The monitor's two background jobs over the agent's local status endpoint: the
// watchdog that restarts the agent's service when the agent can't be reached, its
// service doesn't run, or it has stayed disconnected too long while authorized; and
// the responder that answers the agent's monitor-status requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config_app/service.h"
#include "service/install_tracker.h"
#include "service/status_server.h"

namespace courier {

class BaseApplication;

namespace logging {
class Logger;
}

namespace platform {
class ProcessInfo;
}

// Both threads keep this object alive through shared ownership (they are daemon
// threads that nothing joins), so it must be held by a std::shared_ptr.
class MonitorStatus : public std::enable_shared_from_this<MonitorStatus> {
  public:
    // Periods and waits; the programs use the defaults, tests shorten them.
    struct Timing {
        // Between watchdog cycles, normally and in debug mode.
        std::chrono::milliseconds period{std::chrono::seconds(60)};
        std::chrono::milliseconds debug_period{std::chrono::seconds(2)};
        // Disconnected this long while authorized: restart.
        std::chrono::milliseconds disconnected_limit{std::chrono::seconds(360)};
        // For the agent's status record.
        std::chrono::milliseconds status_wait{std::chrono::seconds(2)};
        // Before the responder tries an unreachable endpoint again.
        std::chrono::milliseconds retry_wait{std::chrono::seconds(5)};
        // The restart's waits for the agent's service.
        RestartTiming restart{};
        // After this program started the agent's installer, the watchdog restarts
        // nothing until the install log shows the end, or for at most this long.
        std::chrono::milliseconds install_limit{InstallTracker::default_limit};
        // Waits one watchdog period before each cycle; false ends the watchdog. Empty:
        // a wait that stop() cuts short. Tests replace it to see the periods asked for
        // without waiting them out.
        std::function<bool(std::chrono::milliseconds)> watchdog_wait;
    };

    explicit MonitorStatus(BaseApplication& app) : MonitorStatus(app, Timing{}) {}
    MonitorStatus(BaseApplication& app, Timing timing, StatusLimits limits = StatusLimits());
    ~MonitorStatus();
    MonitorStatus(const MonitorStatus&) = delete;
    MonitorStatus& operator=(const MonitorStatus&) = delete;

    // Creates the endpoint client and the agent's Service, then starts the threads
    // "monitor_status" and "maintain_agent"; returns at once. Called once.
    void start();

    // Tells both threads to end and forgets the application: from here on nothing
    // touches it. Returns at once; a thread blocked in a call to the endpoint or the
    // service manager ends when that call returns. Called when the owner goes away.
    void stop();
    // Waits up to `timeout` for both threads to end after stop(); true when they have
    // (or never started). For tests.
    bool wait_stopped(std::chrono::milliseconds timeout);

    // Reachability test of the endpoint: false when it refuses, resets or closes the
    // connection. A wrong key or a foreign program on the port raise StatusAuthError or
    // StatusProtocolError.
    bool _ensure_connection();

    // The monitor status record as the responder sends it. Values that cannot be read
    // (version file, log file, log bytes that are not UTF-8) are null and logged.
    StatusRecord build_status_record();

  private:
    // Thread "maintain_agent" and one cycle of it.
    void _ensure_agent_connected();
    void _check_agent(double& prev_connected_time);
    void _restart_agent(double& prev_connected_time);
    // True (and logged) while the agent's installer that this program started runs.
    bool _install_holds_restart();
    // True when the process listening on the status port is the agent's service.
    bool _agent_holds_status_port();
    // Thread "monitor_status" and one pass of it.
    void _handle_status();
    void _answer_status_request();

    // Sleeps, returning early (false) when stop() is called.
    bool _sleep(std::chrono::milliseconds duration);
    bool _stopping() const { return _stop.load(); }
    void _thread_ended();

    BaseApplication* _app;  // null after stop(); read under _app_mutex
    std::mutex _app_mutex;
    Timing _timing;
    StatusLimits _limits;
    logging::Logger& _logger;
    std::unique_ptr<StatusManager> _manager;
    std::unique_ptr<Service> _agent_service;
    std::unique_ptr<platform::ProcessInfo> _process;
    // The application's record of the agent installers it started; set in start().
    std::shared_ptr<InstallTracker> _installs;
    // Chosen in start(): the configuration never changes.
    bool _debug = false;
    std::int64_t _status_port = 0;

    std::atomic<bool> _stop{false};
    std::mutex _state_mutex;
    std::condition_variable _state_cv;
    int _running_threads = 0;
};

}  // namespace courier
