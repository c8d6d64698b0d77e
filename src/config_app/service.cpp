#include "config_app/service.h"

#include <fmt/format.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <thread>
#include <utility>

namespace courier {

namespace {

using Clock = std::chrono::steady_clock;

// Service-control calls may block (systemctl waits on the service manager), so
// the event-loop restart runs them here.
asio::thread_pool& control_pool() {
    // Created on first use. With one thread, control calls from several restarts run one after
    // another.
    static asio::thread_pool pool(1);
    return pool;
}

// Runs call() on the control thread and resumes the caller on its own executor,
// passing on the result or the failure. The caller's executor counts the call as
// outstanding work, so its loop does not run out while the call is in progress.
template <typename Call>
asio::awaitable<bool> off_loop(Call call) {
    struct Outcome {
        bool value = false;
        std::exception_ptr failure;
    };
    // Shared by the coroutine and the posted work, because the completion signature void() carries
    // no result. It is filled before the handler is posted, so the coroutine reads it only
    // afterwards.
    auto outcome = std::make_shared<Outcome>();
    auto initiate = [outcome, call = std::move(call)](auto handler) mutable {
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        asio::post(control_pool(), [outcome, call = std::move(call), handler = std::move(handler),
                                    home = std::move(home)]() mutable {
            try {
                outcome->value = call();
            } catch (...) {
                // An exception leaving a handler of the pool would end the process, so it is
                // carried back and thrown again in the coroutine.
                outcome->failure = std::current_exception();
            }
            asio::post(home, std::move(handler));
        });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiate),
                                                                         asio::use_awaitable);
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    co_return outcome->value;
}

[[noreturn]] void throw_timeout(const std::string& name, std::string_view wanted,
                                const RestartTiming& timing) {
    // The count is in milliseconds, so a limit of 1500 reads as 1.5 seconds.
    throw ServiceTimeoutError(fmt::format("the service {} was not {} after {} seconds", name,
                                          wanted, timing.limit.count() / 1000.0));
}

// Polls reached() until it holds, giving up once the limit has passed.
template <typename Test>
void wait_until(Test reached, const std::string& name, std::string_view wanted,
                const RestartTiming& timing) {
    auto deadline = Clock::now() + timing.limit;
    // The state is tested before the deadline, so a limit of zero still tests once, and a state
    // reached during the last sleep counts as success.
    while (!reached()) {
        if (Clock::now() >= deadline) throw_timeout(name, wanted, timing);
        std::this_thread::sleep_for(timing.poll_period);
    }
}

// name belongs to the awaiting caller, whose frame outlives this wait.
template <typename Test>
asio::awaitable<void> wait_until_async(Test reached, const std::string& name,
                                       std::string_view wanted, RestartTiming timing) {
    auto deadline = Clock::now() + timing.limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        bool done = co_await off_loop(reached);
        if (done) co_return;
        if (Clock::now() >= deadline) throw_timeout(name, wanted, timing);
        timer.expires_after(timing.poll_period);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

Service::Service(std::string_view service_name, const platform::ServiceControlFactory& factory,
                 RestartTiming timing)
    : _timing(timing) {
    try {
        service = std::make_unique<WService>(windows_service_name(service_name), factory);
    } catch (...) {
        // Whatever the cause, the service counts as not installed.
        service.reset();
    }
}

// Any character that is not an ASCII letter starts a new word: "node2go" gives "VARNNode2Go",
// while "myAPP" gives "VARNMyapp".
std::string Service::windows_service_name(std::string_view app_name) {
    std::string name = "VARN";
    bool after_letter = false;
    for (char c : app_name) {
        bool upper = c >= 'A' && c <= 'Z';
        bool lower = c >= 'a' && c <= 'z';
        if (upper && after_letter) c = static_cast<char>(c - 'A' + 'a');
        if (lower && !after_letter) c = static_cast<char>(c - 'a' + 'A');
        after_letter = upper || lower;
        name += c;
    }
    return name;
}

std::optional<std::int64_t> Service::get_process_id() {
    if (!service) return std::nullopt;
    return service->process_id();
}

bool Service::is_running() { return service && get_status() == "RUNNING"; }

// A service that is not installed counts as stopped. In the pending and paused states both this
// and is_running are false.
bool Service::is_stopped() { return !service || get_status() == "STOPPED"; }

std::optional<std::string> Service::get_status() {
    if (!service) return "Not installed";
    return service->status();
}

void Service::do_stop() {
    if (service) service->stop();
}

void Service::do_start() {
    if (service) service->start();
}

void Service::do_restart() {
    if (!service) return;
    const auto& name = service->get_sserv();
    if (is_running()) {
        do_stop();
        try {
            wait_until([this] { return is_stopped(); }, name, "STOPPED", _timing);
        } catch (const ServiceTimeoutError&) {
            // Its own stop limit would have ended it long ago: the process is stuck
            // past it. End the process; the service manager then records it stopped.
            service->end_process();
            wait_until([this] { return is_stopped(); }, name, "STOPPED", _timing);
        }
    }
    do_start();
    wait_until([this] { return is_running(); }, name, "RUNNING", _timing);
}

asio::awaitable<void> Service::do_restart_async() {
    if (!service) co_return;
    std::string name = service->get_sserv();
    auto running = [this] { return is_running(); };
    auto stopped = [this] { return is_stopped(); };
    auto stop = [this] {
        do_stop();
        return true;
    };
    auto start = [this] {
        do_start();
        return true;
    };
    auto end_process = [this] {
        service->end_process();
        return true;
    };
    bool was_running = co_await off_loop(running);
    if (was_running) {
        co_await off_loop(stop);
        bool stuck = false;
        try {
            co_await wait_until_async(stopped, name, "STOPPED", _timing);
        } catch (const ServiceTimeoutError&) {
            stuck = true;  // no co_await inside a handler
        }
        if (stuck) {
            co_await off_loop(end_process);
            co_await wait_until_async(stopped, name, "STOPPED", _timing);
        }
    }
    co_await off_loop(start);
    co_await wait_until_async(running, name, "RUNNING", _timing);
}

}  // namespace courier
