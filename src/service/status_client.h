// The client side of the local status endpoint, used by the monitor and courierctl:
// the failures a client sees and the handles on the endpoint's events and queues.
// Each handle owns a connection of its own, so that handles used by different threads
// never share one. StatusManager (status_manager.h) opens them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "service/status_limits.h"
#include "service/status_protocol.h"

namespace courier {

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

// The program on the port accepted the connection but sent no challenge in time: a
// foreign program that waits for its client to speak first, or an endpoint that has
// stopped answering.
class StatusNoChallengeError : public StatusProtocolError {
  public:
    using StatusProtocolError::StatusProtocolError;
};

class RemoteEvent;
class RemoteQueue;

namespace detail {
class Channel;
}  // namespace detail

// Where a client finds the endpoint, and how long it waits.
struct StatusAddress {
    std::string address;
    std::int64_t port = 0;
    std::string key;
    StatusLimits limits;
};

// Connect, key proof, one ping, disconnect: false when the endpoint refuses, resets
// or closes the connection; the other failures raise.
bool status_reachable(const StatusAddress& where);
// Handles over a new connection each; every failure raises.
RemoteEvent open_remote_event(const StatusAddress& where, std::string name);
RemoteQueue open_remote_queue(const StatusAddress& where, std::string name);

// Client handle on an event of the endpoint. A broken connection raises
// StatusConnectionError, and the handle stays unusable afterwards.
class RemoteEvent {
  public:
    RemoteEvent(std::unique_ptr<detail::Channel> channel, std::string name,
                std::chrono::milliseconds reply_limit);
    RemoteEvent(RemoteEvent&&) noexcept;
    RemoteEvent& operator=(RemoteEvent&&) noexcept;
    ~RemoteEvent();

    void set();
    void clear();
    bool is_set();
    // True once the flag is set, false when the timeout ran out; without a timeout it
    // blocks until the flag is set.
    bool wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  private:
    std::unique_ptr<detail::Channel> channel_;
    std::string name_;
    // For requests that don't wait; waits get it on top of their timeout.
    std::chrono::milliseconds reply_limit_;
};

// Client handle on a queue of the endpoint; one connection of its own, as above.
class RemoteQueue {
  public:
    RemoteQueue(std::unique_ptr<detail::Channel> channel, std::string name,
                std::chrono::milliseconds reply_limit);
    RemoteQueue(RemoteQueue&&) noexcept;
    RemoteQueue& operator=(RemoteQueue&&) noexcept;
    ~RemoteQueue();

    // A record the endpoint refuses (too long to be taken again, for one) raises
    // StatusProtocolError; the handle stays usable.
    void put(const StatusRecord& record);
    // The oldest record, or nullopt when none came within the timeout.
    std::optional<StatusRecord> get(std::chrono::milliseconds timeout);
    std::int64_t qsize();

  private:
    std::unique_ptr<detail::Channel> channel_;
    std::string name_;
    // For requests that don't wait; waits get it on top of their timeout.
    std::chrono::milliseconds reply_limit_;
};

}  // namespace courier
