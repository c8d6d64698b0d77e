/*
 * Takes replies out of a response queue by driving the queue's io_context on the calling thread.
 * take_all empties what is already there; run also starts a worker thread that fills the queue
 * while a coroutine here polls it. The worker reports its end through an atomic flag and an
 * escaped exception through the result, which is returned only after the join.
 */
#include "queue_drain.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

namespace courier::test {

namespace asio = boost::asio;

MessagePtr parse_request(std::string_view line) {
    auto m = std::make_shared<Message>();
    m->parse_raw_data(line);
    return m;
}

QueueDrain::QueueDrain(std::size_t capacity) : queue_(io_.get_executor(), capacity) {}

std::vector<MessagePtr> QueueDrain::take_all() {
    std::vector<MessagePtr> out;
    // The count is fixed first, so the coroutine asks for no more than was waiting and does not
    // block on an empty queue.
    auto n = queue_.size();
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            for (std::size_t i = 0; i < n; ++i) out.push_back(co_await queue_.async_get());
        },
        asio::detached);
    // A context whose run() has ended stays stopped, and without restart() a second call would
    // return at once.
    io_.restart();
    io_.run();
    return out;
}

QueueDrain::Result QueueDrain::run(const std::function<void(Queue&)>& work,
                                   const std::function<void(const MessagePtr&)>& on_take) {
    Result result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        try {
            work(queue_);
        } catch (...) {
            result.failure = std::current_exception();
        }
        // Set after a failure too, or the polling loop would never end.
        done = true;
    });

    // Polling keeps this free of any wake-up protocol between the worker and the loop.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(io_);
            for (;;) {
                // Read before looking at the queue: once it is true, every put is visible.
                const bool finished = done;
                if (queue_.size() > 0) {
                    auto reply = co_await queue_.async_get();
                    if (on_take) on_take(reply);
                    result.replies.push_back(std::move(reply));
                    continue;
                }
                // If the worker puts its last reply and finishes just after the flag was read,
                // finished is still false, so another round looks at the queue again.
                if (finished) break;
                timer.expires_after(std::chrono::milliseconds(1));
                co_await timer.async_wait(asio::use_awaitable);
            }
        },
        asio::detached);
    io_.restart();
    io_.run();
    worker.join();
    return result;
}

std::string payload_data(const MessagePtr& reply) {
    auto raw = reply->get_payload_raw();
    // With exceptions off, invalid JSON gives a discarded value that is no object. So
    // {"data":"abc"} yields abc, while {"data":5} or plain text comes back unchanged.
    auto v = nlohmann::json::parse(raw, nullptr, false);
    if (v.is_object() && v.contains("data") && v["data"].is_string())
        return v["data"].get<std::string>();
    return raw;
}

}  // namespace courier::test
