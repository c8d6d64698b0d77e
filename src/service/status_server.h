// The local status endpoint: four shared objects (two events, two queues) served on
// 127.0.0.1 over newline-delimited JSON after a mutual key proof, the client handles
// that reach them, and the agent's side that answers status requests.
// docs/status-endpoint.md describes the wire encoding.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace courier {

class AgentFacade;

namespace logging {
class Logger;
}

// Records keep their member order across the endpoint.
using StatusRecord = nlohmann::ordered_json;

// Base of the client-side failures.
class StatusError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The endpoint cannot be reached, or the connection broke (refused, reset, closed,
// no answer in time to a request that does not wait).
class StatusConnectionError : public StatusError {
  public:
    using StatusError::StatusError;
};

// The key proof failed: the endpoint refused our key, or it could not prove that it
// holds the key itself.
class StatusAuthError : public StatusError {
  public:
    using StatusError::StatusError;
};

// The peer does not speak this protocol (another program on the port), or refused a
// request as malformed.
class StatusProtocolError : public StatusError {
  public:
    using StatusError::StatusError;
};

// A flag any thread may set, clear, test and wait for. Clear at first; waiting does
// not clear it.
class StatusEvent {
  public:
    void set();
    void clear();
    bool is_set() const;
    // True once the flag is set; false when the timeout ran out first. No timeout
    // waits for as long as it takes.
    bool wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool flag_ = false;
};

// An unbounded first-in, first-out queue of records.
class StatusQueue {
  public:
    void put(StatusRecord record);
    // The oldest record, or nullopt ("empty") when none came within the timeout.
    std::optional<StatusRecord> take(std::chrono::milliseconds timeout);
    std::size_t qsize() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<StatusRecord> items_;
};

namespace detail {
class Channel;
}

// Client handle on an event of the endpoint. Owns a connection of its own, so that
// handles used by different threads never share one. A broken connection raises
// StatusConnectionError, and the handle stays unusable afterwards.
class RemoteEvent {
  public:
    RemoteEvent(RemoteEvent&&) noexcept;
    RemoteEvent& operator=(RemoteEvent&&) noexcept;
    ~RemoteEvent();

    void set();
    void clear();
    bool is_set();
    // As StatusEvent::wait; without a timeout it blocks until the flag is set.
    bool wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  private:
    friend class StatusManager;
    RemoteEvent(std::unique_ptr<detail::Channel> channel, std::string name,
                std::chrono::milliseconds reply_limit);
    std::unique_ptr<detail::Channel> channel_;
    std::string name_;
    // For requests that don't wait; waits get it on top of their timeout.
    std::chrono::milliseconds reply_limit_;
};

// Client handle on a queue of the endpoint; one connection of its own, as above.
class RemoteQueue {
  public:
    RemoteQueue(RemoteQueue&&) noexcept;
    RemoteQueue& operator=(RemoteQueue&&) noexcept;
    ~RemoteQueue();

    void put(const StatusRecord& record);
    // The oldest record, or nullopt when none came within the timeout.
    std::optional<StatusRecord> get(std::chrono::milliseconds timeout);
    std::int64_t qsize();

  private:
    friend class StatusManager;
    RemoteQueue(std::unique_ptr<detail::Channel> channel, std::string name,
                std::chrono::milliseconds reply_limit);
    std::unique_ptr<detail::Channel> channel_;
    std::string name_;
    // For requests that don't wait; waits get it on top of their timeout.
    std::chrono::milliseconds reply_limit_;
};

// Time limits of one endpoint connection. The defaults suit the programs; tests
// shorten them.
struct StatusLimits {
    // Connecting, and each step of the key proof.
    std::chrono::milliseconds handshake{5000};
    // The answer to a request that does not wait, and the margin added to one that does.
    std::chrono::milliseconds reply{10000};
};

// The endpoint for one address, port and key, used on both sides.
class StatusManager {
  public:
    static constexpr std::string_view STATUS_EVENT = "get_event";
    static constexpr std::string_view STATUS_QUEUE = "get_status";
    static constexpr std::string_view MONITOR_STATUS_EVENT = "get_monitor_status_event";
    static constexpr std::string_view MONITOR_STATUS_QUEUE = "get_monitor_status_queue";

    // Longest line, its "\n" included.
    static constexpr std::size_t MAX_LINE = 65536;

    using Limits = StatusLimits;

    // port 0 lets the system choose when serving (see bound_port()).
    StatusManager(std::string address, std::int64_t port, std::string key,
                  Limits limits = Limits());
    // Stops serving, if it serves.
    ~StatusManager();
    StatusManager(const StatusManager&) = delete;
    StatusManager& operator=(const StatusManager&) = delete;

    // ---- Server side ----
    // Binds and listens; throws std::system_error on an operating-system failure (port
    // taken, out of range, address not local).
    void listen();
    // listen() unless done already, then serves until shutdown(): each accepted
    // connection passes the key proof and is served on a thread of its own.
    void serve();
    // The port the endpoint listens on; 0 before listen().
    std::uint16_t bound_port() const { return bound_port_.load(); }
    // Makes serve() return and ends every connection. The objects stay usable.
    void shutdown();

    // The objects behind the four names; the agent's own threads use these directly.
    StatusEvent& status_event() { return status_event_; }
    StatusQueue& status_queue() { return status_queue_; }
    StatusEvent& monitor_status_event() { return monitor_status_event_; }
    StatusQueue& monitor_status_queue() { return monitor_status_queue_; }

    // ---- Client side ----
    // Reachability test: connect, key proof, one ping, disconnect. False when the
    // endpoint refuses, resets or closes the connection (nothing listens, the agent is
    // going away). A wrong key raises StatusAuthError; a program that does not speak
    // this protocol raises StatusProtocolError.
    bool connect();

    // Handles on the four names, each over a new connection. They raise
    // StatusConnectionError, StatusAuthError or StatusProtocolError as connect() would
    // (an unreachable endpoint raises instead of returning false).
    RemoteEvent get_event();
    RemoteQueue get_status();
    RemoteEvent get_monitor_status_event();
    RemoteQueue get_monitor_status_queue();

    struct Server;

  private:
    std::unique_ptr<detail::Channel> open_channel();

    std::string address_;
    std::int64_t port_;
    std::string key_;
    Limits limits_;

    StatusEvent status_event_;
    StatusQueue status_queue_;
    StatusEvent monitor_status_event_;
    StatusQueue monitor_status_queue_;

    std::atomic<std::uint16_t> bound_port_{0};
    std::unique_ptr<Server> server_;
    std::mutex server_mutex_;
};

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
