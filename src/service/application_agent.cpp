/*
 * Brings up the agent on the loop thread and winds it down once the loop has ended. Start runs in
 * a fixed order: logging and TLS, then the status server, then the client, whose handlers refer to
 * that server, and last the update checks. Getters called from other threads reach the client
 * through one atomic pointer and answer with zeros or an empty list until it is set.
 */
#include "service/application_agent.h"

#include "service/database.h"
#include "service/debug_handlers.h"
#include "service/log_handler.h"
#include "service/monitor_status_handler.h"
#include "service/query_handler.h"
#include "service/request_handlers.h"
#include "service/status_handler.h"
#include "service/status_server.h"

namespace courier::agent {

Application::Application(const Config& config) : BaseApplication(config) {}

// Defined here because the header only forward-declares StatusServer, and the unique_ptr needs the
// complete type to delete it.
Application::~Application() = default;

void Application::start() {
    _init();
    _init_status_server();
    _init_client();
    _init_updater("monitor");
}

void Application::_init_status_server() {
    // The built-in key is published with the product: anyone on the machine knows it.
    if (config.get_status_key() == Config::DEFAULT_STATUS_KEY && _logger) {
        _logger->warning(
            "status_key is the built-in default, known to anyone: set a key of your own in "
            "config.ini");
    }
    _status_server = std::make_unique<StatusServer>(*this);
    _status_server->start();
}

void Application::_init_client() {
    // Needs _init and a running loop first: the loop pointer is dereferenced here and the TLS
    // context is handed over.
    _client = std::make_unique<Client>(
        config, *loop, ssl_context,
        [this](std::string name, asio::awaitable<void> task) {
            // Going through spawn_task puts client tasks such as "client.main" in get_tasks and
            // lets the end of the loop cancel them.
            spawn_task(std::move(name), std::move(task));
        });
    // Registration order is the order of the message statistics.
    auto databases = std::make_shared<DatabaseConnections>(config.get_db_configs());
    _client->add_handler(std::make_shared<PingHandler>());
    _client->add_handler(std::make_shared<QueryHandler>(databases));
    _client->add_handler(std::make_shared<StatusHandler>(*this));
    _client->add_handler(std::make_shared<LogHandler>(config));
    _client->add_handler(std::make_shared<MonitorStatusHandler>(*_status_server));
    _client->add_handler(std::make_shared<ControlDebugHandler>());
    // Without debug these two stay unregistered, so the client answers their methods with an
    // "invalid method" error reply.
    if (config.get_debug()) {
        _client->add_handler(std::make_shared<RandomDataHandler>());
        _client->add_handler(std::make_shared<ForceResumeHandler>(*_client));
    }
    // Published only after the last add_handler, so a reader on another thread sees either no
    // client or one with its full handler list.
    _client_view = _client.get();
    _client->start();
}

void Application::close() {
    BaseApplication::close();
    if (_client) {
        // Called directly rather than posted, since the loop no longer runs; a client already
        // disconnecting just returns nullopt.
        _client->disconnect();
        // Workers blocked on the full queue must not hold up the end of the process.
        _client->close_queue_for_shutdown();
    }
    if (_status_server) _status_server->stop();
    // Tasks still running after the loop's own cancellation round.
    for (const auto& task : BaseApplication::get_tasks()) {
        if (task.state != "cancelling" && _logger) _logger->debug("cancelling task: {}", task.name);
    }
    shutdown();
}

std::int64_t Application::get_connected_time() const {
    // Loaded once, so the null test and the call use the same pointer.
    Client* c = _client_view.load();
    return c ? c->get_connected_time() : 0;
}
std::int64_t Application::get_qty_connections() const {
    Client* c = _client_view.load();
    return c ? c->get_qty_connections() : 0;
}
std::int64_t Application::get_qty_messages() const {
    Client* c = _client_view.load();
    return c ? c->get_qty_messages() : 0;
}
std::int64_t Application::get_qty_active_queries() const {
    Client* c = _client_view.load();
    return c ? c->get_qty_active_queries() : 0;
}
std::int64_t Application::get_qty_not_authorized() const {
    Client* c = _client_view.load();
    return c ? c->get_qty_not_authorized() : 0;
}
CounterList Application::get_message_stats() const {
    Client* c = _client_view.load();
    return c ? c->get_message_stats() : CounterList{};
}
std::int64_t Application::get_current_sequence_id() const {
    Client* c = _client_view.load();
    return c ? c->get_current_sequence_id() : 0;
}
CounterList Application::get_network_stats() const {
    Client* c = _client_view.load();
    // The fallback carries the same two keys as the client's own list, so readers find both before
    // a client exists.
    return c ? c->get_network_stats()
                   : CounterList{{"bytes_sent", 0}, {"bytes_recd", 0}};
}
std::int64_t Application::get_queue_size() const {
    Client* c = _client_view.load();
    return c ? static_cast<std::int64_t>(c->get_queue().size()) : 0;
}
std::int64_t Application::get_queue_count() const {
    Client* c = _client_view.load();
    return c ? static_cast<std::int64_t>(c->get_queue().count_messages()) : 0;
}

}  // namespace courier::agent
