// The application skeleton both programs are built on: event loop, logging,
// TLS context, run time, the task registry and the orderly end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tls.h"
#include "service/agent_facade.h"
#include "service/config.h"
#include "service/install_tracker.h"
#include "service/logging_config.h"

namespace courier {

namespace asio = boost::asio;

class UpdateChecker;

// Periods of the update checks. The programs use the defaults; tests shorten them.
struct UpdateSchedule {
    // Before the first check: `wait` when update_wait is true, else `no_wait`.
    std::chrono::milliseconds wait{std::chrono::seconds(1800)};
    std::chrono::milliseconds no_wait{std::chrono::seconds(2)};
    // Length of one unit of update_interval.
    std::chrono::milliseconds interval_unit{std::chrono::seconds(1)};
};

class BaseApplication {
public:
    explicit BaseApplication(const Config& config);
    virtual ~BaseApplication();
    BaseApplication(const BaseApplication&) = delete;
    BaseApplication& operator=(const BaseApplication&) = delete;

    // "undefined" here; "agent" or "monitor" in the programs.
    virtual std::string_view app_name() const { return "undefined"; }

    // Runs the event loop until an interrupt arrives; returns normally after an
    // interrupt and rethrows a failure that escaped the start hook.
    void run();
    // The start hook, called once on the loop thread as the loop's first work.
    virtual void start() {}
    // Called by run after the loop has ended.
    virtual void close();
    // Stops the loop and logs "shutdown".
    void shutdown();
    // Whole seconds since _init, 0 before.
    std::int64_t get_run_time() const;

    // Starts a named task on the loop. Its unhandled failure is logged at error level
    // with the failure's type and text, and the program goes on. Pending tasks are
    // cancelled and finished when the loop ends.
    void spawn_task(std::string name, asio::awaitable<void> task);

    // state: "pending" or "cancelling".
    using TaskInfo = TaskDescription;
    // The tasks started through spawn_task that have not ended yet. Any thread.
    std::vector<TaskInfo> get_tasks() const;

    // Requests the orderly end, as an interrupt does (tests and tools).
    void request_interrupt();

    // Installed version text of the named application (its version file). Throws
    // when the file is missing, unreadable or empty. Any thread.
    std::string get_version(std::string_view app_name) const;
    // Seconds since the last update check ended; nullopt ("never") before the first
    // one ended. Any thread.
    std::optional<double> get_last_update_time() const;
    // The other program's restart code seen last; null before a version document was
    // read. Any thread.
    nlohmann::json get_restart_code() const;
    // When the pending update timer fires; nullopt while none is pending. Loop thread.
    std::optional<std::chrono::steady_clock::time_point> get_next_update_check() const;
    // Set before run (tests).
    void set_update_schedule(UpdateSchedule schedule) { _update_schedule = schedule; }
    // The wall clock of the run time, seconds since the epoch. Set before run (tests).
    void set_wall_clock(std::function<double()> clock) { _wall_clock = std::move(clock); }

    const Config& config;
    // The event loop; set when run starts.
    asio::io_context* loop = nullptr;
    // The TLS context; set by _init.
    std::shared_ptr<tls::Context> ssl_context;
    // The other program's installers started by this one (the update attempts).
    std::shared_ptr<InstallTracker> install_tracker = std::make_shared<InstallTracker>();

protected:
    void _init();
    void _init_logging(std::string_view log_filename = "log");
    void _init_ssl_context();

    logging::Logger* _logger = nullptr;
    std::atomic<bool> _closing{false};

    // Creates the update checker of the other program and sets the first timer.
    void _init_updater(std::string_view app_to_update);
    // Starts one check as a task; when it ends the next one is scheduled.
    void _check_update();
    // The update checker; set by _init_updater on the loop thread.
    UpdateChecker* _get_updater() const;

private:
    struct Task;
    asio::awaitable<void> main_task();
    void end_loop();
    void finish_task(Task* task);

    double _now() const;
    std::function<double()> _wall_clock;
    std::atomic<double> _start_time{-1.0};
    std::unique_ptr<asio::io_context> io_;
    mutable std::mutex tasks_mutex_;
    std::list<std::shared_ptr<Task>> tasks_;
    std::shared_ptr<Task> main_;
    bool ending_ = false;
    bool interrupted_ = false;

    // Update scheduling. Declared last so that the timer goes before the loop.
    void _schedule_update_check(std::chrono::steady_clock::duration delay);
    void _on_update_check_done();
    void _cancel_update_task();
    UpdateSchedule _update_schedule;
    mutable std::mutex _updater_mutex;
    std::unique_ptr<UpdateChecker> _updater;
    // The running check, or the timer of the next one (loop thread only).
    std::shared_ptr<Task> _update_check;
    std::unique_ptr<asio::steady_timer> _update_timer;
    // Event-loop clock (steady) seconds at which the last check ended; NaN before.
    std::atomic<double> _last_update_check_time{std::numeric_limits<double>::quiet_NaN()};
};

}  // namespace courier
