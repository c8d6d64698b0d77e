// courierctl status: asks the running agent for its status record through the local
// status endpoint, as the monitor does, and prints it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "courierctl_commands.h"
#include "service/config.h"
#include "service/json_text.h"
#include "service/status_server.h"

namespace {

constexpr const char* STATUS_USAGE =
    "usage: courierctl status [--timeout SECONDS] [--ready] [--file PATH]\n"
    "\n"
    "Connects to the agent's local status endpoint (127.0.0.1 and status_port, with\n"
    "status_key from config.ini), asks for a status record and prints it as one JSON\n"
    "object.\n"
    "\n"
    "  --timeout SECONDS  how long to wait for the record (default 5)\n"
    "  --ready            exit 0 only when the agent is connected to its server\n"
    "  --file PATH        read PATH instead of config.ini in the data folder\n"
    "\n"
    "Exit status:\n"
    "  0  record printed (with --ready: the agent is connected)\n"
    "  1  with --ready: record printed, the agent is not connected\n"
    "  2  usage error, or the configuration cannot be read\n"
    "  3  the endpoint cannot be reached (agent not running, or its endpoint not up)\n"
    "  4  key proof failed (status_key differs from the agent's), or another program\n"
    "     answers on the port\n"
    "  5  no record within the timeout\n";

// Unscoped with int as its base, so the values convert directly to the function's return type.
// Scripts depend on the numbers, which are also spelled out in STATUS_USAGE; the two must change
// together.
enum Exit : int {
    EXIT_OK = 0,
    EXIT_NOT_READY = 1,
    EXIT_USAGE = 2,
    EXIT_UNREACHABLE = 3,
    EXIT_AUTH = 4,
    EXIT_NO_RECORD = 5,
};

std::optional<double> parse_seconds(const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // Accepts the text only when strtod used all of it: "2.5" gives 2.5, while "5s" stops at the s
    // and "" converts nothing, so both are refused. The isfinite test is needed because strtod
    // also reads "inf" and "nan". Zero is allowed.
    if (end == text || *end != '\0' || !std::isfinite(value) || value < 0) return std::nullopt;
    return value;
}

int usage_error(std::string_view what, const char* arg) {
    std::fprintf(stderr, "courierctl status: %.*s '%s'\n\n%s", static_cast<int>(what.size()),
                 what.data(), arg, STATUS_USAGE);
    return EXIT_USAGE;
}

}  // namespace

int run_status_command(int argc, char** argv) {
    double timeout_seconds = 5.0;
    bool ready = false;
    std::optional<std::string> file;

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(STATUS_USAGE, stdout);
            return EXIT_OK;
        }
        if (arg == "--ready") {
            ready = true;
        } else if (arg == "--file" || arg == "--timeout") {
            // Tested before the index moves, so the message still names the option whose value is
            // missing.
            if (i + 1 >= argc) return usage_error("missing value for", argv[i]);
            const char* value = argv[++i];
            if (arg == "--file") {
                file = value;
            } else if (auto seconds = parse_seconds(value)) {
                timeout_seconds = *seconds;
            } else {
                return usage_error("not a number of seconds:", value);
            }
        } else if (arg.starts_with("--file=")) {
            file = std::string(arg.substr(7));
        } else if (arg.starts_with("--timeout=")) {
            // The prefix "--timeout=" is 10 characters long. The value is taken from argv and not
            // from the string_view because strtod needs text that ends in a null byte.
            auto seconds = parse_seconds(argv[i] + 10);
            if (!seconds) return usage_error("not a number of seconds:", argv[i] + 10);
            timeout_seconds = *seconds;
        } else {
            return usage_error("unknown argument", argv[i]);
        }
    }

    // Only these two settings outlive the block below; the Config object is gone before the
    // connection is made.
    std::int64_t port = 0;
    std::string key;
    try {
        auto config =
            file ? std::make_unique<courier::Config>(*file) : std::make_unique<courier::Config>();
        port = config->get_status_port();
        key = config->get_status_key();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "courierctl status: %s\n", e.what());
        return EXIT_USAGE;
    }

    // Converts to whole milliseconds, rounding up so that a tiny wait does not become zero: 0.0004
    // s is 0.4 ms and gives 1. The limit of 86400 s, one day or 86,400,000 ms, keeps the product
    // within the range of the integer; converting a value such as 1e300 would be undefined
    // behaviour.
    const auto timeout = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::ceil(std::min(timeout_seconds, 86400.0) * 1000.0)));
    // Declared outside the try block because it is used after the manager and its queue are gone.
    // It stays empty when the wait runs out, which is reported separately from the connection
    // errors.
    std::optional<courier::StatusRecord> record;
    try {
        courier::StatusManager manager("127.0.0.1", port, key);
        // The order matters: the queue is obtained first, setting the event then requests the
        // record, and only after that does get wait for it. Waiting before the event is set would
        // leave the request unsent for the whole timeout.
        auto queue = manager.get_status();
        auto event = manager.get_event();
        event.set();
        record = queue.get(timeout);
    } catch (const courier::StatusConnectionError& e) {
        std::fprintf(stderr, "courierctl status: agent unreachable on 127.0.0.1:%lld: %s\n",
                     static_cast<long long>(port), e.what());
        return EXIT_UNREACHABLE;
    } catch (const courier::StatusAuthError& e) {
        std::fprintf(stderr, "courierctl status: key proof failed (check status_key): %s\n",
                     e.what());
        // Shared with the protocol error below: a peer that does not speak the protocol is taken
        // for another program on the port, which the usage text lists under the same status as a
        // wrong key.
        return EXIT_AUTH;
    } catch (const courier::StatusProtocolError& e) {
        std::fprintf(stderr, "courierctl status: %s\n", e.what());
        return EXIT_AUTH;
    }
    if (!record) {
        std::fprintf(stderr, "courierctl status: no status record within %g seconds\n",
                     timeout_seconds);
        return EXIT_NO_RECORD;
    }

    std::string text = courier::json::dump(*record);
    text.push_back('\n');
    std::fputs(text.c_str(), stdout);
    if (std::fflush(stdout) != 0) return EXIT_USAGE;

    // The record has been printed by now in either case; --ready changes only the exit status.
    if (!ready) return EXIT_OK;
    // Connected means that connected_time is present, is a number and is above zero. A missing
    // member, null or 0 all count as not connected. The type is tested before get<double>, which
    // would throw on a value such as null.
    auto connected = record->find("connected_time");
    const bool is_connected =
        connected != record->end() && connected->is_number() && connected->get<double>() > 0;
    return is_connected ? EXIT_OK : EXIT_NOT_READY;
}
