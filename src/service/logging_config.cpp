#include "service/logging_config.h"

#include <cxxabi.h>
#include <fmt/chrono.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/shared_file.h"
#include "service/config.h"
#include "service/utf8.h"

namespace courier::logging {

namespace {

// Where a finished line goes. Each sink serialises its own writes so that lines of
// different threads never mix.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void emit(const Record& record, const std::string& line) = 0;
};

// Writes to a C stream and flushes after every record: other processes read the log
// file while we run, and standard error must show lines at once.
class StreamSink : public Sink {
  public:
    StreamSink(std::FILE* stream, bool owned) : stream_(stream), owned_(owned) {}
    ~StreamSink() override {
        if (owned_) std::fclose(stream_);
    }
    StreamSink(const StreamSink&) = delete;
    StreamSink& operator=(const StreamSink&) = delete;

    void emit(const Record&, const std::string& line) override {
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stream_);
        std::fflush(stream_);
    }

  private:
    std::mutex mutex_;
    std::FILE* stream_;
    bool owned_;
};

class FunctionSink : public Sink {
  public:
    explicit FunctionSink(Handler handler) : handler_(std::move(handler)) {}
    void emit(const Record& record, const std::string& line) override {
        std::lock_guard lock(mutex_);
        handler_(record, line);
    }

  private:
    std::mutex mutex_;
    Handler handler_;
};

using SinkList = std::vector<std::shared_ptr<Sink>>;

struct State {
    std::atomic<int> root_level{static_cast<int>(Level::Info)};

    std::mutex loggers_mutex;
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;

    // The handler set is replaced as a whole; writers take a snapshot and write
    // without holding the list lock.
    std::mutex sinks_mutex;
    SinkList configured;                                       // from configure()
    std::vector<std::pair<int, std::shared_ptr<Sink>>> extra;  // from add_handler()
    int next_id = 1;
    std::shared_ptr<const SinkList> active = std::make_shared<SinkList>();
    std::atomic<bool> any_sink{false};

    void publish() {  // sinks_mutex held
        auto all = std::make_shared<SinkList>(configured);
        for (auto& [id, sink] : extra) all->push_back(sink);
        any_sink.store(!all->empty());
        active = std::move(all);
    }

    std::shared_ptr<const SinkList> snapshot() {
        std::lock_guard lock(sinks_mutex);
        return active;
    }
};

State& state() {
    // Never destroyed: loggers may be used from threads and destructors that run
    // while the process ends.
    static State* s = new State();
    return *s;
}

Logger& root_logger() {
    static Logger& r = []() -> Logger& {
        auto& s = state();
        std::lock_guard lock(s.loggers_mutex);
        auto& slot = s.loggers["root"];
        if (!slot) slot = std::make_unique<Logger>("root");
        return *slot;
    }();
    return r;
}

// The time stamp of the current second, cached per thread: most records of a
// thread fall in the same second as the one before.
std::string_view time_stamp(std::time_t t) {
    thread_local std::time_t cached_time = -1;
    thread_local char cached[32];
    thread_local std::size_t cached_len = 0;
    if (t != cached_time) {
        auto end =
            fmt::format_to_n(cached, sizeof(cached) - 1, "{:%Y-%m-%d %H:%M:%S}", fmt::localtime(t));
        cached_len = end.size < sizeof(cached) ? end.size : sizeof(cached) - 1;
        cached_time = t;
    }
    return {cached, cached_len};
}

void dispatch(const Record& record) {
    auto& s = state();
    if (!s.any_sink.load(std::memory_order_relaxed)) return;
    auto sinks = s.snapshot();
    if (sinks->empty()) return;
    const std::string line = format_record(record);
    for (const auto& sink : *sinks) {
        // A failing handler must not turn a log call into a failure of the caller.
        try {
            sink->emit(record, line);
        } catch (...) {
        }
    }
}

std::string demangle(const char* mangled) {
    int status = 0;
    char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    if (status != 0 || name == nullptr) return mangled;
    std::string result(name);
    std::free(name);
    return result;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warning:
            return "WARNING";
        case Level::Error:
            return "ERROR";
        case Level::Critical:
            return "CRITICAL";
    }
    return "LEVEL";
}

namespace {

// Characters that must not reach a log line as they stand: the C0 controls (CR and
// LF among them), DEL, the C1 controls (NEL among them) and the line and paragraph
// separators, all of which some reader could take for the end of a line.
bool needs_escape(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

bool is_plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// Appends text to a log line with every character that could end or disturb the line
// escaped, so that one record stays one line whatever its message holds (a method name
// from the server, say): CR, LF and TAB as \r, \n and \t, other control characters as
// \xNN (below U+0080) or \uNNNN, and bytes that are not UTF-8 as \xNN. Backslashes are
// written as they stand, since paths are full of them: a text may look like an escape,
// but no text can end the line or start another record.
void append_log_text(std::string& out, std::string_view text) {
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (is_plain_ascii(c)) {
            ++i;
            continue;
        }
        const utf8::Decoded d = utf8::decode(text, i);
        if (d.length != 0 && !needs_escape(d.code_point)) {
            i += d.length;
            continue;
        }
        out.append(text.substr(run, i - run));
        if (d.length == 0) {
            // A byte that is not UTF-8: shown by its value, so the line stays UTF-8.
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
            ++i;
        } else {
            switch (d.code_point) {
                case '\r':
                    out.append("\\r");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                default:
                    if (d.code_point < 0x80)
                        fmt::format_to(std::back_inserter(out), "\\x{:02x}",
                                       static_cast<unsigned>(d.code_point));
                    else
                        fmt::format_to(std::back_inserter(out), "\\u{:04x}",
                                       static_cast<unsigned>(d.code_point));
            }
            i += d.length;
        }
        run = i;
    }
    out.append(text.substr(run));
}

}  // namespace

std::string format_record(const Record& record) {
    std::string line;
    line.reserve(44 + record.message.size() + record.trace.size() + 8);
    auto out = std::back_inserter(line);
    fmt::format_to(out, "{} {:<9}{:<12}", time_stamp(record.time), level_name(record.level),
                   record.logger);
    append_log_text(line, record.message);
    line.append("\r\n");
    std::string_view trace = record.trace;
    while (!trace.empty()) {
        auto nl = trace.find('\n');
        std::string_view piece = trace.substr(0, nl);
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        append_log_text(line, piece);
        line.append("\r\n");
        if (nl == std::string_view::npos) break;
        trace.remove_prefix(nl + 1);
    }
    return line;
}

void Logger::set_level(std::optional<Level> level) {
    if (this == &root_logger()) {
        // The root logger's level is the root level itself.
        if (level) set_root_level(*level);
        return;
    }
    level_.store(level ? static_cast<int>(*level) : 0);
}

std::optional<Level> Logger::level() const {
    if (this == &root_logger()) return root_level();
    int own = level_.load(std::memory_order_relaxed);
    if (own == 0) return std::nullopt;
    return static_cast<Level>(own);
}

Level Logger::effective_level() const {
    int own = level_.load(std::memory_order_relaxed);
    if (own != 0) return static_cast<Level>(own);
    return static_cast<Level>(state().root_level.load(std::memory_order_relaxed));
}

void Logger::log(Level level, std::string_view message, std::string_view trace) {
    if (!is_enabled_for(level)) return;
    dispatch(Record{std::time(nullptr), level, name_, message, trace});
}

void Logger::exception(std::string_view message, const std::exception_ptr& failure) {
    if (!is_enabled_for(Level::Error)) return;
    const std::string trace = "Traceback: " + describe(failure);
    log(Level::Error, message, trace);
}

Logger& get_logger(std::string_view name) {
    if (name.empty() || name == "root") return root_logger();
    auto& s = state();
    std::lock_guard lock(s.loggers_mutex);
    auto it = s.loggers.find(name);
    if (it != s.loggers.end()) return *it->second;
    auto logger = std::make_unique<Logger>(std::string(name));
    Logger& ref = *logger;
    s.loggers.emplace(std::string(name), std::move(logger));
    return ref;
}

Logger& root() { return root_logger(); }

Level root_level() { return static_cast<Level>(state().root_level.load()); }

void set_root_level(Level level) { state().root_level.store(static_cast<int>(level)); }

void configure(const Config& conf, std::string_view log_filename) {
    const bool debug = conf.get_debug();
    const std::string path = conf.get_log_path(log_filename);

    SinkList sinks;
    if (debug) sinks.push_back(std::make_shared<StreamSink>(stderr, false));
    // Binary mode: the line ends are written as they stand on every platform. Opened so
    // that administrators can read, copy and rotate the file while the program runs.
    std::FILE* file = platform::open_shared_append(path);
    if (file == nullptr) {
        const int err = errno;
        throw std::runtime_error(
            fmt::format("cannot open log file {}: {}", path, std::strerror(err)));
    }
    sinks.push_back(std::make_shared<StreamSink>(file, true));

    auto& s = state();
    {
        std::lock_guard lock(s.sinks_mutex);
        s.configured = std::move(sinks);
        s.publish();
    }
    set_root_level(debug ? Level::Debug : Level::Info);
}

int add_handler(Handler handler) {
    auto& s = state();
    std::lock_guard lock(s.sinks_mutex);
    const int id = s.next_id++;
    s.extra.emplace_back(id, std::make_shared<FunctionSink>(std::move(handler)));
    s.publish();
    return id;
}

void remove_handler(int id) {
    auto& s = state();
    std::lock_guard lock(s.sinks_mutex);
    std::erase_if(s.extra, [id](const auto& entry) { return entry.first == id; });
    s.publish();
}

void reset() {
    auto& s = state();
    {
        std::lock_guard lock(s.sinks_mutex);
        s.configured.clear();
        s.extra.clear();
        s.publish();
    }
    set_root_level(Level::Info);
    Logger* const root = &root_logger();  // before the lock: its first call takes it too
    std::lock_guard lock(s.loggers_mutex);
    for (auto& [name, logger] : s.loggers)
        if (logger.get() != root) logger->set_level(std::nullopt);
}

std::string describe(const std::exception_ptr& failure) {
    if (!failure) return "unknown failure";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return demangle(typeid(e).name()) + ": " + e.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace courier::logging
