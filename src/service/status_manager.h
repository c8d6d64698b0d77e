// The local status endpoint for one address, port and key, as both sides use it: the
// agent serves it (StatusEndpointServer behind listen/serve/shutdown, with the four
// shared objects), the monitor and courierctl connect to it as clients.
// docs/status-endpoint.md describes the wire encoding.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "service/status_client.h"
#include "service/status_limits.h"
#include "service/status_objects.h"

namespace courier {

class StatusEndpointServer;
struct StatusEndpointCounts;

class StatusManager {
  public:
    static constexpr std::string_view STATUS_EVENT = "get_event";
    static constexpr std::string_view STATUS_QUEUE = "get_status";
    static constexpr std::string_view MONITOR_STATUS_EVENT = "get_monitor_status_event";
    static constexpr std::string_view MONITOR_STATUS_QUEUE = "get_monitor_status_queue";

    // Longest line, its "\n" included.
    static constexpr std::size_t MAX_LINE = status_protocol::MAX_LINE;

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
    // Told before each wait for a port that is in use: the reason and the wait.
    using BindWait = std::function<void(const std::string& reason, std::chrono::milliseconds)>;
    // listen() unless done already, then serves on the calling thread until
    // shutdown(). While the port is in use, listen() is tried again as the limits say,
    // telling on_wait before each wait; the last failure is thrown once the limit has
    // passed, or at once when shutdown() comes during a wait.
    void serve(const BindWait& on_wait = {});
    // The port the endpoint listens on; 0 before listen().
    std::uint16_t bound_port() const;
    // Makes serve() return and ends every connection. The objects stay usable.
    void shutdown();
    // What the serving side holds now, and a wait for a condition on it (tests).
    StatusEndpointCounts counts() const;
    bool wait_for_counts(const std::function<bool(const StatusEndpointCounts&)>& condition,
                         std::chrono::milliseconds timeout) const;

    // The objects behind the four names; the agent's own threads use these directly.
    StatusEvent& status_event() { return objects_.status_event; }
    StatusQueue& status_queue() { return objects_.status_queue; }
    StatusEvent& monitor_status_event() { return objects_.monitor_status_event; }
    StatusQueue& monitor_status_queue() { return objects_.monitor_status_queue; }

    // ---- Client side ----
    // Reachability test: connect, key proof, one ping, disconnect. False when the
    // endpoint refuses, resets or closes the connection (nothing listens, the agent is
    // going away). A wrong key raises StatusAuthError; a program that does not speak
    // this protocol raises StatusProtocolError (StatusNoChallengeError when it sends
    // nothing at all).
    bool connect();

    // Handles on the four names, each over a new connection. They raise
    // StatusConnectionError, StatusAuthError or StatusProtocolError as connect() would
    // (an unreachable endpoint raises instead of returning false).
    RemoteEvent get_event();
    RemoteQueue get_status();
    RemoteEvent get_monitor_status_event();
    RemoteQueue get_monitor_status_queue();

  private:
    StatusAddress where() const;

    std::string address_;
    std::int64_t port_;
    std::string key_;
    Limits limits_;

    // Before the server, which refers to them.
    StatusObjects objects_;
    std::unique_ptr<StatusEndpointServer> server_;

    // Ends a wait for the port at shutdown.
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
};

}  // namespace courier
