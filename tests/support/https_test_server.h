// An HTTPS server on 127.0.0.1 for tests, answering GET requests from a table of
// paths. It runs its own event loop on its own thread; every call is thread-safe.
//   HttpsTestServer server(certs.server_cert, certs.server_key);
//   server.set_reply("/version", {200, R"({"agent": ...})"});
//   fetch(server.url("/version"));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace courier::test {

struct HttpsReply {
    int status = 200;
    std::string body;
    // Waits this long before answering.
    std::chrono::milliseconds delay{0};
    // Sends the header and half of the body, then holds the connection open.
    bool stall = false;
    // When set, the body goes out in writes of this many bytes, so that the TLS
    // records fall at odd places instead of the library's full 16 KiB records.
    std::size_t write_piece = 0;
    // No Content-Length: the body ends where the server closes the TLS stream
    // (close-notify, then it waits for the client's).
    bool close_delimited = false;
    // When set, the answer (after `delay`) waits until this is ready: a reply the test
    // holds and releases.
    std::shared_future<void> hold{};
};

class HttpsTestServer {
public:
    HttpsTestServer(const std::filesystem::path& cert, const std::filesystem::path& key);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:PORT" followed by path.
    std::string url(std::string_view path = "") const;

    // Paths without a reply get 404.
    void set_reply(const std::string& path, HttpsReply reply);
    // Request targets in the order they arrived.
    std::vector<std::string> requests() const;
    int count(std::string_view path) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace courier::test
