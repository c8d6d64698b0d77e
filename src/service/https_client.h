// A small HTTPS GET client over the program's TLS context. No redirections are
// followed: any status is returned as it is, and the callers treat every status
// but 200 as a failure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/tls.h"

namespace courier::https {

namespace asio = boost::asio;

// Every failure of the client: bad URL, no connection, TLS failure, time limit,
// broken or oversized response. A cancelled operation is not wrapped: it leaves
// as boost::system::system_error with operation_aborted.
class HttpsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;

    // When the proxy did not open the tunnel: its address and why (ProxyError's text).
    std::string proxy;
    std::string proxy_failure;
};

struct Limits {
    // Name resolution, TCP connection and TLS handshake.
    std::chrono::milliseconds connect{std::chrono::seconds(30)};
    // Request plus whole response of a document.
    std::chrono::milliseconds document{std::chrono::seconds(30)};
    std::size_t max_document_bytes = 1024 * 1024;
    // A download: no single read may wait longer than idle, and the whole transfer
    // may not exceed total.
    std::chrono::milliseconds idle{std::chrono::seconds(30)};
    std::chrono::milliseconds total{std::chrono::hours(1)};
    std::uint64_t max_download_bytes = std::uint64_t{1} << 30;
};

// "https://host[:port]/path?query" split up. Throws HttpsError for anything else
// (other schemes, user info, an empty host).
struct Url {
    std::string host;
    std::string port;
    std::string target;

    static Url parse(std::string_view url);
};

struct Document {
    int status = 0;
    // The whole body when the status is 200, empty otherwise.
    std::string body;
};

// GET of a small document, read whole.
asio::awaitable<Document> get_document(tls::Context& context, std::string url, Limits limits = {});

// Receives the body in pieces of at most 1024 bytes.
using BodySink = std::function<void(const char* data, std::size_t size)>;

// GET whose body, when the status is 200, is streamed into sink. Returns the status.
asio::awaitable<int> download(tls::Context& context, std::string url, BodySink sink,
                              Limits limits = {});

}  // namespace courier::https
