#include "config_app/service_manager.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace courier {

namespace {

constexpr auto FETCH_POLL = std::chrono::milliseconds(500);

// Service names are ASCII in practice; other characters compare as they are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// The position of a text is the numeric start type exchanged with the platform, so the order must
// stay: "automatic" is 2 and "manual" is 3.
constexpr std::array<std::string_view, 5> STARTUP_TYPES{"boot", "system", "automatic", "manual",
                                                        "disabled"};

}  // namespace

std::optional<std::string> service_state_text(platform::ServiceState state) {
    switch (state) {
        case platform::ServiceState::Stopped:
            return "STOPPED";
        case platform::ServiceState::StartPending:
            return "STARTING";
        case platform::ServiceState::StopPending:
            return "STOPPING";
        case platform::ServiceState::Running:
            return "RUNNING";
        default:
            return std::nullopt;
    }
}

WService::WService(std::string service, const platform::ServiceControlFactory& factory)
    : userv(std::move(service)) {
    scmhandle = factory();
    // getname reads the manager's list, so scmhandle has to be set first. open_service then gets
    // the service name found there, even when the caller gave the display name.
    auto names = getname();
    if (!names) throw std::runtime_error("service " + userv + " not found");
    sserv = std::move(names->first);
    lserv = std::move(names->second);
    handle = scmhandle->open_service(sserv);
}

std::optional<std::pair<std::string, std::string>> WService::getname() {
    for (auto& entry : scmhandle->list_services()) {
        if (equals_ignoring_case(entry.service_name, userv) ||
            equals_ignoring_case(entry.display_name, userv))
            return std::pair{std::move(entry.service_name), std::move(entry.display_name)};
    }
    std::cout << "Error: The " << userv << " service doesn't seem to exist." << std::endl;
    return std::nullopt;
}

void WService::start() { handle->start(); }

void WService::stop() { handle->stop(); }

void WService::pause() { handle->pause(); }

void WService::resume() { handle->resume(); }

std::optional<std::string> WService::status() { return service_state_text(handle->query_state()); }

std::optional<std::int64_t> WService::process_id() { return handle->query_process_id(); }

void WService::end_process() { handle->end_process(); }

std::optional<std::string> WService::fetchstatus(std::string fstatus,
                                                 std::optional<double> timeout) {
    for (auto& c : fstatus) c = ascii_upper(c);
    // Any other text could never match, and without a timeout the loop below would not end.
    if (fstatus != "STOPPED" && fstatus != "STOPPING" && fstatus != "RUNNING" &&
        fstatus != "STARTING")
        return std::nullopt;

    // Two polls per second of the timeout.
    std::optional<long long> remaining;
    if (timeout) {
        // Bounds the value before the cast, as converting a NaN or a double beyond the range of
        // long long is undefined. The fraction is dropped before doubling: 2.7 gives 2 seconds and
        // 4 polls.
        double seconds = std::isnan(*timeout) ? 0.0 : std::clamp(*timeout, -1.0, 1e15);
        remaining = static_cast<long long>(seconds) * 2;
    }
    for (;;) {
        if (status() == fstatus) return std::nullopt;
        std::this_thread::sleep_for(FETCH_POLL);
        if (remaining) {
            // Checked after the sleep: a timeout of 1 gives 2, so the state is read twice, with
            // half a second after each read. A zero or negative timeout still reads it once.
            if (*remaining <= 1) return "TIMEDOUT";
            --*remaining;
        }
    }
}

void WService::restart() {
    stop();
    fetchstatus("STOPPED");
    start();
}

std::optional<std::string> WService::infostartup() {
    auto type = handle->query_start_type();
    // A number past the end of the table, such as 5, has no text.
    if (!type || *type >= STARTUP_TYPES.size()) return std::nullopt;
    return std::string(STARTUP_TYPES[*type]);
}

void WService::setstartup(std::string startuptype) {
    for (auto& c : startuptype) c = ascii_lower(c);
    for (std::size_t i = 0; i < STARTUP_TYPES.size(); ++i) {
        if (STARTUP_TYPES[i] == startuptype) {
            handle->change_start_type(static_cast<std::uint32_t>(i), lserv);
            return;
        }
    }
    throw std::invalid_argument("unknown startup type \"" + startuptype + "\"");
}

}  // namespace courier
