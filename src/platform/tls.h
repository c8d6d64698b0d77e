// The one seam between the product and its TLS implementation. The client-side
// context and the stream type are all that the server connection and the HTTPS
// client see, so the Windows build can put the platform's TLS behind the same
// two classes.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/proxy.h"

namespace courier::tls {

namespace asio = boost::asio;

// Why a TLS connection could not be set up, in terms a user can act on. The log
// line keeps the platform's own wording (Failure::detail); tools that explain a
// failure (courierctl diagnose) use the kind and the names.
enum class FailureKind {
    connection,     // the transport failed during the handshake (reset, closed)
    handshake,      // protocol failure: no common version or cipher, bad record, alert
    not_trusted,    // the chain does not end in a certificate of the CA bundle
    name_mismatch,  // the certificate is not issued for the name or address connected to
    expired,        // a certificate of the chain is past its end date
    not_yet_valid,  // a certificate of the chain is before its start date
};

struct Failure {
    FailureKind kind = FailureKind::handshake;
    std::string detail;              // the platform's text, as logged
    std::string issuer;              // not_trusted: issuer of the last certificate sent
    std::vector<std::string> names;  // name_mismatch: the DNS names and addresses it holds
};

// "connection", "handshake", "not_trusted", "name_mismatch", "expired", "not_yet_valid".
std::string_view to_string(FailureKind kind);

// A failure of the TLS layer itself (handshake, certificate or host-name check),
// as opposed to a socket failure before it, which is a boost::system::system_error.
// what() is the failure's detail text.
class TlsError : public std::runtime_error {
public:
    explicit TlsError(Failure failure)
        : std::runtime_error(failure.detail), failure_(std::move(failure)) {}
    explicit TlsError(const std::string& detail)
        : TlsError(Failure{FailureKind::handshake, detail, {}, {}}) {}

    const Failure& failure() const { return failure_; }

private:
    Failure failure_;
};

// Client-side TLS configuration: trusts only the given CA bundle; verifies the
// peer certificate and host name unless verification is off.
class Context {
public:
    // Throws std::runtime_error when the bundle is missing, unreadable or not PEM
    // (also with verification off: the bundle is always loaded).
    Context(const std::string& ca_bundle_path, bool verify_peer);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    bool verify_peer() const { return verify_peer_; }

    // The outbound proxy that every connection made with this context goes through
    // (loopback destinations excepted); none: direct connections.
    void set_proxy(std::optional<proxy::Endpoint> endpoint, proxy::Limits limits = {}) {
        proxy_ = std::move(endpoint);
        proxy_limits_ = limits;
    }
    const std::optional<proxy::Endpoint>& proxy() const { return proxy_; }
    const proxy::Limits& proxy_limits() const { return proxy_limits_; }

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
    bool verify_peer_;
    std::optional<proxy::Endpoint> proxy_;
    proxy::Limits proxy_limits_;
};

using ReadHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using WriteHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

// A connected TLS stream. Models Asio's AsyncReadStream/AsyncWriteStream (one
// buffer per operation), so Asio and Beast algorithms work on it directly.
class Stream {
public:
    using executor_type = asio::any_io_executor;

    virtual ~Stream() = default;
    virtual executor_type get_executor() = 0;

    // Resolves host, connects over TCP (through the context's proxy when it has one)
    // and runs the TLS handshake with the host as server name and, when verification
    // is on, as the name the certificate must match (DNS name or IP address). Throws
    // TlsError for TLS-layer failures, proxy::ProxyError for a tunnel the proxy did
    // not open, and boost::system::system_error for everything else.
    static asio::awaitable<std::unique_ptr<Stream>> connect(Context& context, std::string host,
                                                            std::string port);

    template <typename MutableBufferSequence, typename Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        asio::mutable_buffer b = first_buffer(buffers);
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, b](auto handler) { do_read_some(b, ReadHandler(std::move(handler))); }, token);
    }

    template <typename ConstBufferSequence, typename Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        asio::const_buffer b = first_buffer(buffers);
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, b](auto handler) { do_write_some(b, WriteHandler(std::move(handler))); }, token);
    }

    // Closes the connection at once (no TLS close-notify exchange); pending
    // operations end with operation_aborted.
    virtual void close() = 0;
    // Sends the TLS close-notify, then closes.
    virtual asio::awaitable<void> async_shutdown() = 0;
    virtual bool is_open() const = 0;
    // "address:port" of the peer as the connection reports it.
    virtual std::string remote_endpoint() const = 0;

protected:
    virtual void do_read_some(asio::mutable_buffer buffer, ReadHandler handler) = 0;
    virtual void do_write_some(asio::const_buffer buffer, WriteHandler handler) = 0;

private:
    template <typename Buffers>
    static auto first_buffer(const Buffers& buffers) {
        auto it = asio::buffer_sequence_begin(buffers);
        auto end = asio::buffer_sequence_end(buffers);
        for (; it != end; ++it) {
            if (asio::buffer_size(*it) != 0) return *it;
        }
        using B = std::decay_t<decltype(*asio::buffer_sequence_begin(buffers))>;
        return B{};
    }
};

}  // namespace courier::tls
