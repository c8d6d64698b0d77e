// Debian's squid as a real HTTP proxy on 127.0.0.1 for end-to-end tests, through
// scripts/squid-proxy.sh: CONNECT only to the given ports, optionally Basic
// authentication against a password file made here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace courier::test {

class SquidProxy {
public:
    struct Options {
        std::vector<std::uint16_t> allowed_ports;
        // user, password: Basic authentication required.
        std::optional<std::pair<std::string, std::string>> login;
        // Names that squid resolves to 127.0.0.1 from its own hosts file.
        std::vector<std::string> loopback_names;
    };

    // Starts squid in `dir` (created). Throws std::runtime_error when it does not start.
    SquidProxy(const std::filesystem::path& dir, Options options);
    ~SquidProxy();
    SquidProxy(const SquidProxy&) = delete;
    SquidProxy& operator=(const SquidProxy&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The access log so far.
    std::string access_log() const;
    // Lines of the access log holding `text`.
    std::vector<std::string> access_lines(const std::string& text) const;

    static bool installed();

private:
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
};

}  // namespace courier::test
