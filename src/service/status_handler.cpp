#include "service/status_handler.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "service/agent_facade.h"
#include "service/config.h"
#include "platform/file_path.h"
#include "service/json_text.h"

namespace courier {
namespace {

// One asterisk per character: the report may show how long a password is, never what
// it is.
std::string mask(std::string_view utf8) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. An "é" is C3 A9:
    // C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, so it gives one asterisk.
    auto chars = std::count_if(utf8.begin(), utf8.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
    return std::string(static_cast<std::size_t>(chars), '*');
}

// Writes JSON null for an absent text, so that a reader can tell it from an empty one.
void optional_text(json::Writer& w, const std::optional<std::string>& v) {
    if (v)
        w.value(*v);
    else
        w.value(nullptr);
}

// Host facts that may be missing on some systems: the report says "unknown" instead.
template <typename F>
std::string or_unknown(F&& f) {
    try {
        // Only exceptions derived from std::exception become "unknown"; anything else thrown
        // passes through.
        return f();
    } catch (const std::exception&) {
        return "unknown";
    }
}

}  // namespace

StatusHandler::StatusHandler(AgentFacade& app) : app_(app) {}

void StatusHandler::handle(const MessagePtr& message, Queue& queue) {
    // Built before the reply is queued, so a failure leaves the queue as it was and the
    // "response_queue" figures do not include this reply.
    auto report = build_report(queue);
    auto reply = message->copy();
    reply->set_is_final(true);
    reply->set_payload_raw(std::move(report));
    queue.put(Queue::PRIORITY_HIGH, std::move(reply));
}

std::string StatusHandler::build_report(const Queue& queue) const {
    json::Writer w;
    w.begin_object();
    w.key("run_time").value(app_.get_run_time());
    w.key("database");
    _get_database_info(w);
    w.key("connected_time").value(app_.get_connected_time());
    w.key("qty_connections").value(app_.get_qty_connections());
    w.key("update_check");
    _get_update_info(w);
    w.key("qty_messages").value(app_.get_qty_messages());
    w.key("active_queries").value(app_.get_qty_active_queries());
    w.key("current_sequence_id").value(app_.get_current_sequence_id());

    w.key("message_stats").begin_object();
    // The counter names become the member names; with no counters the object is written empty.
    for (const auto& [name, count] : app_.get_message_stats()) w.key(name).value(count);
    w.end_object();
    w.key("network_stats").begin_object();
    for (const auto& [name, count] : app_.get_network_stats()) w.key(name).value(count);
    w.end_object();

    w.key("version").value(app_.get_version(app_.get_app_name()));
    w.key("host");
    _get_host_info(w);
    w.key("pid").value(process_.pid());
    w.key("mem");
    _get_mem_info(w);
    w.key("cpu");
    _get_cpu_info(w);

    w.key("response_queue").begin_object();
    w.key("size").value(queue.size());
    w.key("count").value(queue.count_messages());
    w.end_object();

    w.key("log");
    _get_log_info(w);
    w.key("time").value(platform::local_time_text());
    w.key("tasks");
    _get_task_info(w);
    w.end_object();
    return std::move(w).str();
}

void StatusHandler::_get_database_info(json::Writer& w) const {
    // A fresh copy per report: masking it leaves the configuration alone.
    auto records = app_.get_config().get_db_configs();
    w.begin_object();
    for (auto& [id, record] : records) {
        // Masked before the record is written, so the plain password never reaches the writer. An
        // absent password stays absent and is written as null; an empty one stays an empty string.
        if (record.password) record.password = mask(*record.password);
        w.key(id).begin_object();
        w.key("name").value(record.name);
        w.key("host");
        optional_text(w, record.host);
        w.key("user");
        optional_text(w, record.user);
        w.key("password");
        optional_text(w, record.password);
        w.key("database");
        optional_text(w, record.database);
        w.end_object();
    }
    w.end_object();
}

void StatusHandler::_get_update_info(json::Writer& w) const {
    w.begin_object();
    w.key("updating").value("monitor");
    w.key("restart_code").value(app_.get_restart_code());
    w.key("since_last_check");
    // Tests whether there is a value, not whether it is non-zero: a time of 0 is written as 0, and
    // only a missing one as "never".
    if (auto since = app_.get_last_update_time())
        w.value(*since);
    else
        w.value("never");
    w.key("frequency").value(app_.get_config().get_update_interval());
    w.end_object();
}

void StatusHandler::_get_host_info(json::Writer& w) const {
    w.begin_object();
    w.key("windows_version").value(or_unknown([] { return platform::os_description(); }));
    w.key("cpu").value(or_unknown([] { return platform::cpu_identification(); }));
    w.key("physical_memory").value(platform::physical_memory());
    w.key("logical_processors");
    if (auto n = platform::logical_processors())
        w.value(*n);
    else
        w.value(nullptr);
    w.end_object();
}

void StatusHandler::_get_mem_info(json::Writer& w) const { w.value(process_.unique_set_size()); }

void StatusHandler::_get_cpu_info(json::Writer& w) const {
    // Read once, so that the three figures below come from the same reading.
    auto t = process_.cpu_times();
    w.begin_object();
    w.key("user").value(t.user);
    w.key("system").value(t.system);
    w.key("threads").value(t.threads);
    w.end_object();
}

void StatusHandler::_get_log_info(json::Writer& w) const {
    auto name = app_.get_app_name();
    auto path = app_.get_config().get_log_path(name);
    auto size = std::filesystem::file_size(platform::path_from_utf8(path));
    auto lines = _get_log_lines(name);
    w.begin_object();
    w.key("path").value(path);
    w.key("size").value(static_cast<std::uint64_t>(size));
    w.key("lines").value(lines);
    w.end_object();
}

std::string StatusHandler::_get_log_lines(std::string_view log_name) const {
    return read_log_tail(app_.get_config().get_log_path(log_name));
}

std::string StatusHandler::read_log_tail(const std::string& path) {
    std::ifstream in(platform::path_from_utf8(path), std::ios::binary);
    if (!in) throw std::runtime_error("cannot open log file " + path);
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (end < 0) throw std::runtime_error("cannot read log file " + path);
    const std::streamoff window = std::min<std::streamoff>(LOG_TAIL_BYTES, end);
    in.seekg(end - window);

    std::string bytes(static_cast<std::size_t>(window), '\0');
    in.read(bytes.data(), window);
    if (in.bad()) throw std::runtime_error("cannot read log file " + path);
    bytes.resize(static_cast<std::size_t>(in.gcount()));

    // The window usually starts inside a line: drop up to the first line feed, which
    // drops the whole first line when the window covers the file.
    auto lf = bytes.find('\n');
    if (lf == std::string::npos) return {};
    return bytes.substr(lf + 1);
}

void StatusHandler::_get_task_info(json::Writer& w) const {
    // One list serves both the count and the details, so the two agree. Each task is written as a
    // pair, state first and name second.
    auto tasks = app_.get_tasks();
    w.begin_object();
    w.key("qty_tasks").value(tasks.size());
    w.key("detail").begin_array();
    for (const auto& task : tasks) {
        w.begin_array();
        w.value(task.state);
        w.value(task.name);
        w.end_array();
    }
    w.end_array();
    w.end_object();
}

}  // namespace courier
