// Process-wide logging: named loggers, one root level, a file handler and, in
// debug mode, a standard-error handler. Lines are
//   "YYYY-mm-dd HH:MM:SS LEVEL    logger      message\r\n".
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace courier {
class Config;
}

namespace courier::logging {

enum class Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

std::string_view level_name(Level level);

// One formatted record as handlers receive it.
struct Record {
    std::time_t time;
    Level level;
    std::string_view logger;
    std::string_view message;
    std::string_view trace;  // extra lines after the message; empty for most records
};

// The exact line layout, CRLF included (the trace, when present, follows on its own
// CRLF-terminated lines).
std::string format_record(const Record& record);

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    const std::string& name() const { return name_; }

    // A level of the logger's own; nullopt makes it follow the root level again.
    void set_level(std::optional<Level> level);
    std::optional<Level> level() const;
    Level effective_level() const;
    bool is_enabled_for(Level level) const { return static_cast<int>(level) >= static_cast<int>(effective_level()); }

    // Writes a finished message (no formatting).
    void log(Level level, std::string_view message, std::string_view trace = {});

    template <typename... Args>
    void debug(fmt::format_string<Args...> f, Args&&... args) {
        emit(Level::Debug, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void info(fmt::format_string<Args...> f, Args&&... args) {
        emit(Level::Info, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void warning(fmt::format_string<Args...> f, Args&&... args) {
        emit(Level::Warning, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void error(fmt::format_string<Args...> f, Args&&... args) {
        emit(Level::Error, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void critical(fmt::format_string<Args...> f, Args&&... args) {
        emit(Level::Critical, f, std::forward<Args>(args)...);
    }

    // Error-level record of a failure: the message, then the failure's type and
    // text as the trace lines.
    void exception(std::string_view message, const std::exception_ptr& failure);

private:
    template <typename... Args>
    void emit(Level level, fmt::format_string<Args...> f, Args&&... args) {
        if (!is_enabled_for(level)) return;
        log(level, fmt::format(f, std::forward<Args>(args)...));
    }

    std::string name_;
    // 0 = follow the root level.
    std::atomic<int> level_{0};
};

// The logger of that name, created on first use and kept for the process.
// The name "root" (or empty) is the root logger.
Logger& get_logger(std::string_view name);
Logger& root();

Level root_level();
void set_root_level(Level level);

// Sets up the handlers: console first in debug mode, then the file
// get_log_path(log_filename) opened for appending. Throws std::runtime_error when
// the file cannot be opened. Replaces handlers installed earlier.
void configure(const Config& conf, std::string_view log_filename = "log");

// Extra handler for tools and tests; receives every record that passes its logger.
using Handler = std::function<void(const Record&, const std::string& line)>;
int add_handler(Handler handler);
void remove_handler(int id);

// Drops every handler and resets the root level to warning-free defaults (info),
// own levels of loggers are cleared. For tests.
void reset();

// Describes a failure as "Type: text" for log lines and error replies.
std::string describe(const std::exception_ptr& failure);

}  // namespace courier::logging
