#include "service/status_manager.h"

#include "service/status_endpoint_server.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <system_error>

namespace courier {

// The server gets its own copy of the key, because key_ is needed again by where().
StatusManager::StatusManager(std::string address, std::int64_t port, std::string key,
                             Limits limits)
    : address_(std::move(address)),
      port_(port),
      key_(std::move(key)),
      limits_(limits),
      server_(std::make_unique<StatusEndpointServer>(objects_, key_, limits_)) {}

StatusManager::~StatusManager() { shutdown(); }

void StatusManager::listen() { server_->listen(address_, port_); }

namespace {

// The bind failures that go away by themselves: the port still in use.
bool port_in_use(const std::exception& e) {
    if (const auto* boost_error = dynamic_cast<const boost::system::system_error*>(&e)) {
        const auto code = boost_error->code();
        return code == boost::asio::error::address_in_use ||
               code == boost::asio::error::access_denied;
    }
    if (const auto* std_error = dynamic_cast<const std::system_error*>(&e)) {
        const auto code = std_error->code();
        return code == std::errc::address_in_use || code == std::errc::permission_denied;
    }
    return false;
}

}  // namespace

void StatusManager::serve(const BindWait& on_wait) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limits_.bind_retry_limit;
    auto delay = limits_.bind_retry_first;
    for (;;) {
        try {
            listen();
            break;
        } catch (const std::exception& e) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (!port_in_use(e) || left <= std::chrono::milliseconds::zero()) throw;
            const auto wait = std::min(delay, left);
            if (on_wait) on_wait(e.what(), wait);
            std::unique_lock lock(stop_mutex_);
            if (stop_cv_.wait_for(lock, wait, [this] { return stopping_; })) throw;
            delay = std::min(delay * 2, limits_.bind_retry_longest);
        }
    }
    server_->serve();
}

std::uint16_t StatusManager::bound_port() const { return server_->bound_port(); }

void StatusManager::shutdown() {
    {
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    server_->shutdown();
}

StatusEndpointCounts StatusManager::counts() const { return server_->counts(); }

bool StatusManager::wait_for_counts(
    const std::function<bool(const StatusEndpointCounts&)>& condition,
    std::chrono::milliseconds timeout) const {
    return server_->wait_for_counts(condition, timeout);
}

bool StatusManager::connect() { return status_reachable(where()); }

RemoteEvent StatusManager::get_event() {
    return open_remote_event(where(), std::string(STATUS_EVENT));
}
RemoteQueue StatusManager::get_status() {
    return open_remote_queue(where(), std::string(STATUS_QUEUE));
}
RemoteEvent StatusManager::get_monitor_status_event() {
    return open_remote_event(where(), std::string(MONITOR_STATUS_EVENT));
}
RemoteQueue StatusManager::get_monitor_status_queue() {
    return open_remote_queue(where(), std::string(MONITOR_STATUS_QUEUE));
}

// Carries the port given to the constructor, not the one from bound_port().
StatusAddress StatusManager::where() const { return {address_, port_, key_, limits_}; }

}  // namespace courier
