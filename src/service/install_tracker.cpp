#include "service/install_tracker.h"

#include <algorithm>
#include <fstream>

namespace courier {

void InstallTracker::started(const std::string& app, const std::string& log_path,
                             Clock::time_point at) {
    std::lock_guard lock(_mutex);
    std::erase_if(_installs, [&](const Install& i) { return i.app == app; });
    _installs.push_back({app, log_path, at});
}

std::optional<InstallTracker::Hold> InstallTracker::hold(std::string_view app,
                                                         std::chrono::milliseconds limit,
                                                         std::optional<Ended>* ended,
                                                         Clock::time_point now) {
    std::lock_guard lock(_mutex);
    const auto it = std::find_if(_installs.begin(), _installs.end(),
                                 [&](const Install& i) { return i.app == app; });
    if (it == _installs.end()) return std::nullopt;
    const bool timed_out = now - it->started >= limit;
    if (timed_out || log_shows_end(it->log_path)) {
        if (ended) *ended = Ended{it->log_path, timed_out && !log_shows_end(it->log_path)};
        _installs.erase(it);
        return std::nullopt;
    }
    return Hold{it->log_path, std::chrono::duration_cast<std::chrono::seconds>(now - it->started)};
}

bool InstallTracker::log_shows_end(const std::string& log_path) {
    // The setup's last line is "Log closed."; only the file's tail is read.
    constexpr std::streamoff tail = 4096;
    std::ifstream in(log_path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size <= 0) return false;
    in.seekg(std::max<std::streamoff>(0, size - tail));
    std::string text(static_cast<std::size_t>(std::min(size, tail)), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    constexpr std::string_view closing = "Log closed.";
    return text.size() >= closing.size() &&
           std::string_view(text).substr(text.size() - closing.size()) == closing;
}

}  // namespace courier
