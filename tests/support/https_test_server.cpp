/*
 * Serves canned HTTPS replies on a loopback port, so that tests can meet slow, stalled, chopped or
 * held answers. One background thread runs the io_context; the accept loop starts a coroutine for
 * each connection, which handshakes, reads one request head, looks up its target and writes the
 * reply. Test threads share the reply table and the request log with that thread, both behind one
 * mutex. The destructor stops the loop before joining the thread, so replies still waiting are
 * abandoned, not finished.
 */
#include "https_test_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <mutex>

namespace courier::test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

struct HttpsTestServer::Impl {
    // Declared first, so that it outlives the acceptor, which is built on it.
    asio::io_context io;
    ssl::context ctx{ssl::context::tls_server};
    tcp::acceptor acceptor{io};

    mutable std::mutex mutex;
    // Shared so that a large body is not copied for every request.
    std::map<std::string, std::shared_ptr<const HttpsReply>> replies;
    std::vector<std::string> requests;

    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            // Runs as a separate coroutine, so a delayed or stalled connection does not hold up
            // the next accept.
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        try {
            ssl::stream<tcp::socket> stream(std::move(socket), ctx);
            co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
            std::string head;
            co_await asio::async_read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n",
                                            asio::use_awaitable);
            // "GET /path HTTP/1.1"
            const auto first = head.find(' ');
            // For "GET /version HTTP/1.1" first is 3 and second is 12, so the target is the 8
            // characters "/version". A query string stays part of the target and must be in the
            // table key too.
            const auto second = head.find(' ', first + 1);
            const std::string target = head.substr(first + 1, second - first - 1);
            // Holding a shared pointer keeps this reply alive after the lock is released, even if
            // set_reply() replaces the entry during the waits below.
            std::shared_ptr<const HttpsReply> found;
            {
                std::lock_guard lock(mutex);
                // Logged before any delay or hold, so a test can see that the request arrived
                // while its answer is still held back.
                requests.push_back(target);
                if (auto it = replies.find(target); it != replies.end()) found = it->second;
            }
            if (!found) found = std::make_shared<const HttpsReply>(HttpsReply{404, "not found"});
            const HttpsReply& reply = *found;
            asio::steady_timer timer(io);
            if (reply.delay.count() > 0) {
                timer.expires_after(reply.delay);
                co_await timer.async_wait(asio::use_awaitable);
            }
            if (reply.hold.valid()) {
                // A blocking wait on the future would stop the only loop thread and with it every
                // other connection, so the future is polled with a zero timeout between 1 ms timer
                // waits.
                while (reply.hold.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                    timer.expires_after(std::chrono::milliseconds(1));
                    co_await timer.async_wait(asio::use_awaitable);
                }
            }
            const std::string length =
                reply.close_delimited ? ""
                                      : fmt::format("Content-Length: {}\r\n", reply.body.size());
            std::string out = fmt::format(
                "HTTP/1.1 {} Test\r\n{}Content-Type: "
                "application/octet-stream\r\nConnection: close\r\n\r\n",
                reply.status, length);
            if (reply.stall) {
                // The header still announces the full size: a 10-byte body gives Content-Length 10
                // but only 5 bytes are sent, which leaves the client waiting.
                out += reply.body.substr(0, reply.body.size() / 2);
                co_await asio::async_write(stream, asio::buffer(out), asio::use_awaitable);
                timer.expires_after(std::chrono::hours(1));
                co_await timer.async_wait(asio::use_awaitable);
            }
            if (reply.write_piece == 0) {
                out += reply.body;
                co_await asio::async_write(stream, asio::buffer(out), asio::use_awaitable);
            } else {
                co_await asio::async_write(stream, asio::buffer(out), asio::use_awaitable);
                for (std::size_t at = 0; at < reply.body.size(); at += reply.write_piece) {
                    // The last piece may be shorter: a 10-byte body with write_piece 4 goes out as
                    // 4, 4 and 2 bytes.
                    const std::size_t n = std::min(reply.write_piece, reply.body.size() - at);
                    co_await asio::async_write(stream, asio::buffer(reply.body.data() + at, n),
                                               asio::use_awaitable);
                }
            }
            boost::system::error_code ec;
            // The close-notify tells a client reading a close-delimited body that it is complete
            // and not cut off. An error here is dropped, since the reply has already been written.
            co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
        } catch (const std::exception&) {
            // The client went away or failed the handshake; nothing to report.
        }
    }
};

HttpsTestServer::HttpsTestServer(const std::filesystem::path& cert,
                                 const std::filesystem::path& key)
    : impl_(std::make_shared<Impl>()) {
    impl_->ctx.use_certificate_chain_file(cert.string());
    impl_->ctx.use_private_key_file(key.string(), ssl::context::pem);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // Port 0 let the system choose a free port, so the real number is known only after the bind.
    port_ = impl_->acceptor.local_endpoint().port();
    // The accept loop must be queued before the thread starts, because run() returns at once when
    // the context has no work.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    thread_ = std::thread([impl = impl_] { impl->io.run(); });
}

HttpsTestServer::~HttpsTestServer() {
    impl_->io.stop();
    thread_.join();
}

std::string HttpsTestServer::url(std::string_view path) const {
    return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

void HttpsTestServer::set_reply(const std::string& path, HttpsReply reply) {
    std::lock_guard lock(impl_->mutex);
    // Swaps in a new object instead of changing the old one, which a connection may still be
    // sending.
    impl_->replies[path] = std::make_shared<const HttpsReply>(std::move(reply));
}

std::vector<std::string> HttpsTestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

int HttpsTestServer::count(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<int>(std::count(impl_->requests.begin(), impl_->requests.end(), path));
}

}  // namespace courier::test
