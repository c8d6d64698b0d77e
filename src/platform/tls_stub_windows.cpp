// TEMPORARY stand-in until the Schannel implementation of tls.h lands: the Windows
// programs link and start (the CA bundle is checked as the real context would), but
// every connection attempt fails with a TLS error. Delete this file when
// tls_windows.cpp arrives.
#include <boost/asio/awaitable.hpp>
#include <fstream>
#include <iterator>

#include "platform/tls.h"

namespace courier::tls {

struct Context::Impl {};

Context::Context(const std::string& ca_bundle_path, bool verify_peer)
    : impl_(std::make_unique<Impl>()), verify_peer_(verify_peer) {
    std::ifstream in(ca_bundle_path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof())
        throw std::runtime_error("cannot load CA bundle " + ca_bundle_path);
    if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        throw std::runtime_error("cannot load CA bundle " + ca_bundle_path + ": no certificate");
}

Context::~Context() = default;

asio::awaitable<std::unique_ptr<Stream>> Stream::connect(Context&, std::string, std::string) {
    throw TlsError(Failure{FailureKind::handshake, "TLS is not built into this program yet", {}, {}});
    co_return nullptr;
}

}  // namespace courier::tls
