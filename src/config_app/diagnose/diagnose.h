// Checks of an installation end to end, for `courierctl diagnose` and the support
// bundle: configuration, files, the agent server, the data sources, the version host,
// the services and the running agent. Each check has its own time limit and the
// independent ones run at once, so a run ends by its deadline whatever the network
// and the databases do.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

namespace courier::diagnose {

enum class Outcome { pass, warn, fail, skip };

// "PASS", "WARN", "FAIL", "SKIP".
std::string_view to_string(Outcome outcome);

struct Result {
    std::string id;     // stable name, e.g. "server.tls", "data_source.3"
    std::string title;  // what was checked, in the user's words
    Outcome outcome = Outcome::skip;
    std::string problem;  // what is wrong (WARN, FAIL, SKIP)
    std::string advice;   // what to do about it
    std::string note;     // what was found (PASS)
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
};

// A result that is not a pass: what is wrong and what to do about it.
inline Result problem_result(Outcome outcome, std::string what, std::string advice) {
    Result r;
    r.outcome = outcome;
    r.problem = std::move(what);
    r.advice = std::move(advice);
    return r;
}

struct Options {
    // config.ini to read; empty: the one in the data folder.
    std::optional<std::string> config_file;
    // The installation folder: ca-bundle.crt, agent/ and monitor/ below it.
    std::string install_dir;
    // The data folder (config.ini, logs).
    std::string data_folder;

    // Time limits. The run ends by `deadline` whatever a check does; the steps have
    // their own, shorter limits so that a slow step is reported by name.
    std::chrono::milliseconds deadline{std::chrono::seconds(25)};
    std::chrono::milliseconds network_step{std::chrono::seconds(8)};
    std::chrono::milliseconds record_wait{std::chrono::seconds(5)};
    // How long past the deadline a late check is waited for before it is left behind.
    std::chrono::milliseconds grace{std::chrono::seconds(3)};
    // Certificates that end within this time are reported.
    std::chrono::hours expiry_warning{24 * 30};
};

struct Report {
    std::vector<Result> results;
    // A check was still running past the deadline and its grace; its thread was left
    // behind, so the process should end without waiting for it.
    bool abandoned_work = false;

    // 1 when a check failed, else 0.
    int exit_code() const;
    // One line per check, then a summary line.
    std::string text() const;
    // The same as one JSON document.
    nlohmann::ordered_json json() const;
};

// Runs every check. Never throws for what it finds; the report says it.
Report run(const Options& options);

}  // namespace courier::diagnose
