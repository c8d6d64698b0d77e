// Serves the TLS case table on loopback for a client on another platform (the
// Windows build under Wine): tls_case_server DIR
// Generates the certificates and bundles into DIR, starts one TLS server per case
// plus an echoing server, one that cuts a record in half and the protocol servers of
// tls_protocol_servers.h, writes DIR/cases.txt
// (format in tests/support/tls_cases.h) and serves until SIGTERM or SIGINT. The
// manifest is written last, under a temporary name first, so that its presence
// means that every server listens.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "stop_signals.h"
#include "test_certs.h"
#include "tls_cases.h"
#include "tls_protocol_servers.h"
#include "tls_test_server.h"

namespace fs = std::filesystem;
using namespace courier::test;

namespace {

// The certificate of a PEM file in DER, as an issuer URL serves it.
std::string pem_to_der(const fs::path& pem) {
    std::FILE* f = std::fopen(pem.c_str(), "rb");
    if (f == nullptr) throw std::runtime_error("cannot open " + pem.string());
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (cert == nullptr) throw std::runtime_error("no certificate in " + pem.string());
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    X509_free(cert);
    if (n <= 0) throw std::runtime_error("cannot encode " + pem.string());
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tls_case_server DIR\n";
        return 2;
    }
    const StopSignals stop;  // before any thread starts

    const fs::path dir = fs::absolute(argv[1]);
    try {
        const auto cases = make_tls_cases(dir);
        const auto bad = make_bad_bundles(dir);
        const TestCerts certs = make_test_certs(dir / "data-certs");
        fs::copy_file(certs.ca_cert, dir / "data-ca.pem", fs::copy_options::overwrite_existing);

        std::string manifest;
        std::vector<std::unique_ptr<TlsTestServer>> servers;
        for (const auto& c : cases) {
            servers.push_back(std::make_unique<TlsTestServer>(c.server_chain, c.server_key));
            manifest += manifest_case_line(c, servers.back()->port());
        }
        for (const auto& b : bad) {
            manifest += "bundle\t" + b.name + "\t" + b.path.filename().string() + "\n";
        }

        // Echo: every connection gets its bytes back. Cut: every connection gets half
        // a record and the end of the stream.
        TlsTestServer echo(certs.server_cert, certs.server_key);
        TlsTestServer cut(certs.server_cert, certs.server_key);
        manifest += "echo\t" + std::to_string(echo.port()) + "\tlocalhost\tdata-ca.pem\n";
        manifest += "cut\t" + std::to_string(cut.port()) + "\tlocalhost\tdata-ca.pem\n";
        // The protocol cases: session tickets and a KeyUpdate after the handshake, and a
        // server that offers only TLS 1.2.
        TlsProtocolServer post_handshake(TlsProtocolServer::Kind::PostHandshake,
                                         certs.server_cert, certs.server_key);
        TlsProtocolServer tls12_only(TlsProtocolServer::Kind::Tls12Only, certs.server_cert,
                                     certs.server_key);
        manifest += "protocol\tpost-handshake\t" + std::to_string(post_handshake.port()) +
                    "\tlocalhost\tdata-ca.pem\n";
        manifest += "protocol\ttls12-only\t" + std::to_string(tls12_only.port()) +
                    "\tlocalhost\tdata-ca.pem\n";

        // A server that sends only its own certificate, issued by the intermediate CA,
        // with the address where the intermediate may be fetched: the client must not
        // fetch it (issuer-fetch.log stays empty) and must refuse the chain.
        IssuerHost issuer_host(pem_to_der(dir / "intermediate-ca.pem"), dir / "issuer-fetch.log");
        issue_cert(dir / "intermediate-ca.pem", dir / "intermediate-ca.key",
                   CertRequest{"localhost", {"DNS:localhost", "IP:127.0.0.1"}, Validity::valid,
                               false,
                               "http://127.0.0.1:" + std::to_string(issuer_host.port()) +
                                   "/intermediate.der"},
                   dir / "fetchable-issuer.pem", dir / "fetchable-issuer.key");
        TlsTestServer fetchable(dir / "fetchable-issuer.pem", dir / "fetchable-issuer.key");
        manifest += "nofetch\t" + std::to_string(fetchable.port()) + "\tlocalhost\t" +
                    cases.front().bundle.filename().string() + "\tissuer-fetch.log\n";
        std::atomic<bool> ending{false};
        auto serve = [&ending](TlsTestServer& server, bool cutting) {
            std::vector<std::unique_ptr<TlsTestConnection>> held;
            while (!ending) {
                auto conn = server.accept(std::chrono::milliseconds(200));
                if (!conn) continue;
                if (cutting) {
                    conn->cut_inside_record();
                } else {
                    conn->echo();
                }
                held.push_back(std::move(conn));
            }
        };
        std::thread echo_thread(serve, std::ref(echo), false);
        std::thread cut_thread(serve, std::ref(cut), true);

        {
            std::ofstream out(dir / "cases.txt.new", std::ios::binary);
            out << manifest;
        }
        fs::rename(dir / "cases.txt.new", dir / "cases.txt");
        std::cout << "tls_case_server: serving the cases of " << (dir / "cases.txt") << std::endl;

        stop.wait();
        ending = true;
        echo_thread.join();
        cut_thread.join();
    } catch (const std::exception& e) {
        std::cerr << "tls_case_server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
