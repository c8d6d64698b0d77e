/*
 * Runs a TLS server inside the test process, with one thread for the socket work. Methods called
 * by a test post their work to that thread, and those that wait are woken by its handlers. An
 * accepted socket goes through the handshake into the accepted queue, from which accept hands it
 * to the test; received bytes collect in data until read_line takes them, or go straight back
 * after echo. A connection shares ownership of the server's Impl, so its methods can still be
 * called after the TlsTestServer is gone.
 */
#include "tls_test_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <vector>

namespace courier::test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

struct TlsTestConnection::Impl : std::enable_shared_from_this<TlsTestConnection::Impl> {
    Impl(tcp::socket socket, ssl::context& ctx, std::shared_ptr<TlsTestServer::Impl> owner)
        : stream(std::move(socket), ctx), owner(std::move(owner)) {}

    // Runs fn on the server thread, or here when the server thread has ended.
    template <typename Fn>
    void on_server_thread(Fn fn);

    // Server thread.
    void start_reading() {
        // One read at a time, since reads share chunk. closed_flag takes the mutex, so a caller
        // must not hold it.
        if (reading || closed_flag()) return;
        reading = true;
        stream.async_read_some(asio::buffer(chunk), [self = shared_from_this()](error_code ec,
                                                                               std::size_t n) {
            self->reading = false;
            std::lock_guard lock(self->mutex);
            if (ec) {
                // eof means the peer sent a close-notify; a TCP connection that just ends gives
                // another error, and clean_close stays false.
                if (ec == asio::error::eof) {
                    // A close-notify: the connection ends here too.
                    self->clean_close = true;
                    self->shut();
                }
                self->closed = true;
                self->cv.notify_all();
                return;
            }
            self->received += n;
            if (self->echoing) {
                self->out.emplace_back(self->chunk.data(), n);
                self->start_writing();
            } else {
                self->data.append(self->chunk.data(), n);
            }
            self->cv.notify_all();
            // Pausing stops the next read, not one already started or posted, so a further chunk
            // can arrive after pause_reading.
            if (!self->paused) {
                // Re-arm outside the lock's scope of interest; the lock is not needed by it.
                asio::post(self->stream.get_executor(), [self] { self->start_reading(); });
            }
        });
    }

    void start_writing() {
        // Writes on a TLS stream must not overlap, so further strings wait in out and the handler
        // below starts the next one.
        if (writing) return;
        if (out.empty()) {
            for (auto& w : written_waiters) w->set_value();
            written_waiters.clear();
            return;
        }
        writing = true;
        current = std::move(out.front());
        out.pop_front();
        asio::async_write(stream, asio::buffer(current),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                              self->writing = false;
                              if (ec) {
                                  std::lock_guard lock(self->mutex);
                                  self->closed = true;
                                  self->cv.notify_all();
                                  return;
                              }
                              self->start_writing();
                          });
    }

    bool closed_flag() {
        std::lock_guard lock(mutex);
        return closed;
    }

    // Ends the TCP connection without sending a close-notify. Errors are ignored because the
    // socket may be closed already; pending reads and writes finish with an error.
    void shut() {
        error_code ec;
        stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
        stream.lowest_layer().close(ec);
    }

    ssl::stream<tcp::socket> stream;
    // Keeps the server's event loop alive as long as this stream.
    std::shared_ptr<TlsTestServer::Impl> owner;
    std::array<char, 16384> chunk{};
    bool reading = false;  // server thread only
    bool writing = false;  // server thread only
    std::deque<std::string> out;  // server thread only
    // The write in progress reads these bytes in place, so they must stay unchanged until its
    // handler runs.
    std::string current;
    // wait_written callers, told once `out` has gone to the socket (server thread only).
    std::vector<std::shared_ptr<std::promise<void>>> written_waiters;

    // Guards the fields from data to paused, which the server thread and the test's thread share.
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::string data;
    std::uint64_t received = 0;
    bool closed = false;
    bool clean_close = false;
    bool paused = false;
    bool echoing = false;  // server thread only
};

struct TlsTestServer::Impl : std::enable_shared_from_this<TlsTestServer::Impl> {
    Impl() : ctx(ssl::context::tls_server), acceptor(io), guard(asio::make_work_guard(io)) {}

    void start_accepting() {
        acceptor.async_accept([this](error_code ec, tcp::socket socket) {
            if (ec || stopping) return;  // acceptor closed; a late connection is dropped
            // What a test writes goes out at once rather than waiting for the peer's
            // acknowledgement of the previous segment.
            error_code nodelay_ec;
            socket.set_option(tcp::no_delay(true), nodelay_ec);
            auto conn = std::make_shared<TlsTestConnection::Impl>(std::move(socket), ctx,
                                                                  shared_from_this());
            {
                std::lock_guard lock(mutex);
                // Counted before the handshake, so a client that then refuses the certificate is
                // included.
                ++seen;
                all.push_back(conn);
            }
            conn->stream.async_handshake(ssl::stream_base::server, [this, conn](error_code ec) {
                std::lock_guard lock(mutex);
                if (ec) {
                    ++failures;
                } else if (stopping) {
                    // Finished after the server began to close: nobody will take it, and
                    // kept in `accepted` it would keep the server alive through `owner`.
                    conn->shut();
                } else {
                    accepted.push_back(conn);
                    // Takes the connection's mutex while the server's is held. Code holding a
                    // connection's mutex must therefore not take the server's, or the two could
                    // deadlock.
                    conn->start_reading();
                }
                cv.notify_all();
            });
            // The next accept does not wait for this handshake, so a stalled client does not hold
            // up others.
            start_accepting();
        });
    }

    asio::io_context io;
    ssl::context ctx;
    tcp::acceptor acceptor;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::shared_ptr<TlsTestConnection::Impl>> accepted;
    std::vector<std::weak_ptr<TlsTestConnection::Impl>> all;
    int seen = 0;
    int failures = 0;
    // Keeps io.run from returning while nothing is pending; the destructor resets it.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::atomic<bool> ended{false};
    bool stopping = false;  // server thread only
};

template <typename Fn>
void TlsTestConnection::Impl::on_server_thread(Fn fn) {
    // Once the thread is joined nobody runs posted work, and the fields reserved for it are free
    // to use, so fn runs here. Before that the call returns without waiting for fn, and posted
    // calls run in order.
    if (owner->ended) {
        fn();
    } else {
        asio::post(stream.get_executor(), std::move(fn));
    }
}

TlsTestServer::TlsTestServer(const std::filesystem::path& cert, const std::filesystem::path& key,
                             const std::string& address)
    : impl_(std::make_shared<Impl>()) {
    impl_->ctx.use_certificate_chain_file(cert.string());
    impl_->ctx.use_private_key_file(key.string(), ssl::context::pem);
    tcp::endpoint endpoint(asio::ip::make_address(address), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    // The first accept is pending before the thread starts. Handlers use a plain pointer to Impl,
    // valid because the destructor joins the thread before it lets go of impl_.
    impl_->start_accepting();
    thread_ = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TlsTestServer::~TlsTestServer() {
    // Close everything and let the loop run out of work, so that no handler (and no
    // connection it holds) is left behind.
    asio::post(impl_->io, [impl = impl_.get()] {
        error_code ec;
        impl->stopping = true;
        impl->acceptor.close(ec);
        std::lock_guard lock(impl->mutex);
        // Closing the sockets makes pending reads, writes and handshakes finish with an error,
        // which releases the connections their handlers hold.
        for (auto& weak : impl->all) {
            if (auto c = weak.lock()) c->shut();
        }
        // These connections own the server through owner while the server owns them; without the
        // clear neither would be freed.
        impl->accepted.clear();
        impl->guard.reset();
    });
    thread_.join();
    // Set after the join, since it allows callers to do the server thread's work themselves.
    impl_->ended = true;
}

std::unique_ptr<TlsTestConnection> TlsTestServer::accept(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->accepted.empty(); })) {
        return nullptr;
    }
    auto conn = impl_->accepted.front();
    impl_->accepted.pop_front();
    return std::make_unique<TlsTestConnection>(std::move(conn));
}

int TlsTestServer::connections_seen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

int TlsTestServer::handshake_failures() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->failures;
}

TlsTestConnection::~TlsTestConnection() { close(); }

std::optional<std::string> TlsTestConnection::read_line(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    std::size_t pos = std::string::npos;
    impl_->cv.wait_for(lock, timeout, [&] {
        // A complete line wins over a closed connection, so lines received before the end can
        // still be read. With "ab\ncd" in data the call gives ab and leaves cd, which is not
        // returned until its newline comes.
        pos = impl_->data.find('\n');
        return pos != std::string::npos || impl_->closed;
    });
    if (pos == std::string::npos) return std::nullopt;
    std::string line = impl_->data.substr(0, pos);
    impl_->data.erase(0, pos + 1);
    return line;
}

bool TlsTestConnection::wait_closed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    // A peer's close is noticed by a read or write, so with reading paused this can time out
    // although the peer has gone.
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->closed; });
}

void TlsTestConnection::write(std::string bytes) {
    if (impl_->owner->ended) return;
    impl_->on_server_thread([impl = impl_, bytes = std::move(bytes)]() mutable {
        impl->out.push_back(std::move(bytes));
        impl->start_writing();
    });
}

bool TlsTestConnection::wait_written(std::chrono::milliseconds timeout) {
    // Shared, because after a timeout the server thread may still set the value when this function
    // has returned.
    auto written = std::make_shared<std::promise<void>>();
    auto future = written->get_future();
    impl_->on_server_thread([impl = impl_, written] {
        // Both are checked because the last string leaves out as soon as its write starts. Written
        // means handed to the socket, not received by the peer.
        if (!impl->writing && impl->out.empty()) {
            written->set_value();
        } else {
            impl->written_waiters.push_back(written);
        }
    });
    return future.wait_for(timeout) == std::future_status::ready;
}

void TlsTestConnection::pause_reading() {
    std::lock_guard lock(impl_->mutex);
    impl_->paused = true;
}

void TlsTestConnection::resume_reading() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->paused = false;
    }
    if (impl_->owner->ended) return;
    impl_->on_server_thread([impl = impl_] { impl->start_reading(); });
}

// Does not wait for queued writes: call wait_written first if the peer must get them.
void TlsTestConnection::close() {
    impl_->on_server_thread([impl = impl_] {
        impl->shut();
        std::lock_guard lock(impl->mutex);
        impl->closed = true;
        impl->cv.notify_all();
    });
}

void TlsTestConnection::echo() {
    impl_->on_server_thread([impl = impl_] {
        std::string held;
        {
            // Bytes that came before echo go back first. The swap and the switch happen in one
            // handler, so no read can finish between them and leave bytes in data.
            std::lock_guard lock(impl->mutex);
            held.swap(impl->data);
        }
        impl->echoing = true;
        if (!held.empty()) impl->out.push_back(std::move(held));
        impl->start_writing();
        impl->start_reading();
    });
}

void TlsTestConnection::cut_inside_record() {
    impl_->on_server_thread([impl = impl_] {
        // Application data, TLS 1.2 framing, 16384 bytes announced, 100 sent.
        std::string partial = std::string("\x17\x03\x03\x40\x00", 5) + std::string(100, '\x5a');
        error_code ec;
        // Goes to the TCP socket beneath the TLS layer, and blocks, so that the bytes are handed
        // over before the shutdown. The peer is left waiting for the other 16384 - 100 = 16284
        // bytes.
        asio::write(impl->stream.next_layer(), asio::buffer(partial), ec);
        impl->shut();
        std::lock_guard lock(impl->mutex);
        impl->closed = true;
        impl->cv.notify_all();
    });
}

bool TlsTestConnection::closed_cleanly() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->clean_close;
}

std::uint64_t TlsTestConnection::bytes_received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::uint16_t unused_local_port() {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor closes on return, so nothing listens
    // there, but the port is not reserved and another program may take it.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

}  // namespace courier::test
