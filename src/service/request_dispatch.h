// The client's worker pool and the requests that wait for it.
//
// Requests run in two lanes on one pool of WORKERS threads. Bulk requests (those that
// stream many replies: "query", "log", "random") may hold at most BULK_WORKERS of them at
// once; control requests (ping, status, monitor status, the debug controls) may take any
// free worker and are started before any waiting bulk request. So however many long
// queries run, one worker is always left for a control request, and a ping never waits
// for a query to end.
//
// Requests that find no worker wait in a backlog, in the order received within each lane.
// The backlog is bounded: once it holds MAX_WAITING requests or MAX_WAITING_BYTES of
// request lines, the client stops reading from the link (wait_for_room) until it is
// below both again, so that a server sending faster than the agent works is held back by
// TCP instead of filling the agent's memory.
//
// submit, full, wait_for_room and stop belong to the event loop's thread; jobs run on the
// workers; the counts may be read from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace courier {

class RequestDispatch {
public:
    static constexpr std::size_t WORKERS = 10;
    static constexpr std::size_t BULK_WORKERS = WORKERS - 1;
    static constexpr std::size_t MAX_WAITING = 256;
    static constexpr std::size_t MAX_WAITING_BYTES = 4 * 1024 * 1024;

    using Job = std::function<void()>;

    // `loop` is the event loop, where wait_for_room resumes.
    explicit RequestDispatch(boost::asio::any_io_executor loop);
    // Drops the waiting requests and joins the workers (the running jobs must be able to
    // end: release whatever they block on first).
    ~RequestDispatch();
    RequestDispatch(const RequestDispatch&) = delete;
    RequestDispatch& operator=(const RequestDispatch&) = delete;

    // Whether requests of `method` go in the bulk lane.
    static bool is_bulk(std::string_view method);

    // Runs `job` on a worker as soon as its lane may take one; `line_bytes` is what the
    // request counts against the byte budget while it waits.
    void submit(bool bulk, std::size_t line_bytes, Job job);

    // Whether the backlog is at its bound (reading should pause).
    bool full() const;
    // Returns once the backlog is below its bound; at once when it already is.
    // Cancellable through the awaiting coroutine's cancellation.
    boost::asio::awaitable<void> wait_for_room();
    // True while wait_for_room waits: the link is not read meanwhile.
    bool reading_paused() const;

    // Requests waiting for a worker, their line bytes, and jobs running, per lane.
    std::size_t waiting() const;
    std::size_t waiting_bytes() const;
    std::size_t running_bulk() const;
    std::size_t running_control() const;

    // Drops the waiting requests and starts no more; running jobs go on to their end.
    void stop();
    // stop(), then waits for the running jobs to end and the workers to leave.
    void shutdown();

    struct State;

private:
    std::shared_ptr<State> state_;
    boost::asio::thread_pool pool_{WORKERS};
};

}  // namespace courier
