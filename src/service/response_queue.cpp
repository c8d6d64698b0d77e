#include "service/response_queue.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace asio = boost::asio;
using boost::system::error_code;

namespace courier {

namespace {

struct Entry {
    int priority;
    std::uint64_t count;
    MessagePtr message;
};

// std heap functions keep the largest element on top; invert to keep the one leaving first.
struct LeavesLater {
    // With entries {priority 1, count 3} and {0, 7}, the first compares as leaving later, so {0,
    // 7} is on top; between {1, 3} and {1, 5} the lower count wins.
    bool operator()(const Entry& a, const Entry& b) const {
        if (a.priority != b.priority) return a.priority > b.priority;
        return a.count > b.count;
    }
};

// A getter goes from waiting to handed once its completion is posted, and to done when that runs.
// A putter skips handed: its message is stored, or its wait cancelled, before the completion is
// posted.
enum class WaitState { waiting, handed, done };

// A suspended async_get. Once handed an entry it keeps it until its completion runs on the
// loop; a cancellation that comes in between puts the entry back.
struct GetWaiter {
    GetWaiter(asio::any_completion_handler<void(error_code, MessagePtr)> h,
              asio::any_io_executor ex, asio::cancellation_slot s)
        : handler(std::move(h)), executor(std::move(ex)), slot(s) {}

    asio::any_completion_handler<void(error_code, MessagePtr)> handler;
    asio::any_io_executor executor;
    asio::cancellation_slot slot;
    WaitState state = WaitState::waiting;
    std::optional<Entry> entry;
    error_code ec;
};

// A suspended async_put, holding the entry it will store once there is room.
struct PutWaiter {
    PutWaiter(asio::any_completion_handler<void(error_code)> h, asio::any_io_executor ex,
              asio::cancellation_slot s, int priority, MessagePtr message)
        : handler(std::move(h)),
          executor(std::move(ex)),
          slot(s),
          priority(priority),
          message(std::move(message)) {}

    asio::any_completion_handler<void(error_code)> handler;
    asio::any_io_executor executor;
    asio::cancellation_slot slot;
    int priority;
    MessagePtr message;
    WaitState state = WaitState::waiting;
    error_code ec;
};

// A worker waiting in a blocking put. It lives on that worker's stack; the get that frees
// a place stores its entry for it and wakes that worker alone.
struct BlockedPut {
    int priority;
    std::uint64_t arrival;
    MessagePtr message;
    bool stored = false;
    std::condition_variable wake;
};

}  // namespace

struct Queue::Impl : std::enable_shared_from_this<Queue::Impl> {
    Impl(asio::any_io_executor ex, std::size_t cap) : executor(std::move(ex)), capacity(cap) {}

    asio::any_io_executor executor;
    const std::size_t capacity;

    mutable std::mutex mutex;
    std::vector<Entry> heap;
    // Entries handed to getters whose completion has not run yet; they still take room.
    std::size_t in_flight = 0;
    // Workers waiting for room, in no order; a freed place goes to the one whose reply
    // leaves first (lowest priority value, then the earliest to wait), so that a pong
    // does not wait behind the chunks of the streams that fill the queue.
    std::vector<BlockedPut*> blocked;
    std::uint64_t arrivals = 0;
    // Nothing sets this back to false.
    bool shut_down = false;
    std::deque<std::shared_ptr<GetWaiter>> getters;
    std::deque<std::shared_ptr<PutWaiter>> putters;

    // Written only under the mutex, atomic so that count_messages can read it without locking.
    std::atomic<std::uint64_t> count{0};
    std::atomic<bool> closed{false};

    // Completions to post once the lock is released.
    struct Wakeups {
        std::vector<std::shared_ptr<GetWaiter>> gets;
        std::vector<std::shared_ptr<PutWaiter>> puts;
        bool empty() const { return gets.empty() && puts.empty(); }
    };

    // With capacity 3, two entries in the heap and one in flight make the queue full. A capacity
    // of 0 is full from the start.
    bool full_locked() const { return heap.size() + in_flight >= capacity; }

    // The number is given when the entry is stored, so an async_put that had to wait is ordered by
    // when it got its place, not by when it was called.
    void store_locked(int priority, MessagePtr message, Wakeups& wake) {
        auto n = count.load(std::memory_order_relaxed) + 1;
        count.store(n, std::memory_order_relaxed);
        push_locked(Entry{priority, n, std::move(message)}, wake);
    }

    // Takes an entry that already has its number, so that cancel_get can return one without losing
    // its turn: {1, 4} put back beside {1, 5} still leaves first.
    void push_locked(Entry entry, Wakeups& wake) {
        heap.push_back(std::move(entry));
        std::push_heap(heap.begin(), heap.end(), LeavesLater{});
        hand_to_getters_locked(wake);
    }

    // The heap must not be empty. pop_heap moves the top entry to the back, where it can be moved
    // out.
    Entry pop_locked() {
        std::pop_heap(heap.begin(), heap.end(), LeavesLater{});
        Entry e = std::move(heap.back());
        heap.pop_back();
        return e;
    }

    // Runs after each push and each new getter, so the lock is never released with both a waiting
    // getter and an entry in the heap. The longest waiting getter is served first, and an entry
    // once handed over is not overtaken by a more urgent one put later. Moving it from the heap to
    // in_flight leaves the room unchanged.
    void hand_to_getters_locked(Wakeups& wake) {
        while (!getters.empty() && !heap.empty()) {
            auto w = std::move(getters.front());
            getters.pop_front();
            w->entry = pop_locked();
            w->state = WaitState::handed;
            ++in_flight;
            wake.gets.push_back(std::move(w));
        }
    }

    // One place became free: give it to a waiting async_put, else to a blocked worker.
    void slot_freed_locked(Wakeups& wake) {
        while (!putters.empty() && !full_locked()) {
            auto w = std::move(putters.front());
            putters.pop_front();
            w->state = WaitState::done;
            store_locked(w->priority, std::move(w->message), wake);
            wake.puts.push_back(std::move(w));
        }
        while (!blocked.empty() && !full_locked()) {
            auto best = std::min_element(blocked.begin(), blocked.end(),
                                         [](const BlockedPut* a, const BlockedPut* b) {
                                             if (a->priority != b->priority)
                                                 return a->priority < b->priority;
                                             return a->arrival < b->arrival;
                                         });
            BlockedPut* w = *best;
            blocked.erase(best);
            store_locked(w->priority, std::move(w->message), wake);
            w->stored = true;
            // Under the lock: the waiter cannot leave (and take its condition with it)
            // before it has the lock again.
            w->wake.notify_one();
        }
    }

    // Call without the lock. Posting, rather than calling, keeps a worker's put from running the
    // coroutine on its own thread.
    void post_wakeups(Wakeups& wake) {
        for (auto& w : wake.gets) {
            // Copied first, because the lambda's capture empties w and may be evaluated before the
            // other argument.
            auto ex = w->executor;
            asio::post(ex, [self = shared_from_this(), w = std::move(w)] { self->finish_get(w); });
        }
        for (auto& w : wake.puts) {
            auto ex = w->executor;
            asio::post(ex, [w = std::move(w)] { finish_put(w); });
        }
    }

    // On the getter's executor: deliver the entry (or the cancellation).
    void finish_get(const std::shared_ptr<GetWaiter>& w) {
        MessagePtr message;
        error_code ec;
        Wakeups wake;
        {
            std::lock_guard lock(mutex);
            // No entry means the get was cancelled; cancel_get has then already settled in_flight,
            // and the handler receives a null message with the error.
            if (w->entry) {
                message = std::move(w->entry->message);
                w->entry.reset();
                --in_flight;
                slot_freed_locked(wake);
            }
            ec = w->ec;
            w->state = WaitState::done;
        }
        post_wakeups(wake);
        // Must come before the handler runs: the resumed coroutine may start another operation
        // that assigns the same slot. It also drops the slot's reference to this waiter.
        if (w->slot.is_connected()) w->slot.clear();
        auto handler = std::move(w->handler);
        std::move(handler)(ec, std::move(message));
    }

    // Needs no lock: the waiter has left putters and is done, so cancel_put no longer changes it.
    static void finish_put(const std::shared_ptr<PutWaiter>& w) {
        if (w->slot.is_connected()) w->slot.clear();
        auto handler = std::move(w->handler);
        std::move(handler)(w->ec);
    }

    // Called through the getter's cancellation slot, on the loop.
    void cancel_get(const std::shared_ptr<GetWaiter>& w) {
        Wakeups wake;
        bool post_abort = false;
        {
            std::lock_guard lock(mutex);
            if (w->state == WaitState::waiting) {
                std::erase(getters, w);
                post_abort = true;
            } else if (w->state == WaitState::handed && w->entry) {
                // Its completion is already on the way: take the entry back, in its place.
                --in_flight;
                // The entry keeps its count, and may go straight to another waiting getter. Heap
                // plus in_flight comes out the same, so no putter is woken here.
                push_locked(std::move(*w->entry), wake);
                w->entry.reset();
            } else {
                // Done, or cancelled before: a second completion would call a handler that has
                // already been used.
                return;
            }
            w->ec = asio::error::operation_aborted;
            // Handed without an entry marks a cancelled get, which makes a repeated cancellation
            // end in the branch above.
            w->state = WaitState::handed;
        }
        post_wakeups(wake);
        // A getter that was handed an entry already has a completion posted, and that one will
        // deliver the error.
        if (post_abort) {
            auto ex = w->executor;
            asio::post(ex, [self = shared_from_this(), w] { self->finish_get(w); });
        }
    }

    void cancel_put(const std::shared_ptr<PutWaiter>& w) {
        {
            std::lock_guard lock(mutex);
            if (w->state != WaitState::waiting) return;  // already stored
            // The waiter held no place and no number, so neither the room nor the count changes;
            // its message is dropped with it.
            std::erase(putters, w);
            w->state = WaitState::done;
            w->ec = asio::error::operation_aborted;
        }
        auto ex = w->executor;
        asio::post(ex, [w] { finish_put(w); });
    }
};

Queue::Queue(asio::any_io_executor executor, std::size_t capacity)
    : impl_(std::make_shared<Impl>(std::move(executor), capacity)) {}

Queue::~Queue() {
    // A waiter's handler owns its coroutine, whose cancellation slot refers back to the
    // queue: drop the waiters so that nothing keeps the other alive.
    std::deque<std::shared_ptr<GetWaiter>> getters;
    // Declared outside the lock's scope so that the handlers and the coroutine frames they own are
    // destroyed after the mutex is released.
    std::deque<std::shared_ptr<PutWaiter>> putters;
    {
        std::lock_guard lock(impl_->mutex);
        getters.swap(impl_->getters);
        putters.swap(impl_->putters);
    }
    // The cancellation handler in a waiter's slot holds the waiter itself, and the slot
    // lives in the coroutine frame that the waiter's handler owns: clear the slots so the
    // waiters, their handlers and the suspended frames are destroyed with the lists.
    for (auto& w : getters)
        if (w->slot.is_connected()) w->slot.clear();
    for (auto& w : putters)
        if (w->slot.is_connected()) w->slot.clear();
}

void Queue::put(int priority, MessagePtr message) {
    Impl::Wakeups wake;
    {
        std::unique_lock lock(impl_->mutex);
        if (impl_->full_locked()) {
            if (impl_->shut_down) throw QueueShutdown();
            BlockedPut self{priority, ++impl_->arrivals, std::move(message), false, {}};
            impl_->blocked.push_back(&self);
            self.wake.wait(lock, [&] { return self.stored || impl_->shut_down; });
            if (self.stored) return;  // the get that made room stored it and woke the loop
            std::erase(impl_->blocked, &self);
            throw QueueShutdown();
        }
        impl_->store_locked(priority, std::move(message), wake);
    }
    if (!wake.empty()) impl_->post_wakeups(wake);
}

void Queue::put_nowait(int priority, MessagePtr message) {
    Impl::Wakeups wake;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->full_locked()) throw QueueFull();
        impl_->store_locked(priority, std::move(message), wake);
    }
    if (!wake.empty()) impl_->post_wakeups(wake);
}

asio::awaitable<MessagePtr> Queue::async_get() {
    // Fast path: an item is there and nobody queues before us.
    MessagePtr ready;
    {
        Impl::Wakeups wake;
        {
            std::lock_guard lock(impl_->mutex);
            if (impl_->getters.empty() && !impl_->heap.empty()) {
                ready = impl_->pop_locked().message;
                // This entry never counts as in flight, so its place is free at once.
                impl_->slot_freed_locked(wake);
            }
        }
        if (!wake.empty()) impl_->post_wakeups(wake);
    }
    if (ready) co_return ready;

    // The suspended operation shares the state and does not depend on the Queue object.
    auto impl = impl_;
    auto initiation = [impl](auto handler) {
        // The slot and the executor are read before the handler is moved into the waiter.
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor ex = asio::get_associated_executor(handler, impl->executor);
        auto w = std::make_shared<GetWaiter>(
            asio::any_completion_handler<void(error_code, MessagePtr)>(std::move(handler)),
            std::move(ex), slot);
        // Assigned before the waiter joins the list, since from then on a worker's put can post
        // its completion.
        if (slot.is_connected()) {
            slot.assign([impl, w](asio::cancellation_type type) {
                if (type != asio::cancellation_type::none) impl->cancel_get(w);
            });
        }
        Impl::Wakeups wake;
        {
            std::lock_guard lock(impl->mutex);
            // An item may have arrived since the check above released the lock; without the
            // hand-over that follows, this getter would sleep beside it.
            impl->getters.push_back(w);
            impl->hand_to_getters_locked(wake);
        }
        impl->post_wakeups(wake);
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                            void(error_code, MessagePtr)>(initiation,
                                                                          asio::use_awaitable);
}

asio::awaitable<void> Queue::async_put(int priority, MessagePtr message) {
    {
        Impl::Wakeups wake;
        bool stored = false;
        {
            std::lock_guard lock(impl_->mutex);
            if (!impl_->full_locked()) {
                // The message is moved only when there is room, so it is still intact for the
                // waiting path below.
                impl_->store_locked(priority, std::move(message), wake);
                stored = true;
            }
        }
        if (!wake.empty()) impl_->post_wakeups(wake);
        if (stored) co_return;
    }

    auto impl = impl_;
    auto initiation = [impl](auto handler, int priority, MessagePtr message) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor ex = asio::get_associated_executor(handler, impl->executor);
        auto w = std::make_shared<PutWaiter>(
            asio::any_completion_handler<void(error_code)>(std::move(handler)), std::move(ex), slot,
            priority, std::move(message));
        if (slot.is_connected()) {
            slot.assign([impl, w](asio::cancellation_type type) {
                if (type != asio::cancellation_type::none) impl->cancel_put(w);
            });
        }
        Impl::Wakeups wake;
        {
            std::lock_guard lock(impl->mutex);
            impl->putters.push_back(w);
            // Room may have appeared since the check above.
            impl->slot_freed_locked(wake);
        }
        impl->post_wakeups(wake);
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
        initiation, asio::use_awaitable, priority, std::move(message));
}

std::size_t Queue::size() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->heap.size() + impl_->in_flight;
}

std::size_t Queue::capacity() const { return impl_->capacity; }

std::size_t Queue::blocked_puts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->blocked.size();
}

std::uint64_t Queue::count_messages() const { return impl_->count.load(std::memory_order_relaxed); }

void Queue::set_closed() { impl_->closed.store(true); }
void Queue::clear_closed() { impl_->closed.store(false); }
bool Queue::is_closed() const { return impl_->closed.load(); }

void Queue::shutdown() {
    std::lock_guard lock(impl_->mutex);
    impl_->shut_down = true;
    for (BlockedPut* w : impl_->blocked) w->wake.notify_one();
}

}  // namespace courier
