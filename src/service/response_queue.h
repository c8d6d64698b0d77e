// The bounded priority queue of replies between the handlers (worker threads) and the
// response sender (event loop).
//
// Items leave by priority (lower value first), then in the order they were put, whichever
// side put them. Worker threads use the blocking put; the event loop uses the awaitable
// operations, whose completions run on the loop's executor. The closed flag is only
// information for handlers: it never blocks or refuses anything.
#pragma once

#include "service/message.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace courier {

// put_nowait on a full queue.
class QueueFull : public std::runtime_error {
public:
    QueueFull() : std::runtime_error("response queue is full") {}
};

// A blocking put on a full queue after shutdown().
class QueueShutdown : public std::runtime_error {
public:
    QueueShutdown() : std::runtime_error("response queue is shut down") {}
};

class Queue {
public:
    static constexpr int PRIORITY_HIGH = 0;
    static constexpr int PRIORITY_MED = 1;
    static constexpr int PRIORITY_LOW = 2;

    // `executor` is the event loop's: awaitable operations complete there.
    Queue(boost::asio::any_io_executor executor, std::size_t capacity);
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Worker side: waits while the queue is full. After shutdown() it throws QueueShutdown
    // instead of waiting (a put that finds room still stores its item).
    void put(int priority, MessagePtr message);

    // Loop side. async_get waits for an item and returns the one that leaves first; it can
    // be cancelled through the coroutine's cancellation slot (it then throws
    // boost::system::system_error with operation_aborted and the item it may already have
    // been given goes back to its place). async_put waits while full without blocking the
    // thread. put_nowait throws QueueFull when full.
    boost::asio::awaitable<MessagePtr> async_get();
    boost::asio::awaitable<void> async_put(int priority, MessagePtr message);
    void put_nowait(int priority, MessagePtr message);

    // Items held now (including one already handed to a getter that has not resumed yet).
    std::size_t size() const;
    std::size_t capacity() const;
    // Workers waiting in put for room right now.
    std::size_t blocked_puts() const;
    // Items ever put; never falls.
    std::uint64_t count_messages() const;

    void set_closed();
    void clear_closed();
    bool is_closed() const;

    // Releases every worker blocked in put (with QueueShutdown) and makes later blocking
    // puts on a full queue fail instead of waiting, so that no worker outlives the close.
    void shutdown();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace courier
