// Shared pieces of the fuzz targets: a scratch folder for the process, the tests'
// throw-away certificates, and a loopback TLS peer that plays a scripted server
// with time limits on every step (so that no input can hang a target).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "test_certs.h"

namespace courier::fuzz {

// A folder created on first use and removed when the process exits.
const std::filesystem::path& scratch_dir();
// Certificates made once per process in scratch_dir()/certs.
const test::TestCerts& certs();

void write_text(const std::filesystem::path& path, std::string_view text);

// Logging on, at debug level, into a handler that drops the lines: formatting of
// received text is part of what is fuzzed, printing it is not.
void quiet_debug_logging();

// One-connection-at-a-time TLS server on 127.0.0.1 with the test server certificate.
// Every step gives up after its time limit; failures return false / nullopt.
class TlsPeer {
public:
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    TlsPeer();
    std::uint16_t port() const { return port_; }

    // Accepts the next connection and runs the TLS handshake.
    bool accept(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The next line without "\n"; nullopt on close, error or time-out.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Reads until an empty line ("\r\n\r\n"): an HTTP request head.
    bool read_head(std::chrono::milliseconds limit = std::chrono::seconds(5));
    bool write(std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Sends the TLS close-notify, waits (within the limit) for the peer to close too,
    // then drops the connection.
    void finish(std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    template <typename Start>
    bool run(Start start, std::chrono::milliseconds limit, boost::system::error_code& ec);

    boost::asio::io_context io_;
    boost::asio::ssl::context ctx_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::optional<Stream> stream_;
    std::string buffer_;
    std::uint16_t port_ = 0;
};

}  // namespace courier::fuzz
