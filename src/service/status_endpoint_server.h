// The serving side of the local status endpoint: one event loop, on the thread that
// calls serve(), holds every connection. A connection first passes the key proof;
// connections that have not proved it are capped (the oldest dropped first) and
// bounded in time and memory. Proved connections make requests on the shared
// objects; a wait or a take is a timer on the loop, never a blocked thread, so a
// client that waits for hours holds up no one. No failure of one connection, running
// out of descriptors included, ends the endpoint.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "service/status_limits.h"
#include "service/status_objects.h"

namespace courier {

// What the endpoint holds at one moment.
struct StatusEndpointCounts {
    std::size_t unproved = 0;  // connections in the key proof
    std::size_t proved = 0;    // connections past it
    std::size_t waiting = 0;   // requests waiting on an event or a queue
    std::uint64_t dropped = 0; // unproved connections dropped for room since the start
};

class StatusEndpointServer {
  public:
    StatusEndpointServer(StatusObjects& objects, std::string key, StatusLimits limits);
    ~StatusEndpointServer();
    StatusEndpointServer(const StatusEndpointServer&) = delete;
    StatusEndpointServer& operator=(const StatusEndpointServer&) = delete;

    // Binds and listens on a loopback address; throws std::system_error (or
    // boost::system::system_error) on an operating-system failure. Does nothing when
    // listening already.
    void listen(const std::string& address, std::int64_t port);
    // Serves on the calling thread until shutdown(). Returns at once after shutdown().
    void serve();
    // From any thread: makes serve() return and closes every connection; waits for
    // that when serve() runs.
    void shutdown();

    std::uint16_t bound_port() const { return bound_port_.load(); }

    StatusEndpointCounts counts() const;
    // Waits until `condition` holds for the counts or the timeout passes; the value of
    // `condition` at the end. For tests and diagnostics.
    bool wait_for_counts(const std::function<bool(const StatusEndpointCounts&)>& condition,
                         std::chrono::milliseconds timeout) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
    std::atomic<std::uint16_t> bound_port_{0};
};

}  // namespace courier
