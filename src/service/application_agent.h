// The agent program's application: status endpoint, server connection with its
// request handlers, update checks of the monitor; and the facade through which the
// status endpoint and the status report read the agent's state.
#pragma once

#include <atomic>
#include <memory>

#include "service/agent_facade.h"
#include "service/application.h"
#include "service/client.h"

namespace courier {
class StatusServer;
}

namespace courier::agent {

class Application : public BaseApplication, public AgentFacade {
public:
    explicit Application(const Config& config);
    ~Application() override;

    std::string_view app_name() const override { return "agent"; }
    void start() override;
    void close() override;

    // Facade.
    const Config& get_config() const override { return config; }
    std::string_view get_app_name() const override { return app_name(); }
    std::int64_t get_run_time() const override { return BaseApplication::get_run_time(); }
    std::int64_t get_connected_time() const override;
    std::int64_t get_qty_connections() const override;
    std::int64_t get_qty_messages() const override;
    std::int64_t get_qty_active_queries() const override;
    std::int64_t get_qty_not_authorized() const override;
    CounterList get_message_stats() const override;
    std::int64_t get_current_sequence_id() const override;
    CounterList get_network_stats() const override;
    std::string get_version(std::string_view app_name) const override {
        return BaseApplication::get_version(app_name);
    }
    std::optional<double> get_last_update_time() const override {
        return BaseApplication::get_last_update_time();
    }
    nlohmann::json get_restart_code() const override {
        return BaseApplication::get_restart_code();
    }
    std::vector<TaskDescription> get_tasks() const override { return BaseApplication::get_tasks(); }
    std::int64_t get_queue_size() const override;
    std::int64_t get_queue_count() const override;

    Client* get_client() { return _client.get(); }

private:
    void _init_status_server();
    void _init_client();

    std::unique_ptr<Client> _client;
    // What other threads read: set once the client exists (they may ask earlier).
    std::atomic<Client*> _client_view{nullptr};
    std::unique_ptr<StatusServer> _status_server;
};

}  // namespace courier::agent
