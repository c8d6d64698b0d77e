// The agent's side of the local status endpoint: serves it on the thread
// "status_server", answers status requests with the agent status record on the thread
// "status_action", and fetches the monitor's status for the server. The endpoint
// itself is StatusManager (status_manager.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "service/status_manager.h"

namespace courier {

class AgentFacade;

namespace logging {
class Logger;
}

// The agent's side of the endpoint: serves it, answers status requests with the
// agent status record and fetches the monitor's status.
class StatusServer {
  public:
    // Waits that tests shorten.
    struct Timing {
        // Before the status thread first looks at the status event.
        std::chrono::milliseconds first_wait{1000};
        // For the monitor's record in get_monitor_status().
        std::chrono::milliseconds monitor_wait{5000};
    };

    explicit StatusServer(AgentFacade& app) : StatusServer(app, Timing{}) {}
    StatusServer(AgentFacade& app, Timing timing, StatusLimits limits = StatusLimits());
    // Ends the endpoint and both threads (the programs keep theirs until the process
    // ends; tests create and drop many).
    ~StatusServer();
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Creates the endpoint and starts the threads "status_server" and "status_action";
    // returns at once.
    void start();
    // Only logs: the endpoint and the threads go on until the process ends.
    void stop();
    // The monitor's status record, or the timeout record when none came in time.
    // Blocks the calling thread for up to Timing::monitor_wait.
    StatusRecord get_monitor_status();

    // The endpoint (null before start()) and the port it listens on (0 until bound).
    StatusManager* manager() { return manager_.get(); }
    std::uint16_t bound_port() const;

    // The agent status record as the status thread builds it.
    StatusRecord build_status_record() const;

  private:
    void _serve();
    void _handle_request();

    AgentFacade& app_;
    Timing timing_;
    StatusManager::Limits limits_;
    logging::Logger& logger_;
    std::unique_ptr<StatusManager> manager_;
    std::thread serve_thread_;
    std::thread action_thread_;

    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    std::atomic<bool> stopping_{false};
};

}  // namespace courier
