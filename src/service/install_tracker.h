// The installers this program has started for the other program, so that its watchdog
// does not start the other program's service while that service's installer has it
// stopped on purpose.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace courier {

class InstallTracker {
public:
    using Clock = std::chrono::steady_clock;

    // The longest an install holds the watchdog back when its log never shows its end.
    static constexpr std::chrono::minutes default_limit{10};

    // An installer of `app` was started now, writing its log to `log_path`. A later
    // start for the same application replaces the earlier one.
    void started(const std::string& app, const std::string& log_path,
                 Clock::time_point at = Clock::now());

    struct Hold {
        std::string log_path;
        std::chrono::seconds running;  // since the installer was started
    };
    // While an install of `app` runs (started less than `limit` ago and its log does not
    // show the end yet): its log and how long it has run. Once it has ended or the limit
    // has passed, it is forgotten and `ended` tells how (for the log).
    struct Ended {
        std::string log_path;
        bool timed_out = false;
    };
    std::optional<Hold> hold(std::string_view app, std::chrono::milliseconds limit,
                             std::optional<Ended>* ended = nullptr,
                             Clock::time_point now = Clock::now());

    // True when the setup's log has been closed: its last line says so.
    static bool log_shows_end(const std::string& log_path);

private:
    struct Install {
        std::string app;
        std::string log_path;
        Clock::time_point started;
    };
    std::mutex _mutex;
    std::vector<Install> _installs;
};

}  // namespace courier
