// The four objects the local status endpoint shares: two events and two queues. They
// live in the agent process; the agent's own threads use them directly and the
// endpoint acts on them for its clients. All operations are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "service/status_protocol.h"

namespace courier {

// Callbacks that an object calls after each change (an event set, a record put), so
// that a waiter on an event loop can look again instead of blocking a thread. A
// callback runs on the changing thread and must only hand the news on (post it).
class StatusWatchers {
  public:
    using Callback = std::function<void()>;
    std::uint64_t add(Callback callback);
    // Once this returns, the callback is not running and will not run again.
    void remove(std::uint64_t id);
    void notify();

  private:
    std::mutex mutex_;
    std::map<std::uint64_t, Callback> callbacks_;
    std::uint64_t next_id_ = 1;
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

    StatusWatchers& watchers() { return watchers_; }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool flag_ = false;
    StatusWatchers watchers_;
};

// A record that could not be taken over the endpoint again: its answer line would be
// longer than a line may be. Nothing is queued.
class StatusRecordTooLong : public std::length_error {
  public:
    using std::length_error::length_error;
};

// An unbounded first-in, first-out queue of records.
class StatusQueue {
  public:
    // Throws StatusRecordTooLong (nothing queued) for a record that a client could
    // not take, so that a record once accepted is never lost.
    void put(StatusRecord record);
    // Returns a record taken for a taker that turned out to be gone: it becomes the
    // oldest again, as if it had never been taken.
    void put_back(StatusRecord record);
    // The oldest record, or nullopt ("empty") when none came within the timeout.
    std::optional<StatusRecord> take(std::chrono::milliseconds timeout);
    // The oldest record without waiting.
    std::optional<StatusRecord> try_take();
    std::size_t qsize() const;

    StatusWatchers& watchers() { return watchers_; }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<StatusRecord> items_;
    StatusWatchers watchers_;
};

// The four objects behind the registered names.
struct StatusObjects {
    StatusEvent status_event;
    StatusQueue status_queue;
    StatusEvent monitor_status_event;
    StatusQueue monitor_status_queue;
};

}  // namespace courier
