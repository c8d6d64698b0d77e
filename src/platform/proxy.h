// An outbound HTTP proxy that every TLS connection of a program may go through
// (HTTP CONNECT tunnels): where it is, who logs in, and how a tunnel can fail.
// Light on purpose: the TLS context holds one of these.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace courier::proxy {

// The answer of a proxy to CONNECT is read up to this many bytes.
inline constexpr std::size_t MAX_ANSWER_BYTES = 16 * 1024;

struct Endpoint {
    std::string host;  // name or address, IPv6 without brackets
    std::string port;
    std::string user;      // empty: no authentication is offered
    std::string password;  // secret: never logged, never shown

    // Where the setting came from ("config.ini", "https_proxy", "WinHTTP"), for the log.
    std::string source;

    // "http://host:port", without credentials: the form for log lines and reports.
    std::string display() const;
};

struct Limits {
    // From sending CONNECT to the end of the proxy's answer.
    std::chrono::milliseconds answer{std::chrono::seconds(30)};
    std::size_t answer_bytes = MAX_ANSWER_BYTES;
};

enum class FailureKind {
    unreachable,       // no TCP connection to the proxy (name, refused, timed out)
    auth_required,     // 407 and no user set, or the user and password refused
    auth_unsupported,  // 407 offering only schemes other than Basic
    refused,           // 403 or any other answer but 2xx
    too_long,          // the answer's head exceeds Limits::answer_bytes
    too_slow,          // no whole answer within Limits::answer
    malformed,         // not an HTTP answer, or data after it before TLS began
};

// "unreachable", "auth_required", ...
std::string_view to_string(FailureKind kind);

// A tunnel that could not be opened. what() is one sentence without the proxy's
// address or the destination (log lines put those around it); it never holds the
// password.
class ProxyError : public std::runtime_error {
public:
    ProxyError(FailureKind kind, std::string text, std::string proxy, std::string destination,
               int status = 0, std::string reason = {}, std::vector<std::string> schemes = {})
        : std::runtime_error(std::move(text)),
          kind_(kind),
          proxy_(std::move(proxy)),
          destination_(std::move(destination)),
          status_(status),
          reason_(std::move(reason)),
          schemes_(std::move(schemes)) {}

    FailureKind kind() const { return kind_; }
    const std::string& proxy() const { return proxy_; }              // Endpoint::display()
    const std::string& destination() const { return destination_; }  // "host:port"
    int status() const { return status_; }                           // 0: no answer
    const std::string& reason() const { return reason_; }
    const std::vector<std::string>& schemes() const { return schemes_; }

private:
    FailureKind kind_;
    std::string proxy_;
    std::string destination_;
    int status_;
    std::string reason_;
    std::vector<std::string> schemes_;
};

// Destinations that never go through a proxy: "localhost" (and names below it) and
// loopback addresses (127.0.0.0/8, ::1, their IPv4-mapped form).
bool is_loopback_destination(std::string_view host);

// Reads "http://host:port" (a trailing "/" allowed; "host:port" alone too when
// `scheme_optional`, the form of WinHTTP's setting). User information in the URL
// is taken apart into user and password (percent-decoded) when `allow_userinfo`,
// else refused. Throws std::invalid_argument with a reason.
Endpoint parse_proxy_url(std::string_view url, bool allow_userinfo, bool scheme_optional = false);

// The entry of a WinHTTP proxy list ("host:port", "http=a:80;https=b:8080", entries
// separated by ";" or blanks) that serves HTTPS: the "https=" entry, else the first
// entry without a scheme. Absent when the list has none.
std::optional<std::string> https_entry_of_proxy_list(std::string_view list);

}  // namespace courier::proxy
