// TLS over OpenSSL through Asio's SSL stream.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/tls.h"

namespace courier::tls {

namespace ssl = asio::ssl;
using asio::ip::tcp;

struct Context::Impl {
    ssl::context ctx{ssl::context::tls_client};
};

Context::Context(const std::string& ca_bundle_path, bool verify_peer)
    : impl_(std::make_unique<Impl>()), verify_peer_(verify_peer) {
    // Only the bundle is trusted; the system store is never loaded.
    boost::system::error_code ec;
    impl_->ctx.load_verify_file(ca_bundle_path, ec);
    if (ec) {
        throw std::runtime_error(
            fmt::format("cannot load CA bundle {}: {}", ca_bundle_path, ec.message()));
    }
    if (verify_peer) {
        impl_->ctx.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    } else {
        impl_->ctx.set_verify_mode(ssl::verify_none);
    }
}

Context::~Context() = default;

namespace {

class OpenSslStream final : public Stream {
public:
    OpenSslStream(const asio::any_io_executor& ex, ssl::context& ctx) : stream_(ex, ctx) {}

    executor_type get_executor() override { return stream_.get_executor(); }

    void close() override {
        boost::system::error_code ec;
        stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
        stream_.lowest_layer().close(ec);
    }

    asio::awaitable<void> async_shutdown() override {
        boost::system::error_code ec;
        co_await stream_.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
        close();
    }

    bool is_open() const override { return stream_.lowest_layer().is_open(); }

    std::string remote_endpoint() const override { return remote_; }

    ssl::stream<tcp::socket>& native() { return stream_; }
    void set_remote(std::string remote) { remote_ = std::move(remote); }

protected:
    void do_read_some(asio::mutable_buffer buffer, ReadHandler handler) override {
        stream_.async_read_some(buffer, std::move(handler));
    }
    void do_write_some(asio::const_buffer buffer, WriteHandler handler) override {
        stream_.async_write_some(buffer, std::move(handler));
    }

private:
    ssl::stream<tcp::socket> stream_;
    std::string remote_;
};

bool is_tls_failure(const boost::system::error_code& ec) {
    return ec.category() == asio::error::get_ssl_category() ||
           ec.category() == ssl::error::get_stream_category();
}

}  // namespace

asio::awaitable<std::unique_ptr<Stream>> Stream::connect(Context& context, std::string host,
                                                         std::string port) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(host, port, asio::use_awaitable);

    auto stream = std::make_unique<OpenSslStream>(ex, context.impl().ctx);
    auto& native = stream->native();
    auto connected = co_await asio::async_connect(native.lowest_layer(), endpoints,
                                                  asio::use_awaitable);
    native.lowest_layer().set_option(tcp::no_delay(true));
    stream->set_remote(fmt::format("{}:{}", connected.address().to_string(), connected.port()));

    SSL* ssl_handle = native.native_handle();
    boost::system::error_code addr_ec;
    asio::ip::make_address(host, addr_ec);
    const bool host_is_address = !addr_ec;
    // Server name indication is for DNS names only.
    if (!host_is_address) SSL_set_tlsext_host_name(ssl_handle, host.c_str());
    if (context.verify_peer()) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
        if (host_is_address) {
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            SSL_set1_host(ssl_handle, host.c_str());
        }
    }

    boost::system::error_code ec;
    co_await native.async_handshake(ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        if (is_tls_failure(ec)) {
            std::string text = ec.message();
            const long verify = SSL_get_verify_result(ssl_handle);
            if (verify != X509_V_OK) {
                text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
            }
            throw TlsError(text);
        }
        throw boost::system::system_error(ec);
    }
    co_return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace courier::tls
