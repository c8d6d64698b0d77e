/*
 * Decides how other programs are started and builds Windows command lines. The installed starter
 * is shared by the whole process, and is read and replaced under one mutex; with none installed,
 * callers get a wrapper around start_detached_process. Command lines are joined from arguments
 * quoted one by one.
 */
#include "platform/process.h"

#include <mutex>

namespace courier::platform {

namespace {
std::mutex starter_mutex;
ProcessStarter installed_starter;
}  // namespace

ProcessStarter process_starter() {
    std::lock_guard lock(starter_mutex);
    // Handed out as a copy, so the starter runs after the lock is released.
    if (installed_starter) return installed_starter;
    return [](const std::string& program, const std::vector<std::string>& args) {
        start_detached_process(program, args);
    };
}

void set_process_starter(ProcessStarter starter) {
    std::lock_guard lock(starter_mutex);
    installed_starter = std::move(starter);
}

std::string quote_windows_argument(std::string_view arg) {
    // An empty argument needs quotes too, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(arg);
    }
    // Backslashes are literal except before a quote, where each one must be
    // doubled; the same holds for the run before the closing quote.
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Doubles the run and adds one backslash for the quote itself: one backslash before a
            // quote becomes three.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // Without the doubling, an argument ending in a backslash would escape the closing quote.
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string windows_command_line(const std::string& program, const std::vector<std::string>& args) {
    std::string line = quote_windows_argument(program);
    for (const auto& a : args) {
        line.push_back(' ');
        line += quote_windows_argument(a);
    }
    return line;
}

}  // namespace courier::platform
