#include "service/application.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/ranges.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "platform/interrupt.h"
#include "service/proxy_setting.h"
#include "service/timer_delay.h"
#include "service/update_check.h"

namespace courier {

namespace {

double wall_clock_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A task that ended because it was cancelled is not a failure worth reporting.
bool is_cancellation(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        return err.code() == asio::error::operation_aborted;
    } catch (...) {
        // Any other exception, even one not derived from std::exception, counts as a real failure
        // and gets logged.
        return false;
    }
}

// How long pending tasks get to finish their cancellation once the loop ends.
constexpr auto kCancelGrace = std::chrono::seconds(2);

}  // namespace

// Shared between the task list and the task's completion handler, so the cancellation signal
// outlives the coroutine whose slot is bound to it.
struct BaseApplication::Task {
    std::string name;
    asio::cancellation_signal cancel;
    bool cancelling = false;
};

BaseApplication::BaseApplication(const Config& config) : config(config) {}

BaseApplication::~BaseApplication() = default;

// A negative start time means _init has not run yet. Fractions are dropped: started at 100.25 and
// asked at 163.0, the result is 62.
std::int64_t BaseApplication::get_run_time() const {
    const double start = _start_time.load();
    if (start < 0) return 0;
    return static_cast<std::int64_t>(std::floor(_now() - start));
}

double BaseApplication::_now() const { return _wall_clock ? _wall_clock() : wall_clock_now(); }

// Logging must come before the TLS context, because _init_ssl_context writes through _logger
// without a null check.
void BaseApplication::_init() {
    _closing = false;
    _start_time = _now();
    _init_logging(app_name());
    _init_ssl_context();
}

void BaseApplication::_init_logging(std::string_view log_filename) {
    logging::configure(config, log_filename);
    _logger = &logging::get_logger("application");
    _logger->info("starting");
    if (config.file_encoding().empty()) {
        _logger->debug("no {}: the built-in defaults apply", config.file_path());
    } else {
        _logger->debug("{} read as {}", config.file_path(), config.file_encoding());
    }
}

void BaseApplication::_init_ssl_context() {
    const bool verify = config.get_verify_peer();
    auto context = std::make_shared<tls::Context>(config.get_ca_bundle_path(), verify);
    if (auto proxy = proxy_setting(config)) {
        _logger->info("outbound connections go through the proxy {} (set by {}){}",
                      proxy->display(), proxy->source,
                      proxy->user.empty() ? std::string() : " as user " + proxy->user);
        context->set_proxy(std::move(proxy));
    }
    if (verify) {
        _logger->debug("SSL peer verification enabled");
    } else {
        _logger->warning("SSL peer verification disabled");
    }
    ssl_context = std::move(context);
}

void BaseApplication::close() {
    // Set before the cancellation below, so that a check completing afterwards does not schedule
    // another one.
    _closing = true;
    if (_logger) _logger->debug("closing");
    _cancel_update_task();
}

// Stops the loop at once, without the cancellation and grace period of end_loop; run() then
// carries on to close().
void BaseApplication::shutdown() {
    if (io_) io_->stop();
    if (_logger) _logger->info("shutdown");
}

void BaseApplication::spawn_task(std::string name, asio::awaitable<void> task) {
    auto entry = std::make_shared<Task>();
    entry->name = std::move(name);
    {
        std::lock_guard lock(tasks_mutex_);
        // Registered before the coroutine is spawned, so its completion handler finds an entry to
        // remove.
        tasks_.push_back(entry);
    }
    asio::co_spawn(*io_, std::move(task),
                   asio::bind_cancellation_slot(
                       entry->cancel.slot(), [this, entry](std::exception_ptr failure) {
                           if (failure && !is_cancellation(failure)) {
                               logging::get_logger("application")
                                   .exception(fmt::format("unhandled failure in task {}",
                                                          entry->name),
                                              failure);
                           }
                           finish_task(entry.get());
                       }));
    // end_loop has already taken its snapshot of the tasks, so a latecomer must be cancelled here
    // or it would hold up the stop for the whole grace period.
    if (ending_) {
        entry->cancelling = true;
        entry->cancel.emit(asio::cancellation_type::terminal);
    }
}

void BaseApplication::finish_task(Task* task) {
    std::lock_guard lock(tasks_mutex_);
    // Matches by address, because several tasks may carry the same name.
    tasks_.remove_if([task](const std::shared_ptr<Task>& t) { return t.get() == task; });
}

std::vector<BaseApplication::TaskInfo> BaseApplication::get_tasks() const {
    std::vector<TaskInfo> out;
    std::lock_guard lock(tasks_mutex_);
    if (main_) out.push_back({main_->name, main_->cancelling ? "cancelling" : "pending"});
    for (const auto& t : tasks_) out.push_back({t->name, t->cancelling ? "cancelling" : "pending"});
    return out;
}

// Keeps the program alive after start() returns. The loop has no exit of its own: the coroutine
// ends when start() throws or when cancellation makes the wait throw.
asio::awaitable<void> BaseApplication::main_task() {
    start();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::seconds(31536000));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

void BaseApplication::request_interrupt() {
    // Posting moves the work onto the loop, where ending_ and interrupted_ are handled, so the
    // caller may be on another thread. io_ must exist, so run() has to have begun.
    asio::post(*io_, [this] {
        if (ending_) return;
        interrupted_ = true;
        end_loop();
    });
}

// Later calls do nothing, which matters because cancelling main_ makes its completion handler call
// this again.
void BaseApplication::end_loop() {
    if (ending_) return;
    ending_ = true;
    std::vector<std::shared_ptr<Task>> pending;
    {
        std::lock_guard lock(tasks_mutex_);
        // Copied under the lock but cancelled after it is released, since the completion handlers
        // take the same mutex. The copies also keep the entries alive while they are being
        // signalled.
        pending.assign(tasks_.begin(), tasks_.end());
        if (main_) pending.push_back(main_);
    }
    for (auto& t : pending) {
        t->cancelling = true;
        t->cancel.emit(asio::cancellation_type::terminal);
    }
    // Give the cancelled tasks a moment to finish, then stop the loop.
    asio::co_spawn(
        *io_,
        [this]() -> asio::awaitable<void> {
            // This watcher is not in tasks_, so it does not wait for itself.
            asio::steady_timer timer(*io_);
            const auto deadline = std::chrono::steady_clock::now() + kCancelGrace;
            for (;;) {
                bool any;
                std::vector<std::string> left;
                {
                    std::lock_guard lock(tasks_mutex_);
                    any = !tasks_.empty() || main_;
                    // Names are collected only once the deadline has passed, so a non-empty list
                    // below means that time ran out.
                    if (any && std::chrono::steady_clock::now() >= deadline) {
                        for (const auto& t : tasks_) left.push_back(t->name);
                        if (main_) left.push_back(main_->name);
                    }
                }
                if (!left.empty()) {
                    // Stopping the loop now drops these tasks unfinished: say so, since a
                    // task deaf to its cancellation is a fault.
                    if (_logger)
                        _logger->warning("tasks not finished {} seconds after cancelling: {}",
                                         kCancelGrace.count(), fmt::join(left, ", "));
                    break;
                }
                if (!any) break;
                timer.expires_after(std::chrono::milliseconds(5));
                boost::system::error_code ec;
                // The error code is redirected so that a failed wait cannot throw and skip the
                // stop below.
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            io_->stop();
        },
        asio::detached);
}

void BaseApplication::run() {
    io_ = std::make_unique<asio::io_context>(1);
    loop = io_.get();
    std::exception_ptr failure;

    platform::InterruptSource interrupts(io_->get_executor(), [this] {
        if (ending_) return;
        interrupted_ = true;
        end_loop();
    });

    main_ = std::make_shared<Task>();
    main_->name = "main";
    asio::co_spawn(*io_, main_task(),
                   asio::bind_cancellation_slot(main_->cancel.slot(),
                                                [this, &failure](std::exception_ptr e) {
                                                    // Tested before end_loop sets ending_: a failure
                                                    // that caused the ending is kept for run() to
                                                    // rethrow, while the abort raised by a cancellation
                                                    // already under way is dropped.
                                                    if (e && !ending_) failure = e;
                                                    {
                                                        std::lock_guard lock(tasks_mutex_);
                                                        // Cleared before end_loop, so the finished main task
                                                        // is neither cancelled nor waited for.
                                                        main_.reset();
                                                    }
                                                    end_loop();
                                                }));
    io_->run();
    interrupts.cancel();

    if (interrupted_ && _logger) _logger->debug("received keyboard interrupt");
    // Cleanup comes before the rethrow, so it also happens when the main task failed.
    close();
    if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------
// Update scheduling

namespace {

// Monotonic seconds, meaningful only as differences; unlike wall_clock_now, it is unaffected by
// changes to the system time.
double loop_clock_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Needs the loop that run() creates. The checker is built outside the lock, which covers only the
// pointer swap that get_restart_code may be reading past.
void BaseApplication::_init_updater(std::string_view app_to_update) {
    auto checker = std::make_unique<UpdateChecker>(*this, config, *loop, std::string(app_to_update));
    {
        std::lock_guard lock(_updater_mutex);
        _updater = std::move(checker);
    }
    _schedule_update_check(timer_delay(
        1, config.get_update_wait() ? _update_schedule.wait : _update_schedule.no_wait));
}

// The pointer is used after the lock is released, so it holds only until _init_updater installs
// another checker.
UpdateChecker* BaseApplication::_get_updater() const {
    std::lock_guard lock(_updater_mutex);
    return _updater.get();
}

void BaseApplication::_schedule_update_check(std::chrono::steady_clock::duration delay) {
    // Replacing the timer destroys the old one, which aborts its pending wait; the handler then
    // sees an error and starts no check.
    _update_timer = std::make_unique<asio::steady_timer>(*io_);
    _update_timer->expires_after(delay);
    _update_timer->async_wait([this](boost::system::error_code ec) {
        if (!ec) _check_update();
    });
}

std::optional<std::chrono::steady_clock::time_point> BaseApplication::get_next_update_check()
    const {
    // No time is reported before the first scheduling or while a check is running.
    if (!_update_timer || _update_check) return std::nullopt;
    return _update_timer->expiry();
}

void BaseApplication::_check_update() {
    UpdateChecker* checker = _get_updater();
    if (_closing || ending_ || !checker) return;
    auto entry = std::make_shared<Task>();
    entry->name = "update_check";
    {
        std::lock_guard lock(tasks_mutex_);
        tasks_.push_back(entry);
    }
    // Kept apart from the task list so that _cancel_update_task can reach this check directly.
    _update_check = entry;
    // Runs however the check ends: normally, by failure or by cancellation.
    asio::co_spawn(*io_, checker->check_update(),
                   asio::bind_cancellation_slot(
                       entry->cancel.slot(), [this, entry](std::exception_ptr failure) {
                           if (failure && !is_cancellation(failure)) {
                               logging::get_logger("application")
                                   .exception(fmt::format("unhandled failure in task {}",
                                                          entry->name),
                                              failure);
                           }
                           finish_task(entry.get());
                           // _cancel_update_task may have cleared it already.
                           if (_update_check == entry) _update_check.reset();
                           _on_update_check_done();
                       }));
}

void BaseApplication::_on_update_check_done() {
    if (_closing || ending_) return;
    // Recorded for failed checks too, and before the interval is read, so it stands even if
    // scheduling throws.
    _last_update_check_time = loop_clock_now();
    try {
        const std::int64_t interval = config.get_update_interval();
        _schedule_update_check(timer_delay(interval, _update_schedule.interval_unit));
    } catch (...) {
        // No further check for the life of the process.
        logging::get_logger("application")
            .exception("unhandled failure in the update check callback", std::current_exception());
    }
}

// Covers both states of the chain: a timer still waiting, and a check already running.
void BaseApplication::_cancel_update_task() {
    if (_update_timer) _update_timer->cancel();
    if (_update_check) {
        _update_check->cancelling = true;
        _update_check->cancel.emit(asio::cancellation_type::terminal);
        _update_check.reset();
    }
}

std::string BaseApplication::get_version(std::string_view app_name) const {
    return UpdateChecker::read_version_file(config, app_name);
}

std::optional<double> BaseApplication::get_last_update_time() const {
    const double last = _last_update_check_time.load();
    // NaN marks that no check has ended yet. Otherwise an end at 1000.0 read at 1090.5 gives 90.5
    // seconds.
    if (std::isnan(last)) return std::nullopt;
    return loop_clock_now() - last;
}

nlohmann::json BaseApplication::get_restart_code() const {
    // Held through the call so the checker cannot be replaced while it is being read; without a
    // checker the result is JSON null.
    std::lock_guard lock(_updater_mutex);
    return _updater ? _updater->get_restart_code() : nlohmann::json();
}

}  // namespace courier
