// "status": one report on the running agent (counters, data sources with masked
// passwords, update state, host, own process, response queue, log tail, local time,
// tasks of the event loop, under "tasks").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/process_info.h"
#include "service/request_handlers.h"

namespace courier {

class AgentFacade;

namespace json {
class Writer;
}

class StatusHandler : public BaseHandler {
public:
    // Reads at most this many bytes from the end of the log file for its tail.
    static constexpr std::int64_t LOG_TAIL_BYTES = 20480;

    explicit StatusHandler(AgentFacade& app);

    std::string method() const override { return "status"; }
    void handle(const MessagePtr& message, Queue& queue) override;

    // The report as JSON text; the response-queue numbers are those of `queue`.
    std::string build_report(const Queue& queue) const;

    // The tail of a log file: the last LOG_TAIL_BYTES bytes (or fewer) without everything
    // up to their first line feed, so a file shorter than that loses its first line; empty
    // when there is no line feed in them. Throws when the file cannot be read.
    static std::string read_log_tail(const std::string& path);

private:
    void _get_database_info(json::Writer& w) const;
    void _get_update_info(json::Writer& w) const;
    void _get_host_info(json::Writer& w) const;
    void _get_mem_info(json::Writer& w) const;
    void _get_cpu_info(json::Writer& w) const;
    void _get_log_info(json::Writer& w) const;
    std::string _get_log_lines(std::string_view log_name) const;
    void _get_task_info(json::Writer& w) const;

    AgentFacade& app_;
    // Opened once, reused by every report.
    platform::ProcessInfo process_;
};

}  // namespace courier
