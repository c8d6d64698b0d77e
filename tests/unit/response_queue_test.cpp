/*
 * Drives the reply queue from both of its sides: worker threads that block in put when the queue
 * is full, and coroutines on an io_context that suspend instead. Most tests fill a ten-place
 * queue, take items out through the loop and compare the ids with the expected leaving order,
 * which is priority first and put order within a priority. The loop runs only inside run or poll
 * calls, so a test decides when a coroutine may advance. Tests that need a thread to be blocked
 * wait for the queue's own count of blocked puts before going on.
 */
#include "service/response_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

namespace courier {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

MessagePtr msg(std::int64_t id) { return std::make_shared<Message>(QueryId(id), false); }
std::int64_t id_of(const MessagePtr& m) { return m->get_query_id().as_integer(); }

// Rethrowing is the way to look inside an exception_ptr; a null one must be turned away first,
// because rethrowing it is undefined. Any other error, or none, counts as not aborted.
bool is_aborted(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

class QueueTest : public ::testing::Test {
protected:
    // Takes n items through the awaitable side; items must be there (or arrive while the
    // loop runs).
    std::vector<std::int64_t> drain(int n) {
        std::vector<std::int64_t> ids;
        asio::co_spawn(
            io,
            [this, n, &ids]() -> asio::awaitable<void> {
                for (int i = 0; i < n; ++i) ids.push_back(id_of(co_await q.async_get()));
            },
            asio::detached);
        // A run that finished its work leaves the context stopped, and a stopped context returns
        // from run at once. Restarting lets a test call drain several times.
        io.restart();
        // Returns once the coroutine has ended, which is also why the coroutine may hold a
        // reference to the local ids.
        io.run();
        return ids;
    }

    // Waits until n workers are waiting in put for room.
    void wait_blocked(std::size_t n) {
        // Polls for at least a minute before giving up, so a slow machine does not fail the test;
        // the check below then reports the count reached.
        for (int i = 0; i < 60000 && q.blocked_puts() < n; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(q.blocked_puts(), n);
    }

    // Stores ids first_id to first_id + n - 1. It runs on the test thread, so n must not exceed
    // the free places: a put that blocked here would have nobody to make room for it.
    void fill(int n, int priority = Queue::PRIORITY_LOW, std::int64_t first_id = 1) {
        for (int i = 0; i < n; ++i) q.put(priority, msg(first_id + i));
    }

    asio::io_context io;
    // Declared after the context whose executor it uses, so it is destroyed before it. Ten is the
    // capacity the tests count on.
    Queue q{io.get_executor(), 10};
};

TEST_F(QueueTest, HighPriorityOvertakesHeldLowOnes) {
    fill(9, Queue::PRIORITY_LOW, 1);
    q.put(Queue::PRIORITY_HIGH, msg(100));
    EXPECT_EQ(drain(10), (std::vector<std::int64_t>{100, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(QueueTest, OrderIsPriorityThenPutOrderAcrossThreadsAndSides) {
    // Joining each thread before the next put fixes the put order, so the expected result does not
    // depend on scheduling.
    std::thread([&] { q.put(Queue::PRIORITY_MED, msg(1)); }).join();
    std::thread([&] { q.put(Queue::PRIORITY_MED, msg(2)); }).join();
    q.put_nowait(Queue::PRIORITY_LOW, msg(3));
    std::thread([&] { q.put(Queue::PRIORITY_MED, msg(4)); }).join();
    q.put_nowait(Queue::PRIORITY_MED, msg(5));
    asio::co_spawn(io, q.async_put(Queue::PRIORITY_HIGH, msg(6)), asio::detached);
    // The coroutine stores its message during this run, so 6 is in the queue before 7 is put and
    // leaves ahead of it at the same priority.
    io.run();
    std::thread([&] { q.put(Queue::PRIORITY_HIGH, msg(7)); }).join();
    EXPECT_EQ(drain(7), (std::vector<std::int64_t>{6, 7, 1, 2, 4, 5, 3}));
}

TEST_F(QueueTest, CountIsEverPutSizeIsHeldNow) {
    fill(3);
    EXPECT_EQ(q.count_messages(), 3u);
    EXPECT_EQ(q.size(), 3u);
    drain(3);
    EXPECT_EQ(q.count_messages(), 3u);
    EXPECT_EQ(q.size(), 0u);
}

TEST_F(QueueTest, FullQueueBlocksWorkerUntilAGetAndRefusesPutNowait) {
    fill(10);
    std::atomic<bool> stored{false};
    std::thread worker([&] {
        q.put(Queue::PRIORITY_HIGH, msg(11));
        stored = true;
    });
    // Without this wait the next check could pass merely because the worker had not reached put
    // yet.
    wait_blocked(1);
    EXPECT_FALSE(stored);
    EXPECT_THROW(q.put_nowait(Queue::PRIORITY_HIGH, msg(12)), QueueFull);
    // Neither the blocked put nor the refused one is counted: a message counts once it is stored.
    EXPECT_EQ(q.count_messages(), 10u);

    // The oldest low reply leaves although a high one is waiting, since 11 is not in the queue
    // until this get frees a place.
    EXPECT_EQ(drain(1), std::vector<std::int64_t>{1});
    worker.join();
    EXPECT_TRUE(stored);
    EXPECT_EQ(q.blocked_puts(), 0u);
    EXPECT_EQ(q.size(), 10u);
    EXPECT_EQ(drain(1), std::vector<std::int64_t>{11});
}

// Places freed by gets go to the blocked workers in the order their replies leave: a
// high-priority reply first, however many low ones wait beside it, then the low ones in
// the order they began to wait. Each get wakes the one worker it stored for.
TEST_F(QueueTest, FreedPlacesGoToBlockedPutsInLeavingOrder) {
    fill(10);  // ids 1..10, low
    std::vector<std::thread> workers;
    // Low-priority workers 21, 22, 23 block in this order, then a high-priority one.
    for (std::int64_t id : {21, 22, 23}) {
        workers.emplace_back([&, id] { q.put(Queue::PRIORITY_LOW, msg(id)); });
        // Each worker must be seen waiting before the next starts; otherwise the order in which
        // they began to wait would be left to the scheduler.
        wait_blocked(workers.size());
    }
    workers.emplace_back([&] { q.put(Queue::PRIORITY_HIGH, msg(30)); });
    wait_blocked(4);

    // The first get frees one place: the high reply takes it and leaves next.
    EXPECT_EQ(drain(2), (std::vector<std::int64_t>{1, 30}));
    wait_blocked(2);
    // The low ones are stored in the order they waited, behind the ones held.
    EXPECT_EQ(drain(12), (std::vector<std::int64_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 21, 22, 23}));
    for (auto& w : workers) w.join();
    EXPECT_EQ(q.blocked_puts(), 0u);
    EXPECT_EQ(q.count_messages(), 14u);
}

TEST_F(QueueTest, ClosedFlagIsInformationOnly) {
    fill(2);
    std::thread([&] { q.set_closed(); }).join();
    EXPECT_TRUE(q.is_closed());
    bool seen_by_other = false;
    std::thread([&] { seen_by_other = q.is_closed(); }).join();
    EXPECT_TRUE(seen_by_other);

    q.put(Queue::PRIORITY_LOW, msg(3));
    q.put_nowait(Queue::PRIORITY_LOW, msg(4));
    EXPECT_EQ(q.size(), 4u);
    EXPECT_EQ(drain(4), (std::vector<std::int64_t>{1, 2, 3, 4}));
    q.clear_closed();
    EXPECT_FALSE(q.is_closed());
}

TEST_F(QueueTest, ShutdownReleasesBlockedWorkersAndStopsLaterWaits) {
    fill(10);
    std::atomic<int> released{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i) {
        workers.emplace_back([&] {
            try {
                q.put(Queue::PRIORITY_LOW, msg(99));
            } catch (const QueueShutdown&) {
                ++released;
            }
        });
    }
    // All three are waiting before the shutdown comes.
    wait_blocked(3);
    q.shutdown();
    for (auto& w : workers) w.join();
    EXPECT_EQ(released, 3);
    EXPECT_EQ(q.blocked_puts(), 0u);
    // The queue is still full, so this put would have to wait; after shutdown it throws instead.
    EXPECT_THROW(q.put(Queue::PRIORITY_LOW, msg(98)), QueueShutdown);
    EXPECT_EQ(q.size(), 10u);
    EXPECT_EQ(q.count_messages(), 10u);

    // With room, a put still stores.
    drain(1);
    q.put(Queue::PRIORITY_HIGH, msg(97));
    EXPECT_EQ(drain(1), std::vector<std::int64_t>{97});
}

// A getter suspended on the loop, cancellable from the test.
struct PendingGet {
    asio::cancellation_signal signal;
    bool done = false;
    std::exception_ptr error;
    MessagePtr message;

    // The completion handler keeps a pointer to this object, so the object must stay in place
    // until the handler has run. The coroutine does not advance until the test runs the loop,
    // hence the poll after each start.
    void start(asio::io_context& io, Queue& q) {
        asio::co_spawn(
            io, q.async_get(),
            asio::bind_cancellation_slot(signal.slot(), [this](std::exception_ptr e, MessagePtr m) {
                done = true;
                error = e;
                message = std::move(m);
            }));
    }
};

TEST_F(QueueTest, WaitingGetReceivesItemPutLater) {
    PendingGet get;
    get.start(io, q);
    io.poll();
    EXPECT_FALSE(get.done);
    // The getter is already suspended, so this covers delivery to a waiter rather than a get that
    // finds an item held.
    q.put(Queue::PRIORITY_LOW, msg(1));
    io.poll();
    ASSERT_TRUE(get.done);
    ASSERT_TRUE(get.message);
    EXPECT_EQ(id_of(get.message), 1);
    EXPECT_EQ(q.size(), 0u);
}

TEST_F(QueueTest, CancelledWaitingGetTakesNothing) {
    PendingGet get;
    get.start(io, q);
    io.poll();
    // Terminal is the kind of cancellation that a coroutine started with co_spawn reacts to by
    // default.
    get.signal.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(get.done);
    EXPECT_TRUE(is_aborted(get.error));

    // Were the cancelled getter still registered, it would swallow 1, and drain would wait for a
    // second item that never comes.
    fill(2);
    EXPECT_EQ(drain(2), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(QueueTest, CancelledGetPutsAnAlreadyHandedItemBackInItsPlace) {
    PendingGet get;
    get.start(io, q);
    io.poll();
    // The first put hands its item to the waiting getter; the getter's completion is
    // posted but has not run when the loop cancels the getter.
    asio::post(io, [&] {
        // The puts and the cancellation share one handler, so the getter's completion cannot run
        // between them on this single-threaded loop.
        q.put(Queue::PRIORITY_LOW, msg(1));
        q.put(Queue::PRIORITY_LOW, msg(2));
        q.put(Queue::PRIORITY_MED, msg(3));
        // The item handed to the getter still counts as held until the getter really takes it.
        EXPECT_EQ(q.size(), 3u);
        get.signal.emit(asio::cancellation_type::terminal);
    });
    io.poll();
    ASSERT_TRUE(get.done);
    EXPECT_TRUE(is_aborted(get.error));
    EXPECT_FALSE(get.message);

    EXPECT_EQ(q.size(), 3u);
    // Item 1 returns to its old position, ahead of 2, which was put later, but behind 3, which has
    // a higher priority.
    EXPECT_EQ(drain(3), (std::vector<std::int64_t>{3, 1, 2}));
}

TEST_F(QueueTest, CancellationAfterDeliveryChangesNothing) {
    PendingGet get;
    get.start(io, q);
    io.poll();
    q.put(Queue::PRIORITY_LOW, msg(1));
    io.poll();
    ASSERT_TRUE(get.done);
    get.signal.emit(asio::cancellation_type::terminal);
    io.poll();
    EXPECT_EQ(id_of(get.message), 1);
    EXPECT_EQ(q.size(), 0u);
}

TEST_F(QueueTest, AsyncPutWaitsWhileFullWithoutBlockingTheLoop) {
    fill(10);
    bool put_done = false;
    asio::co_spawn(io, q.async_put(Queue::PRIORITY_HIGH, msg(50)), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        put_done = true;
    });
    io.poll();  // returns: the loop is not blocked
    EXPECT_FALSE(put_done);
    EXPECT_EQ(q.size(), 10u);

    // The get makes room for the suspended put, and the run inside drain does not end before that
    // coroutine has finished too.
    EXPECT_EQ(drain(1), std::vector<std::int64_t>{1});
    EXPECT_TRUE(put_done);
    EXPECT_EQ(q.count_messages(), 11u);
    EXPECT_EQ(drain(1), std::vector<std::int64_t>{50});
}

TEST_F(QueueTest, CancelledAsyncPutStoresNothing) {
    fill(10);
    asio::cancellation_signal signal;
    std::exception_ptr error;
    bool put_done = false;
    asio::co_spawn(io, q.async_put(Queue::PRIORITY_HIGH, msg(50)),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                       put_done = true;
                       error = e;
                   }));
    io.poll();
    signal.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(put_done);
    EXPECT_TRUE(is_aborted(error));
    EXPECT_EQ(q.count_messages(), 10u);
    // Had 50 stayed registered, the first get would have let it in, and its high priority would
    // have made it second in this list.
    auto ids = drain(10);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 50), 0);
}

TEST(QueueStressTest, ManyWorkersOneLoopGetterLosesNothingAndKeepsOrder) {
    constexpr int threads = 10;
    constexpr int per_thread = 2000;
    asio::io_context io;
    Queue q(io.get_executor(), 10);

    // Id = thread * per_thread + i; priority = i % 3.
    std::vector<std::int64_t> received;
    received.reserve(threads * per_thread);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Takes exactly as many items as the workers put, so the loop ends by itself; a lost
            // item would leave it waiting.
            for (int i = 0; i < threads * per_thread; ++i)
                received.push_back(id_of(co_await q.async_get()));
        },
        asio::detached);
    std::thread loop([&] { io.run(); });

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&q, t] {
            // Ids are unique across threads: thread 3 with i = 5 puts id 6005 at priority 2.
            for (int i = 0; i < per_thread; ++i)
                q.put(i % 3, msg(static_cast<std::int64_t>(t) * per_thread + i));
        });
    }
    for (auto& w : workers) w.join();
    // The loop thread writes to received, so it must have ended before the vector is read below.
    loop.join();

    ASSERT_EQ(received.size(), static_cast<std::size_t>(threads * per_thread));
    EXPECT_EQ(q.count_messages(), static_cast<std::uint64_t>(threads * per_thread));
    EXPECT_EQ(q.size(), 0u);

    std::vector<bool> seen(threads * per_thread, false);
    // Order is promised only within one thread and priority, as a later reply of higher priority
    // may overtake. Id 6005 gives thread 3, index 5 and key (3, 2), whose previous index should be
    // 2.
    std::map<std::pair<int, int>, int> last;  // (thread, priority) -> last index
    for (auto id : received) {
        ASSERT_FALSE(seen[id]) << "twice: " << id;
        seen[id] = true;
        int t = static_cast<int>(id / per_thread);
        int i = static_cast<int>(id % per_thread);
        auto key = std::make_pair(t, i % 3);
        auto it = last.find(key);
        if (it != last.end()) {
            EXPECT_LT(it->second, i) << "out of order: " << id;
        }
        last[key] = i;
    }
}

}  // namespace
}  // namespace courier
