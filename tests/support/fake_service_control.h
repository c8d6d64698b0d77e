// An in-memory service manager for tests: a table of services that every
// connection made through factory() shares, with the refusals of the real
// managers (start of a service that is not stopped, stop of a stopped one).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_control.h"

namespace courier::test {

class FakeServiceControl : public std::enable_shared_from_this<FakeServiceControl> {
  public:
    using State = platform::ServiceState;

    static std::shared_ptr<FakeServiceControl> create();

    // Services are enumerated in the order they were added.
    void add_service(std::string service_name, std::string display_name,
                     State state = State::Stopped,
                     std::uint32_t start_type = platform::start_type::MANUAL);
    void remove_service(const std::string& service_name);
    void set_state(const std::string& service_name, State state);
    // The main process id that queries report (none unless set).
    void set_process_id(const std::string& service_name, std::optional<std::int64_t> pid);
    State state(const std::string& service_name) const;
    std::optional<std::uint32_t> start_type(const std::string& service_name) const;
    // The display name that the last start-type change passed along.
    std::string last_display_name(const std::string& service_name) const;

    // After start or stop, the pending state is seen by this many queries before
    // the service settles (1 unless set).
    void set_transition_queries(const std::string& service_name, int queries);
    // Where a start settles: Running unless set (Stopped: the service dies while
    // starting). Likewise for a stop, Stopped unless set.
    void set_start_outcome(const std::string& service_name, State state);
    void set_stop_outcome(const std::string& service_name, State state);

    // Every later call of that kind fails with the code: "open" (connecting to
    // the manager), "list", "open_service", "start", "stop", "query".
    void fail_call(std::string kind, long code);

    // Runs before every recorded call, on the calling thread, with the call's text.
    void set_call_hook(std::function<void(const std::string&)> hook);

    // Calls in order as "start NAME", "stop NAME", "query NAME", "list", ...
    std::vector<std::string> calls() const;
    int count_calls(std::string_view prefix) const;
    // Connections and service objects not yet destroyed.
    int open_objects() const;

    platform::ServiceControlFactory factory();

    // Used by the connection objects.
    void record(std::string call);
    void check_failure(const std::string& kind);
    void object_opened();
    void object_closed();
    std::vector<platform::ServiceEntry> entries();
    bool has_service(const std::string& service_name);
    void start(const std::string& service_name);
    void stop(const std::string& service_name);
    // Recorded as "end_process NAME"; a service with a process is then stopped.
    void end_process(const std::string& service_name);
    void pause(const std::string& service_name);
    void resume(const std::string& service_name);
    State query(const std::string& service_name);
    std::optional<std::int64_t> query_process_id(const std::string& service_name);
    std::optional<std::uint32_t> query_start_type(const std::string& service_name);
    void change_start_type(const std::string& service_name, std::uint32_t type,
                           const std::string& display_name);

  private:
    FakeServiceControl() = default;

    struct Entry {
        std::string service_name;
        std::string display_name;
        State state = State::Stopped;
        std::uint32_t start_type = platform::start_type::MANUAL;
        std::string last_display_name;
        int transition_queries = 1;
        State start_outcome = State::Running;
        State stop_outcome = State::Stopped;
        // Pending transition: queries left before the state becomes settle_to.
        int queries_left = 0;
        std::optional<State> settle_to;
        std::optional<std::int64_t> process_id;
    };

    Entry& find(const std::string& service_name);
    const Entry& find(const std::string& service_name) const;

    mutable std::mutex mutex_;
    std::vector<Entry> services_;
    std::map<std::string, long> failures_;
    std::vector<std::string> calls_;
    std::function<void(const std::string&)> call_hook_;
    int open_objects_ = 0;
};

// Makes the fake the process-wide service manager for the object's life.
class ScopedServiceControl {
  public:
    explicit ScopedServiceControl(const std::shared_ptr<FakeServiceControl>& fake);
    ~ScopedServiceControl();
    ScopedServiceControl(const ScopedServiceControl&) = delete;
    ScopedServiceControl& operator=(const ScopedServiceControl&) = delete;
};

}  // namespace courier::test
