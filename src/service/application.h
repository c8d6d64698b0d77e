// The application skeleton both programs are built on: event loop, logging,
// TLS context, run time, the task registry and the orderly end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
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
#include "service/logging_config.h"

namespace courier {

namespace asio = boost::asio;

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

    const Config& config;
    // The event loop; set when run starts.
    asio::io_context* loop = nullptr;
    // The TLS context; set by _init.
    std::shared_ptr<tls::Context> ssl_context;

protected:
    void _init();
    void _init_logging(std::string_view log_filename = "log");
    void _init_ssl_context();

    logging::Logger* _logger = nullptr;
    std::atomic<bool> _closing{false};

private:
    struct Task;
    asio::awaitable<void> main_task();
    void end_loop();
    void finish_task(Task* task);

    std::atomic<double> _start_time{-1.0};
    std::unique_ptr<asio::io_context> io_;
    mutable std::mutex tasks_mutex_;
    std::list<std::shared_ptr<Task>> tasks_;
    std::shared_ptr<Task> main_;
    bool ending_ = false;
    bool interrupted_ = false;
};

}  // namespace courier
