// Two TLS servers written straight on OpenSSL for the Windows client's protocol cases:
//   - post-handshake: TLS 1.2 or 1.3 as the client offers; under TLS 1.3 it sends two
//     session tickets after the handshake and, after its first line, a KeyUpdate that
//     asks the client to update its keys too;
//   - TLS 1.2 only.
// Each connection: the server writes "hello <version>\n", sends its post-handshake
// messages (post-handshake server), reads one line from the client, then writes 200
// lines "data N\n" and the client's line with "echo " in front, and closes with a
// close-notify.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace courier::test {

class TlsProtocolServer {
  public:
    enum class Kind { PostHandshake, Tls12Only };
    TlsProtocolServer(Kind kind, const std::filesystem::path& cert,
                      const std::filesystem::path& key);
    ~TlsProtocolServer();
    TlsProtocolServer(const TlsProtocolServer&) = delete;
    TlsProtocolServer& operator=(const TlsProtocolServer&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    void serve();

    Kind kind_;
    void* ctx_ = nullptr;  // SSL_CTX
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> ending_{false};
    std::thread thread_;
};

// A plain HTTP host on 127.0.0.1 that answers every request with one file's bytes and
// appends the request line to a log file: where a certificate says its issuer may be
// fetched, to see whether a client fetches it.
class IssuerHost {
  public:
    IssuerHost(std::string body, std::filesystem::path request_log);
    ~IssuerHost();
    IssuerHost(const IssuerHost&) = delete;
    IssuerHost& operator=(const IssuerHost&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    void serve();

    std::string body_;
    std::filesystem::path log_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> ending_{false};
    std::thread thread_;
};

}  // namespace courier::test
