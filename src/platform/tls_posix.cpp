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

#include "platform/proxy_tunnel.h"
#include "platform/tls.h"
#include "platform/tls_names.h"

namespace courier::tls {

namespace ssl = asio::ssl;
using asio::ip::tcp;

struct Context::Impl {
    // Shared by the streams that connect makes from the same Context, so settings for a single
    // connection go on its SSL handle instead.
    ssl::context ctx{ssl::context::tls_client};
};

Context::Context(const std::string& ca_bundle_path, bool verify_peer)
    : impl_(std::make_unique<Impl>()), verify_peer_(verify_peer) {
    // Only the bundle is trusted; the system store is never loaded.
    boost::system::error_code ec;
    // Taking the error code instead of letting Asio throw lets the message name the bundle. The
    // load comes before the choice of verify mode and does not depend on it.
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

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
Context::~Context() = default;

namespace {

class OpenSslStream final : public Stream {
public:
    OpenSslStream(const asio::any_io_executor& ex, ssl::context& ctx) : stream_(ex, ctx) {}

    executor_type get_executor() override { return stream_.get_executor(); }

    void close() override {
        // The error is dropped on purpose: the peer may have gone already, and the socket must be
        // closed whether or not the shutdown succeeds.
        boost::system::error_code ec;
        stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
        stream_.lowest_layer().close(ec);
    }

    asio::awaitable<void> async_shutdown() override {
        boost::system::error_code ec;
        // The error goes to ec instead of being thrown, so a peer that drops the connection
        // without answering the close-notify cannot keep close() from running.
        co_await stream_.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
        close();
    }

    bool is_open() const override { return stream_.lowest_layer().is_open(); }

    std::string remote_endpoint() const override { return remote_; }

    ssl::stream<tcp::socket>& native() { return stream_; }
    // Kept as text from the time of connecting, so remote_endpoint() still answers after the
    // socket is closed.
    void set_remote(std::string remote) { remote_ = std::move(remote); }

    // What the first failed check of the server's chain saw.
    struct VerifyNote {
        // X509_V_OK also means that nothing has been recorded yet; the verify callback writes the
        // note only while it holds that value.
        int error = X509_V_OK;
        std::string issuer;               // issuer of the last certificate the server sent
        CertificateNames names;           // of the server's certificate
    };
    // The verify callback keeps a pointer to this member, so it must live as long as the SSL
    // handle. Being part of the heap-allocated stream, it keeps its address when the owning
    // pointer is moved.
    VerifyNote note;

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

// Gives the first common name as UTF-8, or the whole distinguished name in RFC 2253 form when
// there is no common name or it cannot be converted. A null name gives an empty string.
std::string common_name_or_dn(const X509_NAME* name) {
    if (name == nullptr) return {};
    const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at >= 0) {
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
        unsigned char* utf8 = nullptr;
        // OpenSSL allocates the buffer, which has to be released with OPENSSL_free once copied. A
        // negative count is a failed conversion and falls through to the distinguished name.
        const int n = ASN1_STRING_to_UTF8(&utf8, data);
        if (n >= 0) {
            std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
            OPENSSL_free(utf8);
            return out;
        }
    }
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return {};
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    // The pointer refers to memory inside the BIO, so the text is copied before BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n > 0 ? n : 0));
    BIO_free(bio);
    return out;
}

CertificateNames names_of(X509* cert) {
    CertificateNames names;
    if (cert == nullptr) return names;
    auto* alt = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    // A certificate without the extension leaves alt null; the loop then does not run, and
    // GENERAL_NAMES_free accepts null.
    for (int i = 0; alt != nullptr && i < sk_GENERAL_NAME_num(alt); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(alt, i);
        if (g->type == GEN_DNS) {
            const ASN1_IA5STRING* dns = g->d.dNSName;
            // The stored length is used rather than a search for a terminator, so a null byte
            // inside the name is kept and does not shorten it.
            names.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                   static_cast<std::size_t>(ASN1_STRING_length(dns)));
        } else if (g->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* ip = g->d.iPAddress;
            const unsigned char* b = ASN1_STRING_get0_data(ip);
            // The address is stored as raw bytes in network order: 4 for IPv4, 16 for IPv6. An
            // entry of another length is left out.
            if (ASN1_STRING_length(ip) == 4) {
                asio::ip::address_v4::bytes_type bytes;
                std::copy(b, b + 4, bytes.begin());
                names.addresses.push_back(asio::ip::address_v4(bytes).to_string());
            } else if (ASN1_STRING_length(ip) == 16) {
                asio::ip::address_v6::bytes_type bytes;
                std::copy(b, b + 16, bytes.begin());
                names.addresses.push_back(asio::ip::address_v6(bytes).to_string());
            }
        }
    }
    GENERAL_NAMES_free(alt);
    const X509_NAME* subject = X509_get_subject_name(cert);
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    // The check on the index matters because common_name_or_dn would otherwise fall back to the
    // distinguished name, which is not a host name.
    if (at >= 0) names.common_name = common_name_or_dn(subject);
    return names;
}

// The reason of a failed handshake, from the first verification error seen.
Failure classify(const OpenSslStream::VerifyNote& note, const boost::system::error_code& ec,
                 std::string text) {
    Failure f;
    f.detail = std::move(text);
    // The kind comes from the note, not from the text. With verification off no callback is
    // installed, so the error stays X509_V_OK and only the first case can apply.
    switch (note.error) {
        case X509_V_OK:
            // No certificate check failed. A truncated stream means the peer closed the connection
            // in mid-handshake; other errors count as protocol failures.
            f.kind = ec == ssl::error::stream_truncated ? FailureKind::connection
                                                        : FailureKind::handshake;
            break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            f.kind = FailureKind::expired;
            break;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            f.kind = FailureKind::not_yet_valid;
            break;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            f.kind = FailureKind::name_mismatch;
            f.names = listed_names(note.names);
            break;
        // Verification errors not named above, such as a self-signed certificate or an unknown
        // issuer, are all reported as not trusted, with the issuer to look for.
        default:
            f.kind = FailureKind::not_trusted;
            f.issuer = note.issuer;
            break;
    }
    return f;
}

// Separates errors of OpenSSL and of Asio's SSL stream from socket errors such as a reset; connect
// throws TlsError for the former and system_error for the latter.
bool is_tls_failure(const boost::system::error_code& ec) {
    return ec.category() == asio::error::get_ssl_category() ||
           ec.category() == ssl::error::get_stream_category();
}

}  // namespace

asio::awaitable<std::unique_ptr<Stream>> Stream::connect(Context& context, std::string host,
                                                         std::string port) {
    auto ex = co_await asio::this_coro::executor;
    auto transport =
        co_await proxy::open_transport(context.proxy(), context.proxy_limits(), host, port);

    auto stream = std::make_unique<OpenSslStream>(ex, context.impl().ctx);
    auto& native = stream->native();
    // The stream was built with an unopened socket; the connected one, direct or tunnelled, takes
    // its place before the handshake uses it.
    native.lowest_layer() = std::move(transport.socket);
    stream->set_remote(std::move(transport.remote));

    SSL* ssl_handle = native.native_handle();
    boost::system::error_code addr_ec;
    // Parsing decides the kind of host: "example.com" sets addr_ec and is treated as a DNS name,
    // while "::1" parses and is treated as an address.
    const asio::ip::address address = asio::ip::make_address(host, addr_ec);
    const bool host_is_address = !addr_ec;
    // A failure to set the name or address to check must end the attempt: going on
    // would connect without the check.
    auto require = [](int ok, const char* what) {
        // These OpenSSL setters return 1 on success.
        if (ok != 1) throw TlsError(Failure{FailureKind::handshake, what, {}, {}});
    };
    // Server name indication is for DNS names only.
    if (!host_is_address) {
        require(static_cast<int>(SSL_set_tlsext_host_name(ssl_handle, host.c_str())),
                "cannot set the TLS server name");
    }
    // The name or address has to be set before the handshake, since OpenSSL compares it while
    // verifying the chain.
    if (context.verify_peer()) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
        if (host_is_address) {
            // The address without an IPv6 zone ("fe80::1%eth0"), which certificates
            // do not carry.
            const std::string plain = address.is_v6()
                                          ? asio::ip::address_v6(address.to_v6().to_bytes()).to_string()
                                          : address.to_string();
            // Rebuilding the IPv6 address from its 16 bytes drops the scope, so "fe80::1%eth0" is
            // passed as "fe80::1".
            require(X509_VERIFY_PARAM_set1_ip_asc(param, plain.c_str()),
                    "cannot set the address to verify");
        } else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            require(SSL_set1_host(ssl_handle, host.c_str()), "cannot set the host name to verify");
        }
        auto* note = &stream->note;
        native.set_verify_callback([note](bool preverified, ssl::verify_context& vc) {
            // A passed check goes on unchanged. After a first failure the note is left alone, so
            // the reported reason stays the original one.
            if (preverified || note->error != X509_V_OK) return preverified;
            X509_STORE_CTX* ctx = vc.native_handle();
            note->error = X509_STORE_CTX_get_error(ctx);
            X509* leaf = X509_STORE_CTX_get0_cert(ctx);
            note->names = names_of(leaf);
            // These are the certificates the server sent. With a leaf and one intermediate, the
            // last is the intermediate, and its issuer is the certificate the bundle would need to
            // hold. If none are listed, the leaf's issuer is used.
            STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
            X509* last = (sent != nullptr && sk_X509_num(sent) > 0)
                             ? sk_X509_value(sent, sk_X509_num(sent) - 1)
                             : leaf;
            if (last != nullptr) note->issuer = common_name_or_dn(X509_get_issuer_name(last));
            // Returning false ends the verification and so fails the handshake; returning true
            // would accept the certificate despite the error.
            return false;
        });
    }

    boost::system::error_code ec;
    co_await native.async_handshake(ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        if (is_tls_failure(ec)) {
            std::string text = ec.message();
            // Adds OpenSSL's own reason in brackets, as the handshake error alone says little more
            // than that verification failed.
            const long verify = SSL_get_verify_result(ssl_handle);
            if (verify != X509_V_OK) {
                text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
            }
            // The Failure holds its own copies of the note's strings, so it outlives the stream,
            // which is destroyed as the exception leaves.
            throw TlsError(classify(stream->note, ec, std::move(text)));
        }
        throw boost::system::system_error(ec);
    }
    // Ownership passes to the caller as the base type, whose virtual destructor lets it delete the
    // OpenSslStream.
    co_return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace courier::tls
