/*
 * Ties one address, port and key to both sides of the status endpoint. The serving calls pass
 * straight to the StatusEndpointServer it owns, while the client calls open connections from the
 * same settings and work whether or not this object serves.
 */
#include "service/status_manager.h"

#include "service/status_endpoint_server.h"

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

void StatusManager::serve() {
    // Harmless after an earlier listen(), which lets a caller bind first and read bound_port()
    // before it gives up its thread here.
    listen();
    server_->serve();
}

std::uint16_t StatusManager::bound_port() const { return server_->bound_port(); }

void StatusManager::shutdown() { server_->shutdown(); }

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
