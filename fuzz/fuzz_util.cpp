/*
 * Implements the scratch folder, certificates and loopback TLS server that the fuzz targets share.
 * The folder and the certificates are function-local statics, so the first caller builds them and
 * later calls reuse them. TlsPeer turns each asynchronous Asio step into a blocking call through
 * run(), which drives a private io_context until the step completes or its time is up. A
 * connection goes through accept(), then reads and writes, then finish(); between connections
 * stream_ is empty and the read and write calls fail at once.
 */
#include "fuzz_util.h"

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "service/logging_config.h"

namespace courier::fuzz {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

struct Scratch {
    Scratch() {
        // Writes to a peer that has gone must fail, not end the process.
        std::signal(SIGPIPE, SIG_IGN);
        // Random digits in the name keep fuzzing processes that run side by side out of each
        // other's folders.
        std::random_device rd;
        path = std::filesystem::temp_directory_path() /
               ("courier-fuzz-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path);
    }
    ~Scratch() {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

}  // namespace

const std::filesystem::path& scratch_dir() {
    static Scratch scratch;
    return scratch.path;
}

const test::TestCerts& certs() {
    // Calling scratch_dir() in the initializer completes the folder first, so the certificates
    // have somewhere to go.
    static const test::TestCerts made = test::make_test_certs(scratch_dir() / "certs");
    return made;
}

void write_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void quiet_debug_logging() {
    // The static initializer runs once, so a target may call this for every input without adding
    // another handler each time.
    static const bool done = [] {
        logging::set_root_level(logging::Level::Debug);
        logging::add_handler([](const logging::Record&, const std::string&) {});
        return true;
    }();
    (void)done;
}

TlsPeer::TlsPeer() : ctx_(asio::ssl::context::tls_server), acceptor_(io_) {
    ctx_.use_certificate_chain_file(certs().server_cert.string());
    ctx_.use_private_key_file(certs().server_key.string(), asio::ssl::context::pem);
    // Port 0 lets the system pick a free port, which is read back below for port().
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
}

// Start receives the completion handler and must begin exactly one operation with it. The handlers
// refer to locals here and in the callers, so run() must not return while the operation is
// pending.
template <typename Start>
bool TlsPeer::run(Start start, std::chrono::milliseconds limit, error_code& ec) {
    bool done = false;
    start([&](error_code e) {
        done = true;
        ec = e;
    });
    // An io_context that ran out of work stays stopped, and without restart() the next run would
    // return immediately.
    io_.restart();
    io_.run_for(limit);
    if (!done) {
        // Time is up: drop the connection so that the pending operation ends.
        if (stream_) {
            error_code ignored;
            stream_->lowest_layer().close(ignored);
        }
        acceptor_.cancel();
        io_.restart();
        // Runs the aborted operation's handler now, while the locals it writes to still exist.
        io_.run();
        return false;
    }
    return !ec;
}

bool TlsPeer::accept(std::chrono::milliseconds limit) {
    stream_.reset();
    // Bytes left over from the previous connection must not be read as part of this one.
    buffer_.clear();
    tcp::socket socket(io_);
    error_code ec;
    if (!run([&](auto done) { acceptor_.async_accept(socket, done); }, limit, ec)) return false;
    // Without this, Nagle holds back our small writes until the client's delayed ACK,
    // some 40 ms per input.
    socket.set_option(tcp::no_delay(true), ec);
    stream_.emplace(std::move(socket), ctx_);
    // The handshake gets the full limit again, so accept() can take up to twice the limit.
    return run([&](auto done) { stream_->async_handshake(asio::ssl::stream_base::server, done); },
               limit, ec);
}

std::optional<std::string> TlsPeer::read_line(std::chrono::milliseconds limit) {
    if (!stream_) return std::nullopt;
    std::size_t n = 0;
    error_code ec;
    if (!run(
            [&](auto done) {
                asio::async_read_until(*stream_, asio::dynamic_buffer(buffer_), '\n',
                                       [&n, done](error_code e, std::size_t got) {
                                           n = got;
                                           done(e);
                                       });
            },
            limit, ec)) {
        return std::nullopt;
    }
    // The count includes the newline, and the read may have fetched more than one line. With
    // "abc\nde" buffered, n is 4: the line is "abc" and "de" stays for the next read.
    std::string line = buffer_.substr(0, n - 1);
    buffer_.erase(0, n);
    return line;
}

bool TlsPeer::read_head(std::chrono::milliseconds limit) {
    if (!stream_) return false;
    std::size_t n = 0;
    error_code ec;
    if (!run(
            [&](auto done) {
                asio::async_read_until(*stream_, asio::dynamic_buffer(buffer_), "\r\n\r\n",
                                       [&n, done](error_code e, std::size_t got) {
                                           n = got;
                                           done(e);
                                       });
            },
            limit, ec)) {
        return false;
    }
    buffer_.erase(0, n);
    return true;
}

bool TlsPeer::write(std::string_view bytes, std::chrono::milliseconds limit) {
    if (!stream_) return false;
    error_code ec;
    return run(
        [&](auto done) {
            // The bytes are not copied; the view only has to outlive this call, since run() leaves
            // nothing pending.
            asio::async_write(*stream_, asio::buffer(bytes.data(), bytes.size()),
                              [done](error_code e, std::size_t) { done(e); });
        },
        limit, ec);
}

void TlsPeer::finish(std::chrono::milliseconds limit) {
    if (!stream_) return;
    error_code ec;
    // The result is ignored because the connection is dropped either way; after a time-out run()
    // has already closed the socket, and the second close is harmless.
    run([&](auto done) { stream_->async_shutdown(done); }, limit, ec);
    error_code ignored;
    stream_->lowest_layer().close(ignored);
    stream_.reset();
}

}  // namespace courier::fuzz
