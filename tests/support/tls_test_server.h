// A TLS line server on 127.0.0.1 for tests, driven step by step from the test thread:
//   TlsTestServer server(certs.server_cert, certs.server_key);
//   auto conn = server.accept();            // next connection whose handshake succeeded
//   auto line = conn->read_line();          // "[[1, \"pw\"]]"
//   conn->write_line("[1, true]");
// The server runs its own event loop on its own thread; every call here is thread-safe and
// waits at most the given time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace courier::test {

class TlsTestConnection {
public:
    struct Impl;
    explicit TlsTestConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    ~TlsTestConnection();

    // The next line without its "\n" (a "\r" before it is kept); nullopt when the peer
    // closed the connection or the time ran out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True once the peer has closed (or the connection failed) within the time.
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Writes the bytes as they are.
    void write(std::string bytes);
    void write_line(std::string_view text) { write(std::string(text) + "\n"); }
    // True once everything written so far has been handed to the socket.
    bool wait_written(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Stops taking bytes from the socket (so that the peer's writes back up) / resumes.
    void pause_reading();
    void resume_reading();
    // Closes the TCP connection at once, without a TLS close-notify.
    void close();
    // From now on writes back every byte received (nothing is kept for read_line).
    void echo();
    // Writes the start of a TLS record (a header announcing 16 KiB, then a few bytes)
    // straight to the socket and closes it: the peer is cut in the middle of a record.
    void cut_inside_record();
    // True once the peer ended the stream with a TLS close-notify.
    bool closed_cleanly() const;
    // Bytes received so far, line ends included.
    std::uint64_t bytes_received() const;

private:
    std::shared_ptr<Impl> impl_;
};

class TlsTestServer {
public:
    // `cert` may hold intermediate certificates after the server's own; `address`
    // is where to listen ("::1" for IPv6 loopback).
    TlsTestServer(const std::filesystem::path& cert, const std::filesystem::path& key,
                  const std::string& address = "127.0.0.1");
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    std::uint16_t port() const { return port_; }

    // The next connection whose TLS handshake succeeded, or nullptr after the timeout.
    std::unique_ptr<TlsTestConnection> accept(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // TCP connections accepted so far, and how many of them failed the TLS handshake.
    int connections_seen() const;
    int handshake_failures() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
std::uint16_t unused_local_port();

}  // namespace courier::test
