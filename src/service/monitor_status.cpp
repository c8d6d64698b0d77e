#include "service/monitor_status.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <thread>

#include "platform/port_owner.h"
#include "platform/file_path.h"
#include "platform/process_info.h"
#include "platform/thread_name.h"
#include "service/application.h"
#include "service/json_text.h"
#include "service/logging_config.h"
#include "service/status_handler.h"

namespace courier {

namespace {

double wall_clock_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double to_seconds(std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); }

// The agent writes these as an integer and a boolean; a member that is missing or of
// another type counts as "not connected" or "not authorized".
std::int64_t connected_time_of(const StatusRecord& record) {
    auto it = record.find("connected_time");
    if (it == record.end() || !it->is_number()) return 0;
    return it->is_number_float() ? static_cast<std::int64_t>(it->get<double>())
                                 : it->get<std::int64_t>();
}

bool authorized_of(const StatusRecord& record) {
    auto it = record.find("authorized");
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

MonitorStatus::MonitorStatus(BaseApplication& app, Timing timing, StatusLimits limits)
    : _app(&app), _timing(timing), _limits(limits), _logger(logging::get_logger("status")) {}

MonitorStatus::~MonitorStatus() = default;

void MonitorStatus::start() {
    const Config& config = _app->config;
    _debug = config.get_debug();
    _status_port = config.get_status_port();
    _installs = _app->install_tracker;
    _manager = std::make_unique<StatusManager>("127.0.0.1", config.get_status_port(),
                                               config.get_status_key(), _limits);
    _agent_service =
        std::make_unique<Service>("agent", platform::service_control_factory(), _timing.restart);
    // The threads own the object with the application, so that neither can outlive it.
    auto self = shared_from_this();
    {
        std::lock_guard lock(_state_mutex);
        _running_threads = 2;
    }
    std::thread([self] {
        platform::set_current_thread_name("monitor_status");
        self->_handle_status();
        self->_thread_ended();
    }).detach();
    std::thread([self] {
        platform::set_current_thread_name("maintain_agent");
        self->_ensure_agent_connected();
        self->_thread_ended();
    }).detach();
}

void MonitorStatus::stop() {
    _stop = true;
    {
        // Waits for a record being built to finish with the application.
        std::lock_guard lock(_app_mutex);
        _app = nullptr;
    }
    { std::lock_guard lock(_state_mutex); }
    _state_cv.notify_all();
}

bool MonitorStatus::wait_stopped(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_state_mutex);
    return _state_cv.wait_for(lock, timeout, [this] { return _running_threads == 0; });
}

void MonitorStatus::_thread_ended() {
    {
        std::lock_guard lock(_state_mutex);
        --_running_threads;
    }
    _state_cv.notify_all();
}

bool MonitorStatus::_sleep(std::chrono::milliseconds duration) {
    std::unique_lock lock(_state_mutex);
    return !_state_cv.wait_for(lock, duration, [this] { return _stopping(); });
}

bool MonitorStatus::_ensure_connection() { return _manager->connect(); }

// ---------------------------------------------------------------------------
// Watchdog

void MonitorStatus::_ensure_agent_connected() {
    double prev_connected_time = wall_clock_now();
    const auto period = _debug ? _timing.debug_period : _timing.period;
    // The first cycle comes one period after the start, not at once.
    const auto wait = [&] {
        if (!_timing.watchdog_wait) return _sleep(period);
        return _timing.watchdog_wait(period) && !_stopping();
    };
    while (wait()) {
        try {
            _check_agent(prev_connected_time);
        } catch (...) {
            // A failed service query or anything unforeseen ends this cycle only.
            if (!_stopping()) _logger.exception("agent check failed", std::current_exception());
        }
    }
}

void MonitorStatus::_check_agent(double& prev_connected_time) {
    bool reachable = false;
    bool usable = true;
    try {
        reachable = _ensure_connection();
    } catch (const StatusAuthError& e) {
        // Something answers but we can't talk to it; restarting the agent would not
        // fix a key mismatch, so only the service state below decides.
        _logger.warning("agent status endpoint refused the key: {}", e.what());
        reachable = true;
        usable = false;
    } catch (const StatusNoChallengeError& e) {
        // Accepted but silent: an agent that has stopped working (the system still
        // accepts connections for it), or a foreign program that waits for its client.
        // Only the first is restarted, so a foreign program on the port does not cost
        // the agent a restart every cycle.
        if (_agent_holds_status_port()) {
            _logger.warning("agent does not answer on its status endpoint: {}", e.what());
        } else {
            _logger.warning("another program answers on the status port: {}", e.what());
            reachable = true;
            usable = false;
        }
    } catch (const StatusProtocolError& e) {
        _logger.warning("another program answers on the status port: {}", e.what());
        reachable = true;
        usable = false;
    }
    if (_stopping()) return;

    if (!reachable || (_agent_service->exists() && !_agent_service->is_running())) {
        _logger.warning("agent doesn't seem to be running");
        _restart_agent(prev_connected_time);
        return;
    }
    if (!usable) return;

    std::optional<StatusRecord> record;
    try {
        auto event = _manager->get_event();
        event.set();
        auto queue = _manager->get_status();
        record = queue.get(_timing.status_wait);
    } catch (const StatusError& e) {
        // The agent went away after the test above; the next cycle sees to it.
        _logger.debug("unable to get agent status: {}", e.what());
        return;
    }
    if (!record) return;

    for (const auto& [name, value] : record->items())
        _logger.debug("{}: {}", name, json::dump(value));

    const double now = wall_clock_now();
    if (connected_time_of(*record) > 0) {
        prev_connected_time = now;
        return;
    }
    const double disconnected = now - prev_connected_time;
    const auto whole_seconds = static_cast<std::int64_t>(disconnected);
    if (authorized_of(*record) && disconnected >= to_seconds(_timing.disconnected_limit)) {
        _logger.warning("disconnected for at least {} seconds", whole_seconds);
        _restart_agent(prev_connected_time);
        return;
    }
    _logger.debug("disconnected for at least {} seconds", whole_seconds);
}

bool MonitorStatus::_agent_holds_status_port() {
    const auto port = static_cast<std::uint16_t>(_status_port);
    const auto owner = platform::listening_port_owner(port);
    std::optional<std::int64_t> agent;
    try {
        agent = _agent_service->get_process_id();
    } catch (const std::exception& e) {
        _logger.debug("unable to read the agent's process id: {}", e.what());
    }
    return owner && agent && *owner == *agent;
}

bool MonitorStatus::_install_holds_restart() {
    if (!_installs) return false;
    std::optional<InstallTracker::Ended> ended;
    const auto hold = _installs->hold("agent", _timing.install_limit, &ended);
    if (ended) {
        if (ended->timed_out) {
            _logger.warning(
                "the agent's install has not ended within {} seconds (install log {}); restarts "
                "are no longer held back",
                std::chrono::duration_cast<std::chrono::seconds>(_timing.install_limit).count(),
                ended->log_path);
        } else {
            _logger.info("the agent's install has ended (install log {})", ended->log_path);
        }
    }
    if (!hold) return false;
    _logger.warning(
        "not restarting the agent: its installer, started {} seconds ago, is still running "
        "(install log {}, waiting at most {} seconds)",
        hold->running.count(), hold->log_path,
        std::chrono::duration_cast<std::chrono::seconds>(_timing.install_limit).count());
    return true;
}

void MonitorStatus::_restart_agent(double& prev_connected_time) {
    if (_stopping()) return;
    // The installer stops the service on purpose while it replaces the files; the time
    // stays as it was, so a cycle after the install restarts the agent if it still needs it.
    if (_install_holds_restart()) return;
    try {
        _agent_service->do_restart();
    } catch (...) {
        // The time stays as it was, so the next cycle tries again.
        _logger.exception("unable to restart agent", std::current_exception());
        return;
    }
    prev_connected_time = wall_clock_now();
}

// ---------------------------------------------------------------------------
// Responder

void MonitorStatus::_handle_status() {
    while (!_stopping()) {
        try {
            _answer_status_request();
        } catch (...) {
            if (_stopping()) break;
            _logger.exception("unable to answer the monitor status request",
                              std::current_exception());
            _sleep(_timing.retry_wait);
        }
    }
}

void MonitorStatus::_answer_status_request() {
    bool reachable = false;
    try {
        reachable = _ensure_connection();
    } catch (const StatusError& e) {
        // A wrong key or a foreign program: the watchdog reports it at warning level;
        // here it would only repeat every few seconds.
        _logger.debug("unable to use agent status endpoint: {}", e.what());
        _sleep(_timing.retry_wait);
        return;
    }
    if (!reachable) {
        _logger.debug("unable to connect to agent");
        _sleep(_timing.retry_wait);
        return;
    }

    try {
        auto event = _manager->get_monitor_status_event();
        auto queue = _manager->get_monitor_status_queue();
        event.wait();
        if (_stopping()) return;
        event.clear();
        _logger.debug("got status event");
        queue.put(build_status_record());
    } catch (const StatusConnectionError& e) {
        // The agent stopped while we waited: look for it again at once.
        _logger.debug("lost the connection to agent: {}", e.what());
    } catch (const StatusError& e) {
        _logger.debug("unable to use agent status endpoint: {}", e.what());
        _sleep(_timing.retry_wait);
    }
}

StatusRecord MonitorStatus::build_status_record() {
    std::lock_guard lock(_app_mutex);
    if (!_app) throw std::logic_error("monitor status stopped");
    BaseApplication& app = *_app;
    const Config& config = app.config;
    const std::string app_name(app.app_name());

    StatusRecord record = StatusRecord::object();
    record["run_time"] = app.get_run_time();

    StatusRecord update_check = StatusRecord::object();
    update_check["updating"] = "agent";
    update_check["restart_code"] = StatusRecord::parse(app.get_restart_code().dump());
    if (auto since = app.get_last_update_time())
        update_check["since_last_check"] = *since;
    else
        update_check["since_last_check"] = "never";
    update_check["frequency"] = config.get_update_interval();
    record["update_check"] = std::move(update_check);

    // Unreadable values are reported as null rather than dropping the whole answer,
    // which the agent would pass on as "monitor may not be running".
    try {
        record["version"] = app.get_version(app_name);
    } catch (const std::exception& e) {
        _logger.warning("unable to read version: {}", e.what());
        record["version"] = nullptr;
    }

    const std::string path = config.get_log_path(app_name);
    StatusRecord log = StatusRecord::object();
    log["path"] = path;
    try {
        log["size"] = static_cast<std::int64_t>(std::filesystem::file_size(platform::path_from_utf8(path)));
    } catch (const std::exception& e) {
        _logger.warning("unable to read log size: {}", e.what());
        log["size"] = nullptr;
    }
    try {
        std::string lines = StatusHandler::read_log_tail(path);
        // Checks the bytes the way the endpoint will write them.
        std::string scratch;
        json::append_string(scratch, lines);
        log["lines"] = std::move(lines);
    } catch (const std::exception& e) {
        _logger.warning("unable to read log: {}", e.what());
        log["lines"] = nullptr;
    }
    record["log"] = std::move(log);

    if (!_process) _process = std::make_unique<platform::ProcessInfo>();
    record["pid"] = _process->pid();
    return record;
}

}  // namespace courier
