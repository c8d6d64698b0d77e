#include "service/status_server.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <list>
#include <system_error>

#include "platform/listen_socket.h"
#include "platform/thread_name.h"
#include "service/agent_facade.h"
#include "service/config.h"
#include "service/json_text.h"
#include "service/logging_config.h"

namespace courier {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// The endpoint's own diagnostics: standard error only, at the root level, so that
// nothing about its connections (a wrong key among them) reaches the log file.
void diag(logging::Level level, std::string_view message) {
    if (static_cast<int>(level) < static_cast<int>(logging::root_level())) return;
    logging::Record record{std::time(nullptr), level, "endpoint", message, {}};
    const std::string line = logging::format_record(record);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// ---- Key proof ----

constexpr std::size_t NONCE_BYTES = 32;
constexpr std::size_t HEX_LEN = 64;

std::string to_hex(const unsigned char* data, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0f];
    }
    return out;
}

std::string new_nonce() {
    std::array<unsigned char, NONCE_BYTES> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("no random bytes for the key proof");
    return to_hex(bytes.data(), bytes.size());
}

// HEX(HMAC-SHA256(key, prefix + nonce)).
std::string proof(std::string_view key, std::string_view prefix, std::string_view nonce) {
    const std::string text = std::string(prefix) + std::string(nonce);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac,
             &mac_len) == nullptr)
        throw std::runtime_error("HMAC-SHA256 failed");
    return to_hex(mac, mac_len);
}

// Constant time over the expected length; a length mismatch is no secret.
bool same_proof(const std::string& expected, const std::string& given) {
    return expected.size() == given.size() &&
           CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

bool is_nonce(const std::string& text) {
    return text.size() == HEX_LEN && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A string member of a parsed object, or empty when absent or not a string.
std::optional<std::string> string_member(const StatusRecord& obj, const char* name) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<StatusRecord> parse_line(const std::string& line) {
    try {
        return StatusRecord::parse(line);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::string one_member(std::string_view name, std::string_view text) {
    json::Writer w;
    w.begin_object().key(name).value(text).end_object();
    return std::move(w).str();
}

std::string ok_reply() { return R"({"ok": true})"; }

std::string ok_result(bool result) {
    json::Writer w;
    w.begin_object().key("ok").value(true).key("result").value(result).end_object();
    return std::move(w).str();
}

std::string error_reply(std::string_view text) {
    json::Writer w;
    w.begin_object().key("ok").value(false).key("error").value(text).end_object();
    return std::move(w).str();
}

}  // namespace

namespace detail {

enum class ReadStatus { line, closed, too_long, timed_out };

// One connection with its own I/O context, read line by line with optional time
// limits. Used by one thread at a time; shutdown_from_outside() is the exception.
class Channel {
  public:
    Channel() : socket_(ctx_) {}

    asio::io_context& context() { return ctx_; }
    tcp::socket& socket() { return socket_; }

    // Throws StatusConnectionError when the connection cannot be made in time.
    void connect(const tcp::endpoint& peer, milliseconds limit) {
        boost::system::error_code result;
        bool done = run([&](auto handler) { socket_.async_connect(peer, handler); }, limit, result);
        if (!done) throw StatusConnectionError("no connection to the status endpoint in time");
        if (result)
            throw StatusConnectionError("cannot connect to the status endpoint: " +
                                        result.message());
    }

    // The next line without its "\n".
    ReadStatus read_line(std::string& line, std::optional<milliseconds> limit) {
        const bool limited = limit.has_value();
        const auto deadline = Clock::now() + limit.value_or(milliseconds(0));
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                if (nl + 1 > StatusManager::MAX_LINE) return ReadStatus::too_long;
                line.assign(buffer_, 0, nl);
                buffer_.erase(0, nl + 1);
                return ReadStatus::line;
            }
            if (buffer_.size() >= StatusManager::MAX_LINE) return ReadStatus::too_long;
            if (!socket_.is_open()) return ReadStatus::closed;

            std::array<char, 8192> chunk;
            std::size_t got = 0;
            boost::system::error_code result;
            std::optional<milliseconds> left;
            if (limited) {
                left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
                if (left->count() < 0) left = milliseconds(0);
            }
            bool done = run(
                [&](auto handler) {
                    socket_.async_read_some(
                        asio::buffer(chunk),
                        [&got, handler](boost::system::error_code ec, std::size_t n) {
                            got = n;
                            handler(ec);
                        });
                },
                left, result);
            if (!done) return ReadStatus::timed_out;
            if (result) return ReadStatus::closed;
            buffer_.append(chunk.data(), got);
        }
    }

    // False when the line could not be written in time or the connection broke.
    bool write_line(std::string text, milliseconds limit) {
        text.push_back('\n');
        boost::system::error_code result;
        bool done = run(
            [&](auto handler) {
                asio::async_write(
                    socket_, asio::buffer(text),
                    [handler](boost::system::error_code ec, std::size_t) { handler(ec); });
            },
            limit, result);
        return done && !result;
    }

    void close() {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    // From another thread: makes the owner's current or next I/O on this channel end.
    void shutdown_from_outside() {
        asio::post(ctx_, [this] { close(); });
    }

    // Runs the context until the operation completes or the limit passes; on a timeout
    // the operation is cancelled and the connection is no longer usable.
    template <typename Start>
    bool run(Start start, std::optional<milliseconds> limit, boost::system::error_code& result) {
        bool done = false;
        start([&](boost::system::error_code ec) {
            done = true;
            result = ec;
        });
        ctx_.restart();
        if (limit)
            ctx_.run_for(*limit);
        else
            ctx_.run();
        if (!done) {
            close();
            ctx_.restart();
            ctx_.run();
            return false;
        }
        return true;
    }

    // Watches for the peer closing while this side waits on a shared object.
    void watch_peer() {
        watching_ = true;
        peer_event_ = false;
        socket_.async_wait(tcp::socket::wait_read, [this](boost::system::error_code ec) {
            watching_ = false;
            if (!ec) peer_event_ = true;
        });
    }
    // True when the peer closed or the connection broke since watch_peer().
    bool peer_gone() {
        ctx_.restart();
        ctx_.poll();
        if (!socket_.is_open()) return true;
        if (!peer_event_) return false;
        peer_event_ = false;
        boost::system::error_code ec;
        const std::size_t ready = socket_.available(ec);
        if (ec) return true;
        if (ready == 0) {
            // Readable with nothing to read: the end of the stream, or an error.
            char c;
            std::size_t n = socket_.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
            return ec || n == 0;
        }
        // Bytes the peer sent ahead are kept for the next read_line, and the watch goes
        // on, so that a close after them is still seen. Past a line's worth the watch
        // stops: the buffer stays bounded and the wait simply runs its course.
        if (buffer_.size() + ready > 2 * StatusManager::MAX_LINE) return false;
        const std::size_t old_size = buffer_.size();
        buffer_.resize(old_size + ready);
        const std::size_t n = socket_.receive(asio::buffer(buffer_.data() + old_size, ready), 0, ec);
        buffer_.resize(old_size + (ec ? 0 : n));
        if (ec || n == 0) return true;
        watch_peer();
        return false;
    }
    void stop_watching() {
        if (watching_) {
            boost::system::error_code ignored;
            socket_.cancel(ignored);
        }
        ctx_.restart();
        ctx_.run();
    }

  private:
    asio::io_context ctx_;
    tcp::socket socket_;
    std::string buffer_;
    bool watching_ = false;
    bool peer_event_ = false;
};

}  // namespace detail

using detail::Channel;
using detail::ReadStatus;

// ---------------------------------------------------------------------------
// Shared objects

void StatusEvent::set() {
    {
        std::lock_guard lock(mutex_);
        flag_ = true;
    }
    cv_.notify_all();
}

void StatusEvent::clear() {
    std::lock_guard lock(mutex_);
    flag_ = false;
}

bool StatusEvent::is_set() const {
    std::lock_guard lock(mutex_);
    return flag_;
}

bool StatusEvent::wait(std::optional<milliseconds> timeout) const {
    std::unique_lock lock(mutex_);
    if (!timeout) {
        cv_.wait(lock, [this] { return flag_; });
        return true;
    }
    return cv_.wait_for(lock, *timeout, [this] { return flag_; });
}

void StatusQueue::put(StatusRecord record) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(record));
    }
    cv_.notify_one();
}

std::optional<StatusRecord> StatusQueue::take(milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [this] { return !items_.empty(); })) return std::nullopt;
    StatusRecord record = std::move(items_.front());
    items_.pop_front();
    return record;
}

std::size_t StatusQueue::qsize() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

// ---------------------------------------------------------------------------
// Server side

struct StatusManager::Server {
    asio::io_context ctx;
    tcp::acceptor acceptor{ctx};
    asio::steady_timer retry{ctx};
    bool listening = false;

    struct Conn {
        Channel channel;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::mutex mutex;  // guards serving, stopping and conns
    std::condition_variable cv;
    bool serving = false;
    std::atomic<bool> stopping{false};
    std::list<std::unique_ptr<Conn>> conns;
};

namespace {

// Longest single wait on a shared object before the serving thread looks whether
// its client went away or the endpoint stops.
constexpr milliseconds WAIT_SLICE{200};

enum class WaitEnd { done, timed_out, abandoned };

// Calls attempt(slice) until it succeeds, the time runs out, the endpoint stops or
// the client goes away.
WaitEnd wait_sliced(Channel& channel, const std::atomic<bool>& stopping,
                    std::optional<milliseconds> timeout,
                    const std::function<bool(milliseconds)>& attempt) {
    const bool limited = timeout.has_value();
    const auto deadline = Clock::now() + timeout.value_or(milliseconds(0));
    channel.watch_peer();
    WaitEnd end = WaitEnd::timed_out;
    for (;;) {
        milliseconds slice = WAIT_SLICE;
        if (limited) {
            auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            slice = std::clamp(left, milliseconds(0), WAIT_SLICE);
        }
        if (attempt(slice)) {
            end = WaitEnd::done;
            break;
        }
        if (stopping.load() || channel.peer_gone()) {
            end = WaitEnd::abandoned;
            break;
        }
        if (limited && Clock::now() >= deadline) break;
    }
    channel.stop_watching();
    return end;
}

// A timeout in seconds from a request: absent, or a finite number >= 0.
std::optional<milliseconds> read_timeout(const StatusRecord& request, bool& bad) {
    bad = false;
    auto it = request.find("timeout");
    if (it == request.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) {
        bad = true;
        return std::nullopt;
    }
    const double seconds = it->get<double>();
    if (!std::isfinite(seconds) || seconds < 0) {
        bad = true;
        return std::nullopt;
    }
    // A year is as good as for ever and keeps the clock arithmetic in range.
    const double capped = std::min(seconds, 365.0 * 24 * 3600);
    return milliseconds(static_cast<std::int64_t>(std::ceil(capped * 1000.0)));
}

}  // namespace

namespace {

// What one request asks for, answered on the serving thread of its connection. An
// empty answer means the client went away (or the endpoint stops) during a wait.
std::optional<std::string> answer(StatusManager& manager, Channel& channel,
                                  const std::atomic<bool>& stopping, const StatusRecord& request) {
    if (!request.is_object()) return error_reply("a request is a JSON object");
    auto op = string_member(request, "op");
    if (!op) return error_reply("missing \"op\"");
    if (*op == "ping") return ok_reply();

    auto name = string_member(request, "object");
    if (!name) return error_reply("missing \"object\"");
    StatusEvent* event = nullptr;
    StatusQueue* queue = nullptr;
    if (*name == StatusManager::STATUS_EVENT)
        event = &manager.status_event();
    else if (*name == StatusManager::MONITOR_STATUS_EVENT)
        event = &manager.monitor_status_event();
    else if (*name == StatusManager::STATUS_QUEUE)
        queue = &manager.status_queue();
    else if (*name == StatusManager::MONITOR_STATUS_QUEUE)
        queue = &manager.monitor_status_queue();
    else
        return error_reply("unknown object " + *name);

    bool bad_timeout = false;
    const auto timeout = read_timeout(request, bad_timeout);
    if (bad_timeout) return error_reply("\"timeout\" must be a number of seconds >= 0");

    if (event) {
        if (*op == "set") {
            event->set();
            return ok_reply();
        }
        if (*op == "clear") {
            event->clear();
            return ok_reply();
        }
        if (*op == "is_set") return ok_result(event->is_set());
        if (*op == "wait") {
            auto end = wait_sliced(channel, stopping, timeout,
                                   [event](milliseconds slice) { return event->wait(slice); });
            if (end == WaitEnd::abandoned) return std::nullopt;
            return ok_result(end == WaitEnd::done);
        }
        return error_reply("unknown operation " + *op + " on event " + *name);
    }

    if (*op == "put") {
        auto it = request.find("item");
        if (it == request.end() || !it->is_object())
            return error_reply("\"item\" must be a JSON object");
        queue->put(*it);
        return ok_reply();
    }
    if (*op == "qsize") {
        json::Writer w;
        w.begin_object().key("ok").value(true).key("result").value(queue->qsize()).end_object();
        return std::move(w).str();
    }
    if (*op == "get") {
        if (!timeout) return error_reply("\"get\" needs a \"timeout\"");
        std::optional<StatusRecord> record;
        auto end = wait_sliced(channel, stopping, timeout, [&](milliseconds slice) {
            record = queue->take(slice);
            return record.has_value();
        });
        if (end == WaitEnd::abandoned) return std::nullopt;
        json::Writer w;
        w.begin_object().key("ok").value(true);
        if (record)
            w.key("item").value(*record);
        else
            w.key("empty").value(true);
        w.end_object();
        return std::move(w).str();
    }
    return error_reply("unknown operation " + *op + " on queue " + *name);
}

// The endpoint's half of the key proof; false closes the connection.
bool prove_to_client(Channel& channel, const std::string& key, milliseconds limit) {
    const std::string nonce = new_nonce();
    if (!channel.write_line(one_member("challenge", nonce), limit)) return false;
    std::string line;
    if (channel.read_line(line, limit) != ReadStatus::line) {
        diag(logging::Level::Debug, "client left during the key proof");
        return false;
    }
    auto message = parse_line(line);
    auto response = message ? string_member(*message, "response") : std::nullopt;
    auto challenge = message ? string_member(*message, "challenge") : std::nullopt;
    if (!response || !challenge) {
        diag(logging::Level::Info, "refused a client that does not follow the key proof");
        return false;
    }
    if (!same_proof(proof(key, "client:", nonce), *response)) {
        diag(logging::Level::Info, "refused a client without the right key");
        return false;
    }
    if (!is_nonce(*challenge)) {
        diag(logging::Level::Info, "refused a client with a malformed challenge");
        return false;
    }
    return channel.write_line(one_member("response", proof(key, "endpoint:", *challenge)), limit);
}

void serve_connection(StatusManager& manager, Channel& channel, const std::string& key,
                      milliseconds handshake, const std::atomic<bool>& stopping) {
    if (!prove_to_client(channel, key, handshake)) return;
    std::string line;
    while (!stopping.load()) {
        auto status = channel.read_line(line, std::nullopt);
        if (status == ReadStatus::too_long) {
            diag(logging::Level::Info, "closed a connection: line too long");
            return;
        }
        if (status != ReadStatus::line) return;
        auto request = parse_line(line);
        if (!request) {
            diag(logging::Level::Info, "closed a connection: a line that is not JSON");
            return;
        }
        std::optional<std::string> reply;
        try {
            reply = answer(manager, channel, stopping, *request);
        } catch (const std::exception& e) {
            reply = error_reply(e.what());
        }
        if (!reply) return;
        if (reply->size() + 1 > StatusManager::MAX_LINE)
            reply = error_reply("the answer would exceed the longest line");
        // A client that does not read its answers is not waited for long.
        if (!channel.write_line(std::move(*reply), milliseconds(30000))) return;
    }
}

}  // namespace

namespace {

using Server = StatusManager::Server;

void erase_conn(Server& server, Server::Conn* conn) {
    server.conns.remove_if([conn](const auto& c) { return c.get() == conn; });
}

// Keeps one accept pending; each accepted connection gets a thread of its own.
void accept_next(StatusManager& manager, Server& server, const std::string& key,
                 milliseconds handshake) {
    auto owned = std::make_unique<Server::Conn>();
    Server::Conn* conn = owned.get();
    {
        std::lock_guard lock(server.mutex);
        server.conns.push_back(std::move(owned));
    }
    server.acceptor.async_accept(conn->channel.socket(), [&manager, &server, &key, handshake,
                                                          conn](boost::system::error_code ec) {
        if (ec) {
            {
                std::lock_guard lock(server.mutex);
                erase_conn(server, conn);
            }
            if (ec == asio::error::operation_aborted || server.stopping.load()) return;
            // Out of descriptors and the like: try again shortly.
            diag(logging::Level::Warning, "accept failed: " + ec.message());
            server.retry.expires_after(milliseconds(100));
            server.retry.async_wait(
                [&manager, &server, &key, handshake](boost::system::error_code e) {
                    if (!e) accept_next(manager, server, key, handshake);
                });
            return;
        }
        {
            std::lock_guard lock(server.mutex);
            // Finished connections are joined here, so that they don't pile up.
            for (auto it = server.conns.begin(); it != server.conns.end();) {
                if ((*it)->done.load()) {
                    (*it)->thread.join();
                    it = server.conns.erase(it);
                } else {
                    ++it;
                }
            }
            if (server.stopping.load()) {
                erase_conn(server, conn);
                return;
            }
            try {
                conn->thread = std::thread([&manager, &server, &key, handshake, conn] {
                    platform::set_current_thread_name("status_client");
                    try {
                        serve_connection(manager, conn->channel, key, handshake, server.stopping);
                    } catch (const std::exception& e) {
                        diag(logging::Level::Warning,
                             std::string("connection ended by a failure: ") + e.what());
                    }
                    conn->channel.close();
                    conn->done = true;
                });
            } catch (const std::system_error& e) {
                diag(logging::Level::Warning,
                     std::string("no thread for a connection: ") + e.what());
                erase_conn(server, conn);
            }
        }
        accept_next(manager, server, key, handshake);
    });
}

}  // namespace

StatusManager::StatusManager(std::string address, std::int64_t port, std::string key, Limits limits)
    : address_(std::move(address)),
      port_(port),
      key_(std::move(key)),
      limits_(limits),
      server_(std::make_unique<Server>()) {}

StatusManager::~StatusManager() { shutdown(); }

void StatusManager::listen() {
    std::lock_guard lock(server_mutex_);
    if (server_->listening) return;
    if (port_ < 0 || port_ > 65535)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "status port out of range");
    boost::system::error_code ec;
    auto address = asio::ip::make_address(address_, ec);
    if (ec) throw boost::system::system_error(ec, "status endpoint address");
    if (!address.is_loopback())
        throw std::system_error(std::make_error_code(std::errc::address_not_available),
                                "the status endpoint serves the loopback interface only");
    tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port_));
    auto& acceptor = server_->acceptor;
    acceptor.open(endpoint.protocol());
    try {
        platform::prepare_listen_socket(acceptor);
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
    } catch (...) {
        acceptor.close(ec);
        throw;
    }
    server_->listening = true;
    bound_port_ = acceptor.local_endpoint().port();
}

void StatusManager::serve() {
    listen();
    Server& server = *server_;
    {
        std::lock_guard lock(server.mutex);
        if (server.stopping.load()) return;
        server.serving = true;
    }
    struct Finished {
        Server& server;
        ~Finished() {
            std::lock_guard lock(server.mutex);
            server.serving = false;
            server.cv.notify_all();
        }
    } finished{server};
    accept_next(*this, server, key_, limits_.handshake);
    server.ctx.run();
}

void StatusManager::shutdown() {
    Server& server = *server_;
    std::list<std::unique_ptr<Server::Conn>> conns;
    {
        std::unique_lock lock(server.mutex);
        server.stopping = true;
        if (server.serving) {
            asio::post(server.ctx, [&server] {
                boost::system::error_code ignored;
                server.acceptor.close(ignored);
                server.retry.cancel();
            });
            server.cv.wait(lock, [&server] { return !server.serving; });
        }
        conns.swap(server.conns);
    }
    for (auto& conn : conns)
        if (conn->thread.joinable()) conn->channel.shutdown_from_outside();
    for (auto& conn : conns)
        if (conn->thread.joinable()) conn->thread.join();
    std::lock_guard lock(server_mutex_);
    boost::system::error_code ignored;
    server.acceptor.close(ignored);
}

// ---------------------------------------------------------------------------
// Client side

namespace {

// One request and its answer; failures close the channel.
StatusRecord call(Channel& channel, const std::string& request,
                  std::optional<milliseconds> reply_limit, milliseconds write_limit) {
    if (!channel.socket().is_open())
        throw StatusConnectionError("the connection to the status endpoint is closed");
    // The endpoint would close the connection on it.
    if (request.size() + 1 > StatusManager::MAX_LINE)
        throw StatusProtocolError("request longer than the endpoint accepts");
    if (!channel.write_line(request, write_limit)) {
        channel.close();
        throw StatusConnectionError("the connection to the status endpoint broke");
    }
    std::string line;
    switch (channel.read_line(line, reply_limit)) {
        case ReadStatus::line:
            break;
        case ReadStatus::timed_out:
            channel.close();
            throw StatusConnectionError("no answer from the status endpoint in time");
        case ReadStatus::too_long:
            channel.close();
            throw StatusProtocolError("answer from the status endpoint too long");
        case ReadStatus::closed:
            channel.close();
            throw StatusConnectionError("the status endpoint closed the connection");
    }
    auto reply = parse_line(line);
    if (!reply || !reply->is_object()) {
        channel.close();
        throw StatusProtocolError(
            "the status endpoint answered with something that is not a "
            "JSON object");
    }
    auto ok = reply->find("ok");
    if (ok == reply->end() || !ok->is_boolean()) {
        channel.close();
        throw StatusProtocolError("answer from the status endpoint without \"ok\"");
    }
    if (!ok->get<bool>()) {
        auto error = string_member(*reply, "error");
        throw StatusProtocolError("the status endpoint refused the request: " +
                                  error.value_or("no reason given"));
    }
    return std::move(*reply);
}

std::string request_text(std::string_view op, std::string_view name) {
    json::Writer w;
    w.begin_object().key("op").value(op).key("object").value(name).end_object();
    return std::move(w).str();
}

std::string request_text(std::string_view op, std::string_view name, milliseconds timeout) {
    json::Writer w;
    w.begin_object().key("op").value(op).key("object").value(name);
    w.key("timeout").value(static_cast<double>(timeout.count()) / 1000.0);
    w.end_object();
    return std::move(w).str();
}

bool result_flag(const StatusRecord& reply) {
    auto it = reply.find("result");
    if (it == reply.end() || !it->is_boolean())
        throw StatusProtocolError("answer from the status endpoint without a true/false result");
    return it->get<bool>();
}

Channel& open_or_throw(const std::unique_ptr<Channel>& channel) {
    if (!channel) throw StatusConnectionError("the handle has no connection");
    return *channel;
}

}  // namespace

std::unique_ptr<Channel> StatusManager::open_channel() {
    if (port_ <= 0 || port_ > 65535)
        throw StatusConnectionError("status port out of range: " + std::to_string(port_));
    boost::system::error_code ec;
    auto address = asio::ip::make_address(address_, ec);
    if (ec) throw StatusConnectionError("bad status endpoint address: " + address_);

    auto channel = std::make_unique<Channel>();
    channel->connect(tcp::endpoint(address, static_cast<std::uint16_t>(port_)), limits_.handshake);

    std::string line;
    switch (channel->read_line(line, limits_.handshake)) {
        case ReadStatus::line:
            break;
        case ReadStatus::closed:
            throw StatusConnectionError("the status endpoint closed the connection");
        case ReadStatus::timed_out:
            throw StatusProtocolError("no challenge from the program on the status port");
        case ReadStatus::too_long:
            throw StatusProtocolError(
                "the program on the status port does not speak this protocol");
    }
    auto greeting = parse_line(line);
    auto server_nonce = greeting ? string_member(*greeting, "challenge") : std::nullopt;
    if (!server_nonce || !is_nonce(*server_nonce)) {
        channel->close();
        throw StatusProtocolError("the program on the status port does not speak this protocol");
    }

    const std::string nonce = new_nonce();
    json::Writer w;
    w.begin_object().key("response").value(proof(key_, "client:", *server_nonce));
    w.key("challenge").value(nonce).end_object();
    if (!channel->write_line(std::move(w).str(), limits_.handshake))
        throw StatusConnectionError("the connection to the status endpoint broke");

    switch (channel->read_line(line, limits_.handshake)) {
        case ReadStatus::line:
            break;
        case ReadStatus::closed:
            // The endpoint closes at once on a wrong key.
            throw StatusAuthError("the status endpoint refused the key");
        case ReadStatus::timed_out:
        case ReadStatus::too_long:
            channel->close();
            throw StatusProtocolError("no key proof from the program on the status port");
    }
    auto answer_line = parse_line(line);
    auto response = answer_line ? string_member(*answer_line, "response") : std::nullopt;
    if (!response || !same_proof(proof(key_, "endpoint:", nonce), *response)) {
        channel->close();
        throw StatusAuthError("the program on the status port could not prove the key");
    }
    return channel;
}

bool StatusManager::connect() {
    try {
        auto channel = open_channel();
        call(*channel, R"({"op": "ping"})", limits_.reply, limits_.reply);
        channel->close();
        return true;
    } catch (const StatusConnectionError& e) {
        diag(logging::Level::Debug, e.what());
        return false;
    }
}

RemoteEvent StatusManager::get_event() {
    return RemoteEvent(open_channel(), std::string(STATUS_EVENT), limits_.reply);
}
RemoteQueue StatusManager::get_status() {
    return RemoteQueue(open_channel(), std::string(STATUS_QUEUE), limits_.reply);
}
RemoteEvent StatusManager::get_monitor_status_event() {
    return RemoteEvent(open_channel(), std::string(MONITOR_STATUS_EVENT), limits_.reply);
}
RemoteQueue StatusManager::get_monitor_status_queue() {
    return RemoteQueue(open_channel(), std::string(MONITOR_STATUS_QUEUE), limits_.reply);
}

RemoteEvent::RemoteEvent(std::unique_ptr<Channel> channel, std::string name,
                         milliseconds reply_limit)
    : channel_(std::move(channel)), name_(std::move(name)), reply_limit_(reply_limit) {}
RemoteEvent::RemoteEvent(RemoteEvent&&) noexcept = default;
RemoteEvent& RemoteEvent::operator=(RemoteEvent&&) noexcept = default;
RemoteEvent::~RemoteEvent() = default;

void RemoteEvent::set() {
    call(open_or_throw(channel_), request_text("set", name_), reply_limit_, reply_limit_);
}
void RemoteEvent::clear() {
    call(open_or_throw(channel_), request_text("clear", name_), reply_limit_, reply_limit_);
}
bool RemoteEvent::is_set() {
    return result_flag(
        call(open_or_throw(channel_), request_text("is_set", name_), reply_limit_, reply_limit_));
}
bool RemoteEvent::wait(std::optional<milliseconds> timeout) {
    if (!timeout)
        return result_flag(
            call(open_or_throw(channel_), request_text("wait", name_), std::nullopt, reply_limit_));
    return result_flag(call(open_or_throw(channel_), request_text("wait", name_, *timeout),
                            *timeout + reply_limit_, reply_limit_));
}

RemoteQueue::RemoteQueue(std::unique_ptr<Channel> channel, std::string name,
                         milliseconds reply_limit)
    : channel_(std::move(channel)), name_(std::move(name)), reply_limit_(reply_limit) {}
RemoteQueue::RemoteQueue(RemoteQueue&&) noexcept = default;
RemoteQueue& RemoteQueue::operator=(RemoteQueue&&) noexcept = default;
RemoteQueue::~RemoteQueue() = default;

void RemoteQueue::put(const StatusRecord& record) {
    if (!record.is_object()) throw std::invalid_argument("a record is a JSON object");
    json::Writer w;
    w.begin_object().key("op").value("put").key("object").value(name_);
    w.key("item").value(record).end_object();
    call(open_or_throw(channel_), std::move(w).str(), reply_limit_, reply_limit_);
}

std::optional<StatusRecord> RemoteQueue::get(milliseconds timeout) {
    if (timeout.count() < 0) timeout = milliseconds(0);
    auto reply = call(open_or_throw(channel_), request_text("get", name_, timeout),
                      timeout + reply_limit_, reply_limit_);
    auto item = reply.find("item");
    if (item != reply.end() && item->is_object()) return std::move(*item);
    auto empty = reply.find("empty");
    if (empty != reply.end() && empty->is_boolean() && empty->get<bool>()) return std::nullopt;
    throw StatusProtocolError(
        "answer from the status endpoint with neither a record nor \"empty\"");
}

std::int64_t RemoteQueue::qsize() {
    auto reply =
        call(open_or_throw(channel_), request_text("qsize", name_), reply_limit_, reply_limit_);
    auto it = reply.find("result");
    if (it == reply.end() || !it->is_number_integer())
        throw StatusProtocolError("answer from the status endpoint without a count");
    return it->get<std::int64_t>();
}

// ---------------------------------------------------------------------------
// Agent side

StatusServer::StatusServer(AgentFacade& app, Timing timing, StatusManager::Limits limits)
    : app_(app), timing_(timing), limits_(limits), logger_(logging::get_logger("stat_srv")) {}

StatusServer::~StatusServer() {
    {
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    if (manager_) {
        manager_->shutdown();
        // Wakes "status_action" from its wait; it sees stopping_ and ends.
        manager_->status_event().set();
    }
    if (serve_thread_.joinable()) serve_thread_.join();
    if (action_thread_.joinable()) action_thread_.join();
}

void StatusServer::start() {
    logger_.debug("starting");
    const Config& config = app_.get_config();
    manager_ = std::make_unique<StatusManager>("127.0.0.1", config.get_status_port(),
                                               config.get_status_key(), limits_);
    serve_thread_ = std::thread([this] {
        platform::set_current_thread_name("status_server");
        _serve();
    });
    action_thread_ = std::thread([this] {
        platform::set_current_thread_name("status_action");
        _handle_request();
    });
}

void StatusServer::stop() { logger_.debug("stopping"); }

std::uint16_t StatusServer::bound_port() const { return manager_ ? manager_->bound_port() : 0; }

void StatusServer::_serve() {
    logger_.debug("serving");
    try {
        manager_->serve();
    } catch (const std::system_error& e) {
        logger_.log(logging::Level::Warning, "unable to start server", e.what());
    } catch (const boost::system::system_error& e) {
        logger_.log(logging::Level::Warning, "unable to start server", e.what());
    } catch (...) {
        logger_.exception("status endpoint failed", std::current_exception());
    }
}

void StatusServer::_handle_request() {
    {
        std::unique_lock lock(stop_mutex_);
        if (stop_cv_.wait_for(lock, timing_.first_wait, [this] { return stopping_.load(); }))
            return;
    }
    StatusEvent& event = manager_->status_event();
    StatusQueue& queue = manager_->status_queue();
    for (;;) {
        event.wait();
        if (stopping_.load()) return;
        event.clear();
        logger_.debug("got status event");
        try {
            queue.put(build_status_record());
        } catch (...) {
            // Nothing is put: the requester runs into its own timeout, and the next
            // request tries again.
            logger_.exception("unable to build the status record", std::current_exception());
        }
    }
}

StatusRecord StatusServer::build_status_record() const {
    StatusRecord record = StatusRecord::object();
    record["connected_time"] = app_.get_connected_time();
    const std::int64_t connections = app_.get_qty_connections();
    record["qty_reconnects"] = connections > 0 ? connections - 1 : 0;
    record["run_time"] = app_.get_run_time();

    const CounterList network = app_.get_network_stats();
    auto counter = [&network](std::string_view name) -> StatusRecord {
        for (const auto& [key, value] : network)
            if (key == name) return value;
        return nullptr;
    };
    StatusRecord net = StatusRecord::object();
    net["bytes_sent"] = counter("bytes_sent");
    net["bytes_recd"] = counter("bytes_recd");
    record["network"] = std::move(net);

    const auto sources =
        static_cast<std::int64_t>(app_.get_config().get_varn_connection_config().size());
    record["authorized"] = sources > app_.get_qty_not_authorized();
    return record;
}

StatusRecord StatusServer::get_monitor_status() {
    if (!manager_) throw std::logic_error("the status endpoint has not been started");
    StatusQueue& queue = manager_->monitor_status_queue();
    // Records still queued answered earlier requests too late.
    while (queue.take(milliseconds(0))) {
    }
    manager_->monitor_status_event().set();
    if (auto record = queue.take(timing_.monitor_wait)) return std::move(*record);
    StatusRecord timeout = StatusRecord::object();
    timeout["timeout"] = "monitor may not be running";
    return timeout;
}

}  // namespace courier
