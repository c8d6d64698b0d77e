#include "service/request_dispatch.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <deque>
#include <mutex>

namespace courier {

namespace asio = boost::asio;

namespace {

struct Waiting {
    RequestDispatch::Job job;
    std::size_t bytes;
};

}  // namespace

struct RequestDispatch::State {
    explicit State(asio::any_io_executor ex) : loop(std::move(ex)) {}

    asio::any_io_executor loop;

    mutable std::mutex mutex;
    std::deque<Waiting> control;
    std::deque<Waiting> bulk;
    std::size_t bytes = 0;
    std::size_t run_bulk = 0;
    std::size_t run_control = 0;
    bool stopped = false;
    // Set by the loop while it waits for room; the worker that makes room clears it and
    // wakes the loop.
    bool room_wanted = false;

    // Loop thread only: the timer wait_for_room sleeps on.
    asio::steady_timer* room_timer = nullptr;
    std::atomic<bool> paused{false};

    bool full_locked() const {
        return control.size() + bulk.size() >= MAX_WAITING || bytes >= MAX_WAITING_BYTES;
    }

    // The next waiting job that a free worker may start: control first, bulk while its
    // lane has room. Counts it as running.
    bool take_locked(Job& job, bool& is_bulk) {
        if (stopped || run_bulk + run_control >= WORKERS) return false;
        std::deque<Waiting>* from = nullptr;
        if (!control.empty()) {
            from = &control;
            is_bulk = false;
        } else if (!bulk.empty() && run_bulk < BULK_WORKERS) {
            from = &bulk;
            is_bulk = true;
        } else {
            return false;
        }
        job = std::move(from->front().job);
        bytes -= from->front().bytes;
        from->pop_front();
        ++(is_bulk ? run_bulk : run_control);
        return true;
    }

    // Tells a waiting loop that there is room again. Under the lock.
    void wake_reader_locked(const std::shared_ptr<State>& self) {
        if (!room_wanted || full_locked()) return;
        room_wanted = false;
        asio::post(loop, [weak = std::weak_ptr<State>(self)] {
            if (auto s = weak.lock(); s && s->room_timer) s->room_timer->cancel();
        });
    }
};

namespace {

// A worker's turn: the job it was given, then whatever waits that it may take.
void run_jobs(const std::shared_ptr<RequestDispatch::State>& s, RequestDispatch::Job job,
              bool bulk) {
    for (;;) {
        try {
            job();
        } catch (...) {
            // The client's jobs report their own failures; nothing may end the worker.
        }
        job = nullptr;  // what the request held is released before the next one starts
        std::lock_guard lock(s->mutex);
        --(bulk ? s->run_bulk : s->run_control);
        const bool more = s->take_locked(job, bulk);
        s->wake_reader_locked(s);
        if (!more) return;
    }
}

}  // namespace

RequestDispatch::RequestDispatch(asio::any_io_executor loop)
    : state_(std::make_shared<State>(std::move(loop))) {}

RequestDispatch::~RequestDispatch() { shutdown(); }

bool RequestDispatch::is_bulk(std::string_view method) {
    return method == "query" || method == "log" || method == "random";
}

void RequestDispatch::submit(bool bulk, std::size_t line_bytes, Job job) {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    auto& lane = bulk ? state_->bulk : state_->control;
    lane.push_back({std::move(job), line_bytes});
    state_->bytes += line_bytes;
    Job next;
    bool next_bulk = false;
    // Everything before it in its lane waits too, so the oldest is the one to start.
    while (state_->take_locked(next, next_bulk)) {
        asio::post(pool_, [s = state_, next = std::move(next), next_bulk]() mutable {
            run_jobs(s, std::move(next), next_bulk);
        });
    }
}

bool RequestDispatch::full() const {
    std::lock_guard lock(state_->mutex);
    return state_->full_locked();
}

asio::awaitable<void> RequestDispatch::wait_for_room() {
    const auto s = state_;
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    // Undone however the wait ends (room, cancellation, or the frame destroyed unrun).
    struct Paused {
        const std::shared_ptr<State>& s;
        explicit Paused(const std::shared_ptr<State>& st, asio::steady_timer& t) : s(st) {
            s->room_timer = &t;
            s->paused = true;
        }
        ~Paused() {
            s->room_timer = nullptr;
            s->paused = false;
            std::lock_guard lock(s->mutex);
            s->room_wanted = false;
        }
    } paused(s, timer);
    for (;;) {
        {
            std::lock_guard lock(s->mutex);
            if (!s->full_locked() || s->stopped) break;
            s->room_wanted = true;
        }
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        timer.expires_at(asio::steady_timer::time_point::max());
    }
}

bool RequestDispatch::reading_paused() const { return state_->paused.load(); }

std::size_t RequestDispatch::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->control.size() + state_->bulk.size();
}

std::size_t RequestDispatch::waiting_bytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->bytes;
}

std::size_t RequestDispatch::running_bulk() const {
    std::lock_guard lock(state_->mutex);
    return state_->run_bulk;
}

std::size_t RequestDispatch::running_control() const {
    std::lock_guard lock(state_->mutex);
    return state_->run_control;
}

void RequestDispatch::stop() {
    std::deque<Waiting> control, bulk;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        control.swap(state_->control);
        bulk.swap(state_->bulk);
        state_->bytes = 0;
        state_->wake_reader_locked(state_);
    }
    // The dropped jobs are destroyed here, outside the lock.
}

void RequestDispatch::shutdown() {
    stop();
    pool_.stop();
    pool_.join();
}

}  // namespace courier
