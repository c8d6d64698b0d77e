// An AgentFacade whose answers are plain fields that tests set.
#pragma once

#include <stdexcept>

#include "service/agent_facade.h"
#include "service/config.h"

namespace courier::test {

// Each getter returns the current value of its field, so a test can change a field between calls
// and the next call sees it. No getter changes a field except get_version, which appends to
// version_requests.
class FakeAgentFacade : public AgentFacade {
public:
    explicit FakeAgentFacade(const Config& config) : config(config) {}

    const Config& get_config() const override { return config; }
    // The view points into app_name, so assigning app_name can invalidate a view taken earlier.
    std::string_view get_app_name() const override { return app_name; }

    std::int64_t get_run_time() const override { return run_time; }
    std::int64_t get_connected_time() const override { return connected_time; }
    std::int64_t get_qty_connections() const override { return qty_connections; }
    std::int64_t get_qty_messages() const override { return qty_messages; }
    std::int64_t get_qty_active_queries() const override { return qty_active_queries; }
    std::int64_t get_qty_not_authorized() const override { return qty_not_authorized; }
    // Returned by value, so a caller's list keeps its counts when the test changes the field
    // later.
    CounterList get_message_stats() const override { return message_stats; }
    std::int64_t get_current_sequence_id() const override { return current_sequence_id; }
    CounterList get_network_stats() const override { return network_stats; }

    // Throws, as the real one does without a version file, when `version` is empty.
    std::string get_version(std::string_view app) const override;
    std::optional<double> get_last_update_time() const override { return last_update_time; }
    nlohmann::json get_restart_code() const override { return restart_code; }

    std::vector<TaskDescription> get_tasks() const override { return tasks; }
    std::int64_t get_queue_size() const override { return queue_size; }
    std::int64_t get_queue_count() const override { return queue_count; }

    // Held by reference, not copied: the Config must outlive this object, and edits to it show
    // through get_config.
    const Config& config;
    std::string app_name = "agent";
    std::int64_t run_time = 0;
    std::int64_t connected_time = 0;
    std::int64_t qty_connections = 0;
    std::int64_t qty_messages = 0;
    std::int64_t qty_active_queries = 0;
    std::int64_t qty_not_authorized = 0;
    CounterList message_stats;
    std::int64_t current_sequence_id = 0;
    // Both counters exist from the start with zero, so code that looks them up by name finds them
    // without any setup.
    CounterList network_stats{{"bytes_sent", 0}, {"bytes_recd", 0}};
    std::string version = "1.0.0";
    // Application names get_version was asked for.
    mutable std::vector<std::string> version_requests;
    // Empty until a test sets it, which stands for no known update time.
    std::optional<double> last_update_time;
    // A default-constructed json value is null, so that is the answer until a test assigns one.
    nlohmann::json restart_code;
    std::vector<TaskDescription> tasks;
    std::int64_t queue_size = 0;
    std::int64_t queue_count = 0;
};

}  // namespace courier::test
