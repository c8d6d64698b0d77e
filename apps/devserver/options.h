// Command line of courier-devserver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace courier::devserver {

struct Options {
    std::string cert_file;
    std::string key_file;
    std::string listen_host = "127.0.0.1";
    std::uint16_t listen_port = 9852;
    std::string port_file;

    // Authorized (id, password) pairs; empty means "authorize everything".
    std::vector<std::pair<std::string, std::string>> sources;
    std::vector<std::string> refused_ids;

    std::int64_t first_greeting = 0;
    std::int64_t greeting_offset = 0;
    // The resume rules; each switch off brings back a naive server for fault injection.
    bool greet_contiguous = true;     // off: --greet-highest
    bool detect_restarts = false;     // on: --detect-restarts (off: --single-process)
    // Send a request again, under a new query id, when it was abandoned by the agent or
    // ended with loss.
    bool resend_abandoned = false;
    // With resend_abandoned: a request written on a link that dropped and without any
    // reply this many seconds after the drop may have been lost unread; sent again.
    std::uint64_t unanswered_after = 10;
    bool final_ends_request = false;  // on: --final-ends-request
    bool answer_probes = true;

    std::string requests_file;  // empty: the script comes from stdin
    bool keep_running = false;

    std::uint64_t drop_after = 0;  // 0: off
    std::optional<std::pair<std::uint64_t, std::uint64_t>> drop_random;
    std::optional<std::uint64_t> seed;
    std::optional<std::uint64_t> max_drops;
    // Once: after N replies on a link, read K more as if the link had lost them, then drop.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> ignore_replies;
    std::uint64_t drop_in_resend = 0;  // once: drop a link after this many resent replies

    bool quiet = false;
    bool show_secrets = false;  // print the handshake line with its passwords
    bool count_only = false;
    std::uint64_t exit_after_final = 0;  // 0: off
};

// What parse_options decided: run with the options, or exit at once with a
// status after printing `message` (help text to stdout, errors to stderr).
struct ParseResult {
    Options options;
    bool exit_now = false;
    int exit_status = 0;
    std::string message;
};

ParseResult parse_options(int argc, char** argv);

std::string usage_text();

}  // namespace courier::devserver
