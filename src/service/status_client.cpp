/*
 * Talks to a status endpoint over TCP, one JSON object per line, and gives callers blocking
 * handles on a named event or queue there. Opening a handle connects a channel and runs a
 * handshake in which both sides prove the key. After that a method builds its request, sends it
 * and waits for the answer through status_call. Each handle owns its channel and nothing here
 * locks, so a handle serves one request at a time. Errors that leave the line stream in doubt
 * close the channel, and later requests on that handle then throw StatusConnectionError.
 */
#include "service/status_client.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

#include "service/json_text.h"

namespace courier {

namespace asio = boost::asio;
namespace proto = status_protocol;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace detail {

// Only `line` fills the caller's string. `closed` covers an orderly end as well as a read error,
// and by the time `timed_out` is returned run() has already closed the socket.
enum class ReadStatus { line, closed, too_long, timed_out };

// One client connection with its own I/O context, read line by line with optional
// time limits. Used by one thread at a time.
class Channel {
  public:
    Channel() : socket_(ctx_) {}

    tcp::socket& socket() { return socket_; }

    // Throws StatusConnectionError when the connection cannot be made in time.
    void connect(const tcp::endpoint& peer, milliseconds limit) {
        boost::system::error_code result;
        bool done = run([&](auto handler) { socket_.async_connect(peer, handler); }, limit, result);
        if (!done) throw StatusConnectionError("no connection to the status endpoint in time");
        // Completion in time says nothing about success, so the error code is checked separately.
        if (result)
            throw StatusConnectionError("cannot connect to the status endpoint: " +
                                        result.message());
    }

    // The next line without its "\n".
    ReadStatus read_line(std::string& line, std::optional<milliseconds> limit) {
        const bool limited = limit.has_value();
        // One deadline covers the whole line, however many pieces it comes in: with a limit of 500
        // ms and a first piece after 300 ms, the next read gets 200 ms.
        const auto deadline = Clock::now() + limit.value_or(milliseconds(0));
        for (;;) {
            // The buffer is searched before the socket is touched, because one read can bring
            // several lines. A complete line already received is therefore still returned after
            // the socket was closed.
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                // MAX_LINE counts the newline: MAX_LINE - 1 characters plus their newline still
                // pass.
                if (nl + 1 > proto::MAX_LINE) return ReadStatus::too_long;
                line.assign(buffer_, 0, nl);
                buffer_.erase(0, nl + 1);
                return ReadStatus::line;
            }
            // With MAX_LINE bytes and no newline among them, the finished line could only be too
            // long. Stopping here also keeps the buffer from growing without bound.
            if (buffer_.size() >= proto::MAX_LINE) return ReadStatus::too_long;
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
                    // The pending read writes into the locals `chunk` and `got`. They stay valid
                    // because run() returns only after the handler was called, on a timeout too.
                    socket_.async_read_some(
                        asio::buffer(chunk),
                        [&got, handler](boost::system::error_code ec, std::size_t n) {
                            got = n;
                            handler(ec);
                        });
                },
                left, result);
            if (!done) return ReadStatus::timed_out;
            // The start of an unfinished line stays in the buffer and is not handed out.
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

    // May be called again on a closed socket: the errors this gives go into `ignored` instead of
    // being thrown.
    void close() {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

  private:
    // Runs the context until the operation completes or the limit passes; on a timeout
    // the operation is cancelled and the connection is no longer usable.
    template <typename Start>
    bool run(Start start, std::optional<milliseconds> limit, boost::system::error_code& result) {
        bool done = false;
        start([&](boost::system::error_code ec) {
            done = true;
            result = ec;
        });
        // A context that ran out of work stays stopped, and running it again would return at once,
        // so it is restarted for each operation.
        ctx_.restart();
        if (limit)
            ctx_.run_for(*limit);
        else
            ctx_.run();
        if (!done) {
            // Closing cancels the operation, and the second run delivers its handler. Returning
            // earlier would leave a handler with references to `done`, `result` and the caller's
            // buffers, which are about to go away. The outcome stays a timeout even if the handler
            // now sets `done`.
            close();
            ctx_.restart();
            ctx_.run();
            return false;
        }
        return true;
    }

    // Must be declared before socket_, which is built on it and has to be destroyed first.
    asio::io_context ctx_;
    tcp::socket socket_;
    // Bytes received but not yet returned as lines; kept from one read_line() to the next.
    std::string buffer_;
};

// Sends one request and returns its answer if "ok" is true. Answers are matched to requests by
// order alone, so after a missing or unusable answer the channel is closed; otherwise a late
// answer would be taken for that of the next request. Without `reply_limit` it waits until an
// answer comes or the connection ends.
StatusRecord status_call(Channel& channel, const std::string& request,
                         std::optional<milliseconds> reply_limit, milliseconds write_limit) {
    if (!channel.socket().is_open())
        throw StatusConnectionError("the connection to the status endpoint is closed");
    // The endpoint would close the connection on it.
    if (!proto::fits_line(request))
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
    auto reply = proto::parse_line(line);
    if (!reply || !reply->is_object()) {
        channel.close();
        throw StatusProtocolError(
            "the status endpoint answered with something that is not a JSON object");
    }
    auto ok = reply->find("ok");
    if (ok == reply->end() || !ok->is_boolean()) {
        channel.close();
        throw StatusProtocolError("answer from the status endpoint without \"ok\"");
    }
    // A refusal is a complete answer, so the stream is still in step and the channel stays open
    // for further requests.
    if (!ok->get<bool>()) {
        auto error = proto::string_member(*reply, "error");
        throw StatusProtocolError("the status endpoint refused the request: " +
                                  error.value_or("no reason given"));
    }
    // `reply` is an optional, so its content is moved out explicitly to avoid copying the parsed
    // object.
    return std::move(*reply);
}

// The endpoint speaks first with its challenge, the client answers with its proof and a nonce of
// its own, and the endpoint then proves the key for that nonce. The handshake limit applies to
// each of the four waits (connect, read, write, read) separately, so 2 s can add up to about 8 s.
std::unique_ptr<Channel> open_status_channel(const std::string& address_text, std::int64_t port,
                                             const std::string& key, const StatusLimits& limits) {
    // Checked before the cast to 16 bits below, which would turn 65536 into 0.
    if (port <= 0 || port > 65535)
        throw StatusConnectionError("status port out of range: " + std::to_string(port));
    boost::system::error_code ec;
    // Accepts a numeric IP address only; no host name is looked up.
    auto address = asio::ip::make_address(address_text, ec);
    if (ec) throw StatusConnectionError("bad status endpoint address: " + address_text);

    auto channel = std::make_unique<Channel>();
    channel->connect(tcp::endpoint(address, static_cast<std::uint16_t>(port)), limits.handshake);

    std::string line;
    switch (channel->read_line(line, limits.handshake)) {
        case ReadStatus::line:
            break;
        case ReadStatus::closed:
            // Throwing destroys the channel, and with it the socket, so no explicit close is
            // needed.
            throw StatusConnectionError("the status endpoint closed the connection");
        case ReadStatus::timed_out:
            throw StatusNoChallengeError("no challenge from the program on the status port");
        case ReadStatus::too_long:
            throw StatusProtocolError(
                "the program on the status port does not speak this protocol");
    }
    auto greeting = proto::parse_line(line);
    auto server_nonce = greeting ? proto::string_member(*greeting, "challenge") : std::nullopt;
    if (!server_nonce || !proto::is_nonce(*server_nonce)) {
        channel->close();
        throw StatusProtocolError("the program on the status port does not speak this protocol");
    }

    const std::string nonce = proto::new_nonce();
    const std::string response = proto::proof(key, proto::CLIENT_PREFIX, *server_nonce);
    if (!channel->write_line(proto::client_proof_line(response, nonce), limits.handshake))
        throw StatusConnectionError("the connection to the status endpoint broke");

    switch (channel->read_line(line, limits.handshake)) {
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
    auto answer_line = proto::parse_line(line);
    auto answer = answer_line ? proto::string_member(*answer_line, "response") : std::nullopt;
    // The expected proof is computed here from the nonce sent above and the endpoint's prefix, so
    // an answer made for another connection's nonce does not match.
    if (!answer || !proto::same_proof(proto::proof(key, proto::ENDPOINT_PREFIX, nonce), *answer)) {
        channel->close();
        throw StatusAuthError("the program on the status port could not prove the key");
    }
    return channel;
}

}  // namespace detail

// Makes a new connection with a full handshake on each call. StatusConnectionError and types
// derived from it become false; other exceptions reach the caller.
bool status_reachable(const StatusAddress& where) {
    try {
        auto channel = detail::open_status_channel(where.address, where.port, where.key, where.limits);
        detail::status_call(*channel, R"({"op": "ping"})", where.limits.reply, where.limits.reply);
        channel->close();
        return true;
    } catch (const StatusConnectionError& e) {
        proto::diagnostic(logging::Level::Debug, e.what());
        return false;
    }
}

RemoteEvent open_remote_event(const StatusAddress& where, std::string name) {
    return RemoteEvent(detail::open_status_channel(where.address, where.port, where.key, where.limits),
                       std::move(name), where.limits.reply);
}

RemoteQueue open_remote_queue(const StatusAddress& where, std::string name) {
    return RemoteQueue(detail::open_status_channel(where.address, where.port, where.key, where.limits),
                       std::move(name), where.limits.reply);
}

namespace {

using detail::status_call;

std::string request_text(std::string_view op, std::string_view name) {
    json::Writer w;
    w.begin_object().key("op").value(op).key("object").value(name).end_object();
    return std::move(w).str();
}

// The timeout travels in seconds: 1500 ms is sent as 1.5. The cast comes before the division to
// keep the fraction.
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

// The pointer is null in a handle that was moved from; using such a handle throws here instead of
// dereferencing null.
detail::Channel& open_or_throw(const std::unique_ptr<detail::Channel>& channel) {
    if (!channel) throw StatusConnectionError("the handle has no connection");
    return *channel;
}

}  // namespace

RemoteEvent::RemoteEvent(std::unique_ptr<detail::Channel> channel, std::string name,
                         milliseconds reply_limit)
    : channel_(std::move(channel)), name_(std::move(name)), reply_limit_(reply_limit) {}
// Defaulted here, where Channel is a complete type, because unique_ptr needs that to destroy it.
// Assigning over a handle drops its old connection.
RemoteEvent::RemoteEvent(RemoteEvent&&) noexcept = default;
RemoteEvent& RemoteEvent::operator=(RemoteEvent&&) noexcept = default;
RemoteEvent::~RemoteEvent() = default;

void RemoteEvent::set() {
    // The answer carries nothing of interest beyond "ok", which status_call has checked; returning
    // normally means the endpoint accepted the request.
    status_call(open_or_throw(channel_), request_text("set", name_), reply_limit_, reply_limit_);
}
void RemoteEvent::clear() {
    status_call(open_or_throw(channel_), request_text("clear", name_), reply_limit_, reply_limit_);
}
bool RemoteEvent::is_set() {
    return result_flag(status_call(open_or_throw(channel_), request_text("is_set", name_),
                                   reply_limit_, reply_limit_));
}
bool RemoteEvent::wait(std::optional<milliseconds> timeout) {
    // Without a timeout the request has no "timeout" member and the answer is awaited without
    // limit; only the write is still bounded.
    if (!timeout)
        return result_flag(status_call(open_or_throw(channel_), request_text("wait", name_),
                                       std::nullopt, reply_limit_));
    // The endpoint may use up the whole timeout before answering, so the reply limit is added on
    // top: 5 s plus 2 s waits 7 s here. With 5 s alone, an answer sent at the end could arrive too
    // late and cost the connection.
    return result_flag(status_call(open_or_throw(channel_), request_text("wait", name_, *timeout),
                                   *timeout + reply_limit_, reply_limit_));
}

RemoteQueue::RemoteQueue(std::unique_ptr<detail::Channel> channel, std::string name,
                         milliseconds reply_limit)
    : channel_(std::move(channel)), name_(std::move(name)), reply_limit_(reply_limit) {}
RemoteQueue::RemoteQueue(RemoteQueue&&) noexcept = default;
RemoteQueue& RemoteQueue::operator=(RemoteQueue&&) noexcept = default;
RemoteQueue::~RemoteQueue() = default;

// If the answer is lost or late, StatusConnectionError does not tell whether the endpoint took the
// record, so repeating the call may add it twice.
void RemoteQueue::put(const StatusRecord& record) {
    if (!record.is_object()) throw std::invalid_argument("a record is a JSON object");
    json::Writer w;
    w.begin_object().key("op").value("put").key("object").value(name_);
    w.key("item").value(record).end_object();
    status_call(open_or_throw(channel_), std::move(w).str(), reply_limit_, reply_limit_);
}

std::optional<StatusRecord> RemoteQueue::get(milliseconds timeout) {
    // A negative timeout counts as zero; otherwise it would be sent as such and would also shorten
    // the wait for the answer.
    if (timeout.count() < 0) timeout = milliseconds(0);
    auto reply = status_call(open_or_throw(channel_), request_text("get", name_, timeout),
                             timeout + reply_limit_, reply_limit_);
    auto item = reply.find("item");
    // A record wins over "empty", and nullopt is returned only for an explicit "empty": true, so a
    // malformed answer is not mistaken for an empty queue.
    if (item != reply.end() && item->is_object()) return std::move(*item);
    auto empty = reply.find("empty");
    if (empty != reply.end() && empty->is_boolean() && empty->get<bool>()) return std::nullopt;
    throw StatusProtocolError(
        "answer from the status endpoint with neither a record nor \"empty\"");
}

std::int64_t RemoteQueue::qsize() {
    auto reply = status_call(open_or_throw(channel_), request_text("qsize", name_), reply_limit_,
                             reply_limit_);
    auto it = reply.find("result");
    // A number with a fraction is rejected too, not rounded.
    if (it == reply.end() || !it->is_number_integer())
        throw StatusProtocolError("answer from the status endpoint without a count");
    return it->get<std::int64_t>();
}

}  // namespace courier
