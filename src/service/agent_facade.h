// What status readers (the local status endpoint, the status report) may ask the
// agent. The agent's application implements it; tests use small fakes. Every getter
// may be called from any thread and never waits for the event loop.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace courier {

class Config;

// Ordered (name, count) pairs: method counts in registration order, or
// "bytes_sent" then "bytes_recd".
using CounterList = std::vector<std::pair<std::string, std::int64_t>>;

struct TaskDescription {
    std::string name;
    std::string state;
};

class AgentFacade {
public:
    virtual ~AgentFacade() = default;

    virtual const Config& get_config() const = 0;
    virtual std::string_view get_app_name() const = 0;

    virtual std::int64_t get_run_time() const = 0;
    virtual std::int64_t get_connected_time() const = 0;
    virtual std::int64_t get_qty_connections() const = 0;
    virtual std::int64_t get_qty_messages() const = 0;
    virtual std::int64_t get_qty_active_queries() const = 0;
    virtual std::int64_t get_qty_not_authorized() const = 0;
    virtual CounterList get_message_stats() const = 0;
    virtual std::int64_t get_current_sequence_id() const = 0;
    virtual CounterList get_network_stats() const = 0;

    // Installed version of the named application; throws when its version file is
    // missing, unreadable or empty.
    virtual std::string get_version(std::string_view app_name) const = 0;
    // Seconds since the last update check ended; nullopt ("never") before the first.
    virtual std::optional<double> get_last_update_time() const = 0;
    // The other program's restart code as the version document gave it; null before
    // the first document was read.
    virtual nlohmann::json get_restart_code() const = 0;

    // The program's running tasks on the event loop, for the status report.
    virtual std::vector<TaskDescription> get_tasks() const = 0;
    // Replies waiting in the response queue, and replies ever queued.
    virtual std::int64_t get_queue_size() const = 0;
    virtual std::int64_t get_queue_count() const = 0;
};

}  // namespace courier
