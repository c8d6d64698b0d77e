/*
 * Two small loopback servers, each with one thread that handles a connection to its end before
 * taking the next. Both constructors open the listener before starting the thread, so the port is
 * known and clients can queue at once. The threads poll for connections and check ending_ between
 * them; the destructors set it and join before they release what the thread uses. One server runs
 * a fixed line exchange over TLS, the other answers plain HTTP requests with a fixed body and logs
 * them.
 */
#include "tls_protocol_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

namespace courier::test {

namespace {

// Goes on from where the last SSL_write stopped until all bytes are taken; an empty text succeeds
// without a write.
bool write_all(SSL* ssl, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const int n = SSL_write(ssl, text.data() + done, static_cast<int>(text.size() - done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads byte by byte, so nothing after the "\n" is taken from the stream. False means the stream
// ended, a read failed or timed out, or the line passed 4096 bytes; `line` then holds the part
// read so far.
bool read_line(SSL* ssl, std::string& line) {
    line.clear();
    char c = 0;
    while (SSL_read(ssl, &c, 1) == 1) {
        if (c == '\n') return true;
        line.push_back(c);
        if (line.size() > 4096) return false;
    }
    return false;
}

// A listening socket on 127.0.0.1 at a port the system picks; `port` gets it.
int listen_on_loopback(std::uint16_t& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 8) != 0)
        throw std::runtime_error("cannot listen");
    // The port in addr was left at 0 for bind, so the number the system chose has to be read back.
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return listener;
}

}  // namespace

TlsProtocolServer::TlsProtocolServer(Kind kind, const std::filesystem::path& cert,
                                     const std::filesystem::path& key)
    : kind_(kind) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) throw std::runtime_error("SSL_CTX_new");
    ctx_ = ctx;
    // For Tls12Only the minimum and maximum are both TLS 1.2, which leaves a client that insists
    // on 1.3 no common version.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, kind == Kind::Tls12Only ? TLS1_2_VERSION : TLS1_3_VERSION);
    SSL_CTX_set_num_tickets(ctx, 2);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("cannot load the server certificate");

    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
}

TlsProtocolServer::~TlsProtocolServer() {
    // The order matters: the thread uses the listener and the context until it is joined. An idle
    // thread notices the flag within about 200 ms; one serving a client finishes that connection
    // first.
    ending_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsProtocolServer::serve() {
    while (!ending_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        // A client that stays silent for 10 seconds makes the read fail, so it cannot hold the
        // only thread forever.
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            const bool tls13 = SSL_version(ssl) == TLS1_3_VERSION;
            // Each step runs only if the ones before it succeeded, and a failure ends this
            // connection, not the server. The client sees the hello line, sends one line, then
            // gets 200 data lines and its own line back after "echo ".
            bool ok = write_all(ssl, std::string("hello ") + SSL_get_version(ssl) + "\n");
            // TLS 1.3: a KeyUpdate that asks for ours, sent at once (the two session
            // tickets went out at the end of the handshake).
            if (ok && tls13 && kind_ == Kind::PostHandshake)
                ok = SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1 &&
                     SSL_do_handshake(ssl) == 1;
            std::string line;
            // This read also lets OpenSSL process a KeyUpdate the client sends ahead of its line.
            ok = ok && read_line(ssl, line);
            std::string data;
            for (int i = 0; i < 200; ++i) data += "data " + std::to_string(i) + "\n";
            ok = ok && write_all(ssl, data) && write_all(ssl, "echo " + line + "\n");
            if (!ok) {
                std::cerr << "tls protocol server: connection failed: ";
                ERR_print_errors_fp(stderr);
                std::cerr << "\n";
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(fd);
    }
}

IssuerHost::IssuerHost(std::string body, std::filesystem::path request_log)
    : body_(std::move(body)), log_(std::move(request_log)) {
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
}

IssuerHost::~IssuerHost() {
    ending_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
}

// The request path is not looked at: every connection gets the same body with status 200.
void IssuerHost::serve() {
    while (!ending_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string request;
        char buffer[4096];
        // Stops at the blank line that ends the headers, at 64 KiB, or when the client closes or
        // is silent for 5 seconds.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        {
            // Closed at the end of this block, before the reply is sent, so a client that has its
            // answer finds the request already logged. Only the request line is kept, such as "GET
            // /intermediate.der HTTP/1.1".
            std::ofstream log(log_, std::ios::app);
            log << request.substr(0, request.find("\r\n")) << "\n";
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/pkix-cert\r\n"
                                  "Content-Length: " + std::to_string(body_.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body_;
        std::size_t done = 0;
        while (done < reply.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE
            // would end the whole process by default.
            const ssize_t n = ::send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
}

}  // namespace courier::test
