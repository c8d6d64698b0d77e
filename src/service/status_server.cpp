#include "service/status_server.h"

#include <boost/system/system_error.hpp>
#include <exception>
#include <system_error>

#include "platform/thread_name.h"
#include "service/agent_facade.h"
#include "service/config.h"
#include "service/logging_config.h"

namespace courier {

using std::chrono::milliseconds;

StatusServer::StatusServer(AgentFacade& app, Timing timing, StatusManager::Limits limits)
    : app_(app), timing_(timing), limits_(limits), logger_(logging::get_logger("stat_srv")) {}

StatusServer::~StatusServer() {
    {
        // Set under the mutex so that "status_action" cannot miss the notification between testing
        // stopping_ and going to sleep in its first wait.
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    // Without a start() there is no manager, and neither thread is joinable.
    if (manager_) {
        manager_->shutdown();
        // Wakes "status_action" from its wait; it sees stopping_ and ends.
        manager_->status_event().set();
    }
    if (serve_thread_.joinable()) serve_thread_.join();
    if (action_thread_.joinable()) action_thread_.join();
}

void StatusServer::start() {
    logger_.debug("starting");
    const Config& config = app_.get_config();
    manager_ = std::make_unique<StatusManager>("127.0.0.1", config.get_status_port(),
                                               config.get_status_key(), limits_);
    serve_thread_ = std::thread([this] {
        platform::set_current_thread_name("status_server");
        _serve();
    });
    action_thread_ = std::thread([this] {
        platform::set_current_thread_name("status_action");
        _handle_request();
    });
}

void StatusServer::stop() { logger_.debug("stopping"); }

std::uint16_t StatusServer::bound_port() const { return manager_ ? manager_->bound_port() : 0; }

void StatusServer::_serve() {
    logger_.debug("serving");
    try {
        manager_->serve([this](const std::string& reason, std::chrono::milliseconds wait) {
            logger_.info("status port {} in use ({}); trying again in {:.2f} s",
                         app_.get_config().get_status_port(), reason, wait.count() / 1000.0);
        });
    } catch (const std::system_error& e) {
        logger_.log(logging::Level::Warning, "unable to start server", e.what());
    } catch (const boost::system::system_error& e) {
        logger_.log(logging::Level::Warning, "unable to start server", e.what());
    } catch (...) {
        logger_.exception("status endpoint failed", std::current_exception());
    }
}

void StatusServer::_handle_request() {
    {
        std::unique_lock lock(stop_mutex_);
        // True only when stopping; otherwise the full first_wait passes and the loop begins. An
        // event set meanwhile stays set and is answered then.
        if (stop_cv_.wait_for(lock, timing_.first_wait, [this] { return stopping_.load(); }))
            return;
    }
    StatusEvent& event = manager_->status_event();
    StatusQueue& queue = manager_->status_queue();
    for (;;) {
        event.wait();
        if (stopping_.load()) return;
        // Cleared before the record is built, so that a request arriving during the build sets the
        // flag again and gets another round. Requests that arrive before this line share one
        // record.
        event.clear();
        logger_.debug("got status event");
        try {
            queue.put(build_status_record());
        } catch (...) {
            // Nothing is put: the requester runs into its own timeout, and the next
            // request tries again.
            logger_.exception("unable to build the status record", std::current_exception());
        }
    }
}

StatusRecord StatusServer::build_status_record() const {
    StatusRecord record = StatusRecord::object();
    record["connected_time"] = app_.get_connected_time();
    const std::int64_t connections = app_.get_qty_connections();
    // The first connection is not a reconnect: 3 connections give 2, and 0 stays 0 instead of
    // becoming -1.
    record["qty_reconnects"] = connections > 0 ? connections - 1 : 0;
    record["run_time"] = app_.get_run_time();

    const CounterList network = app_.get_network_stats();
    // A counter that is not in the list gives null, so both members are present in every record.
    auto counter = [&network](std::string_view name) -> StatusRecord {
        for (const auto& [key, value] : network)
            if (key == name) return value;
        return nullptr;
    };
    StatusRecord net = StatusRecord::object();
    net["bytes_sent"] = counter("bytes_sent");
    net["bytes_recd"] = counter("bytes_recd");
    record["network"] = std::move(net);

    const auto sources =
        static_cast<std::int64_t>(app_.get_config().get_varn_connection_config().size());
    // True while at least one source is not refused: 3 sources with 2 not authorized give true, 3
    // with 3 give false, and no sources at all give false.
    record["authorized"] = sources > app_.get_qty_not_authorized();
    return record;
}

StatusRecord StatusServer::get_monitor_status() {
    if (!manager_) throw std::logic_error("the status endpoint has not been started");
    StatusQueue& queue = manager_->monitor_status_queue();
    // Records still queued answered earlier requests too late.
    while (queue.take(milliseconds(0))) {
    }
    // Set only after the queue has been emptied; the other way round, the loop above could discard
    // the answer to this very request.
    manager_->monitor_status_event().set();
    // An answer that comes after monitor_wait stays queued until the next call discards it.
    if (auto record = queue.take(timing_.monitor_wait)) return std::move(*record);
    StatusRecord timeout = StatusRecord::object();
    timeout["timeout"] = "monitor may not be running";
    return timeout;
}

}  // namespace courier
