/*
 * Runs a TLS server for one agent link at a time while a script supplies the requests. All
 * coroutines and handlers run on one io_context thread, so they share state without locks; the
 * script's reader thread only posts lines to it. Requests go from the script to pending_, on to
 * the current connection's outbox once that link is authorized and greeted, and out through its
 * writer. Replies are read by the session and judged by the Tracker, whose verdicts lead to
 * events, repeated requests or injected drops. Waiting code sleeps on timers that others cancel,
 * until finish prints the report and stops the loop.
 */
#include "server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <unordered_map>

#include "script_input.h"
#include "tracker.h"

namespace courier::devserver {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;

namespace {

// Operations started with this token hand back their error code as a value and do not throw for
// it, so the code after each co_await has to look at it.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Replies (row chunks, log pieces) can be large; this only stops a runaway peer.
constexpr std::size_t kMaxLine = std::size_t{64} << 20;
// Without a limit, a client that connects and then stays silent would keep its session waiting in
// the TLS handshake.
constexpr auto kTlsHandshakeTime = std::chrono::seconds(10);

// Removing '\r' makes lines that end in CR LF read like those that end in LF. The result is a view
// into the caller's text and is valid only as long as that text.
std::string_view trim_right(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

std::string_view trim(std::string_view s) {
    s = trim_right(s);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

std::string endpoint_text(const tcp::endpoint& ep) {
    auto address = ep.address();
    // The brackets keep the address apart from the port, as in [::1]:5000.
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), ep.port());
    return fmt::format("{}:{}", address.to_string(), ep.port());
}

std::string dump(const json& value) {
    // Bytes that are not valid UTF-8 are replaced; with the default handler dump would throw in
    // the middle of a session.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A request line in the agent's own layout (", " and ": " between members).
std::string json_line(const nlohmann::ordered_json& value) {
    // Calls itself for nested values: {"a":1,"b":[2,3]} becomes {"a": 1, "b": [2, 3]}. A size
    // above 1 means that something follows the opening bracket, so the first element gets no
    // comma. ordered_json keeps the members in the order of the script line, where plain json
    // would sort them by name.
    if (value.is_object()) {
        std::string out = "{";
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (out.size() > 1) out += ", ";
            out += nlohmann::ordered_json(it.key()).dump() + ": " + json_line(it.value());
        }
        return out + "}";
    }
    if (value.is_array()) {
        std::string out = "[";
        for (const auto& v : value) {
            if (out.size() > 1) out += ", ";
            out += json_line(v);
        }
        return out + "]";
    }
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A query the agent answers as an UPDATE: its statement's first six characters
// are "UPDATE" in any case (a leading blank makes it an ordinary statement).
bool is_update_request(const json& request) {
    // A part that is missing or has another type gives false, so a request of unexpected shape is
    // treated as an ordinary one.
    auto payload = request.find("payload");
    if (payload == request.end() || !payload->is_object()) return false;
    auto method = payload->find("method");
    auto sql = payload->find("sql");
    if (method == payload->end() || *method != "query" || sql == payload->end() ||
        !sql->is_string())
        return false;
    const auto& text = sql->get_ref<const std::string&>();
    // The loop below reads six characters, so shorter statements have to leave here.
    if (text.size() < 6) return false;
    for (std::size_t i = 0; i < 6; ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != "UPDATE"[i]) return false;
    // "update t set a=1" gets here, and so would any word that merely starts with these six
    // letters.
    return true;
}

// One line waiting to be written; requests carry their query key so that the
// bookkeeping learns when they really left.
struct OutLine {
    // Kept without the line end, which the writer adds.
    std::string text;
    bool is_request = false;
    bool single_reply = false;  // an UPDATE: one reply, not marked final
    std::string key;            // empty: a request line without a usable query id
    json query_id;
};

// State of one accepted socket. The session, the writer and the handler of guard each hold a
// shared_ptr to it, so it lives until the last of them has ended.
struct Connection {
    Connection(tcp::socket socket, ssl::context& context)
        : stream(std::move(socket), context),
          wake(stream.get_executor()),
          guard(stream.get_executor()) {
        // A timer set to the end of time serves as a wake-up signal: waiting on it lasts until
        // somebody calls cancel().
        wake.expires_at(asio::steady_timer::time_point::max());
    }

    ssl::stream<tcp::socket> stream;
    asio::steady_timer wake;   // cancelled to tell the writer there is work
    asio::steady_timer guard;  // limits the TLS handshake
    std::string peer;
    // Bytes read but not yet handed out. It can hold more than one line, because a read may go
    // past the line end it was looking for.
    std::string inbuf;
    // The front line stays here while it is being written and is removed only after success, so a
    // request cut off by a drop can go back to the queue.
    std::deque<OutLine> outbox;
    bool closed = false;
    bool announced = false;  // "# connected" printed
    bool ready = false;      // authorized and greeted: requests may flow
    // Compared with drop_threshold. Under --drop-random only replies with a new sequence id are
    // counted.
    std::uint64_t replies = 0;
    // 0 means that this link is not dropped by count.
    std::uint64_t drop_threshold = 0;
    std::uint64_t seen = 0;     // replies read on this link, kept or not
    std::uint64_t ignored = 0;  // replies read but not kept (--ignore-replies)
    std::uint64_t resent = 0;   // replies of this link's resend
    // Stays 0 on a link that was never greeted; close_connection then records no drop time.
    std::uint32_t greeted_link = 0;  // the tracker's number of this link, once greeted
};

class Server {
public:
    explicit Server(const Options& options)
        : opts_(options),
          io_(1),
          ssl_(ssl::context::tls_server),
          acceptor_(io_),
          signals_(io_, SIGINT, SIGTERM),
          progress_(io_),
          script_signal_(io_),
          tracker_(options.first_greeting,
                   TrackerRules{options.greet_contiguous, options.detect_restarts,
                                options.final_ends_request}) {
        // A timer without an expiry counts as expired, and a wait on it would return at once.
        progress_.expires_at(asio::steady_timer::time_point::max());
        script_signal_.expires_at(asio::steady_timer::time_point::max());
        // The seed is kept even when it was drawn at random, because the report names it: given
        // back through --seed, it repeats the same series of drop thresholds.
        seed_ = opts_.seed ? *opts_.seed : std::random_device{}();
        rng_.seed(seed_);
    }

    // Matters when run leaves by an exception after the reader thread has started: the thread's
    // callback uses io_, so the thread must end before the members are destroyed. After a normal
    // run this is a second call to stop.
    ~Server() {
        if (script_) script_->stop();
    }

    int run() {
        // Leaves TLS 1.2 and later.
        ssl_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1);
        ssl_.use_certificate_chain_file(opts_.cert_file);
        ssl_.use_private_key_file(opts_.key_file, ssl::context::pem);

        tcp::endpoint endpoint = resolve_listen();
        acceptor_.open(endpoint.protocol());
        // Allows a restarted server to bind its port again while connections of the previous run
        // are still in TIME_WAIT.
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        // With port 0 the system chooses the port, and only the bound socket knows it. The port
        // file is written before the "listening" line, so whoever has read that line finds the
        // file in place and the port open.
        endpoint = acceptor_.local_endpoint();
        if (!opts_.port_file.empty()) write_port_file(endpoint.port());
        emit("listening ", fmt::format("{} {}", endpoint.address().to_string(), endpoint.port()));

        // Descriptor 0 is stdin, used when no script file is given. ScriptInput owns the
        // descriptor from here on.
        int fd = 0;
        if (!opts_.requests_file.empty()) {
            fd = ::open(opts_.requests_file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw std::runtime_error("cannot open " + opts_.requests_file);
        }
        // This callback runs on the reader thread, so it only posts. The queue and the timer are
        // touched inside the posted handler, on the event loop.
        script_ = std::make_unique<ScriptInput>(fd, [this](std::optional<std::string> line) {
            asio::post(io_, [this, line = std::move(line)]() mutable {
                script_lines_.push_back(std::move(line));
                script_signal_.cancel();
            });
        });

        // SIGINT and SIGTERM end the run with its report. When finish cancels the wait itself, ec
        // is set and nothing more happens.
        signals_.async_wait([this](error_code ec, int) {
            if (!ec) finish();
        });
        asio::co_spawn(io_, accept_loop(), asio::detached);
        asio::co_spawn(io_, script_loop(), asio::detached);
        if (opts_.resend_abandoned) asio::co_spawn(io_, unanswered_loop(), asio::detached);
        // Returns when finish stops the loop.
        io_.run();
        script_->stop();
        return 0;
    }

private:
    // ---- output -----------------------------------------------------------

    void emit(std::string_view prefix, std::string_view text) {
        // The report is meant to be the last output, so handlers still running after finish print
        // nothing more.
        if (finished_) return;
        // The line is put together first and written with one call, then flushed, so a program
        // reading through a pipe sees whole lines without delay.
        std::string out;
        out.reserve(prefix.size() + text.size() + 1);
        out.append(prefix).append(text).push_back('\n');
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }

    void event(std::string_view text) {
        // The "listening" line goes through emit directly and therefore appears even with --quiet.
        if (!opts_.quiet) emit("# ", text);
    }

    // ---- set-up -----------------------------------------------------------

    tcp::endpoint resolve_listen() {
        error_code ec;
        auto address = asio::ip::make_address(opts_.listen_host, ec);
        // A literal address needs no lookup. A name such as localhost is resolved by a blocking
        // call, which holds up nothing because the loop is not running yet; a name that cannot be
        // resolved throws and ends the start-up.
        if (!ec) return {address, opts_.listen_port};
        tcp::resolver resolver(io_);
        auto results = resolver.resolve(opts_.listen_host, std::to_string(opts_.listen_port));
        return results.begin()->endpoint();
    }

    void write_port_file(std::uint16_t port) {
        // Written aside and renamed, so a reader never sees a half-written file.
        std::string tmp = opts_.port_file + ".tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << port << '\n';
            if (!out) throw std::runtime_error("cannot write " + tmp);
        }
        // The inner block has closed the stream, so its buffered text is in the file before the
        // new name appears.
        std::filesystem::rename(tmp, opts_.port_file);
    }

    // ---- connections ------------------------------------------------------

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
            // finish closes the acceptor, and that ends the pending accept with operation_aborted.
            if (finished_ || ec == asio::error::operation_aborted) co_return;
            if (ec) {
                event("accept failed: " + ec.message());
                // A lasting error, such as having no file descriptors left, would come back at
                // once on every try; the pause keeps the loop from spinning.
                asio::steady_timer pause(io_, std::chrono::milliseconds(100));
                co_await pause.async_wait(kAwait);
                continue;
            }
            auto conn = std::make_shared<Connection>(std::move(socket), ssl_);
            // The peer may be gone already. Passing an error code avoids an exception, which would
            // end the accept loop.
            error_code peer_ec;
            conn->peer = endpoint_text(conn->stream.lowest_layer().remote_endpoint(peer_ec));
            // It becomes the agent's link only once it sends a handshake line: a
            // connection that only probes (a TLS check, a port scan) leaves the link alone.
            asio::co_spawn(io_, session(conn), asio::detached);
        }
    }

    void close_connection(std::shared_ptr<Connection> c) {  // by value: may be current_
        // Can be reached from the session, the writer, the guard timer, the script and a newer
        // connection; the first call does the work. The coroutines whose operations are aborted
        // below find closed set when they resume, and end without reporting an error.
        if (c->closed) return;
        c->closed = true;
        c->ready = false;
        error_code ignored;
        // The socket is closed without the closing exchange of TLS, so the agent sees a cut link.
        c->stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        c->stream.lowest_layer().close(ignored);
        c->wake.cancel();
        c->guard.cancel();
        // Requests that never left go back to the head of the queue, in order.
        for (auto it = c->outbox.rbegin(); it != c->outbox.rend(); ++it)
            if (it->is_request) pending_.push_front(std::move(*it));
        // Walking backwards while pushing to the front keeps the order: r1, r2 in the outbox and
        // r3 waiting give r1, r2, r3. What is discarded here are the answers and greetings, which
        // have a meaning only on this link.
        c->outbox.clear();
        // A connection that has sent no valid handshake is not current_, and closing it must leave
        // the agent's link in place.
        if (current_ == c) current_.reset();
        if (c->announced) event("disconnected");
        // unanswered_loop measures its waiting time from this moment.
        if (c->greeted_link) link_dropped_at_[c->greeted_link] = std::chrono::steady_clock::now();
        notify_progress();
    }

    asio::awaitable<void> session(std::shared_ptr<Connection> c) {
        c->guard.expires_after(kTlsHandshakeTime);
        c->guard.async_wait([this, c](error_code ec) {
            // The timer may have expired just as the handshake finished, with its handler already
            // queued; cancel comes too late for that, and the announced flag keeps the good
            // connection open.
            if (!ec && !c->announced) close_connection(c);
        });
        auto [hs_ec] = co_await c->stream.async_handshake(ssl::stream_base::server, kAwait);
        c->guard.cancel();
        // The guard may have closed the connection during the handshake and put out all there was
        // to report.
        if (c->closed) co_return;
        if (hs_ec) {
            event("tls handshake failed with " + c->peer + ": " + hs_ec.message());
            close_connection(c);
            co_return;
        }
        c->announced = true;
        tracker_.on_connection();
        event("connected " + c->peer);
        // Started before anything is queued: it sleeps on wake until the first answer is in the
        // outbox.
        asio::co_spawn(io_, writer(c), asio::detached);

        std::optional<std::string> line = co_await read_line(*c);
        if (!line) {
            close_connection(c);
            co_return;
        }
        if (!opts_.quiet) emit("< ", opts_.show_secrets ? *line : masked_handshake(*line));
        bool any_authorized = false;
        auto answers = handshake_answers(trim_right(*line), any_authorized);
        if (!answers) {
            tracker_.on_malformed();
            event("malformed handshake line");
            close_connection(c);
            co_return;
        }
        // The newer connection wins, since a reconnecting agent may be back before the server
        // notices that the old link is dead. Closing the old one first returns its unsent requests
        // to pending_, from where pump gives them to this link.
        if (current_ && current_ != c) {
            event("replacing the current connection");
            close_connection(current_);
        }
        current_ = c;
        // The outbox is written in order, so the agent gets the answers first, then the greeting,
        // then requests. With no pair authorized the link stays open, but it gets no greeting and
        // no requests.
        for (std::string& answer : *answers) queue_line(*c, std::move(answer));
        if (any_authorized) {
            // With 120 held and an offset of 20 the greeting is 100; with 10 held it would be -10
            // and is raised to 0.
            const std::int64_t greeting =
                std::max<std::int64_t>(0, tracker_.held() - opts_.greeting_offset);
            tracker_.on_greeting(greeting);
            c->greeted_link = tracker_.current_link();
            // Above a hole the server also names the highest id it holds: an agent
            // process that started since numbers on above that, not above the greeting.
            const std::int64_t highest = tracker_.highest();
            // With ids 1 to 5 and 8 received and 6 and 7 still missing, the contiguous rule greets
            // with 5 and highest_sequence is 8. Doubled braces in the format text print as single
            // ones.
            if (highest > greeting)
                queue_line(*c, fmt::format(R"({{"query_id": 0, "payload": {{"prev_sequence": {}, )"
                                           R"("highest_sequence": {}}}}})",
                                           greeting, highest));
            else
                queue_line(*c, fmt::format(
                                   R"({{"query_id": 0, "payload": {{"prev_sequence": {}}}}})",
                                   greeting));
            // A greeting of 0 asks for nothing: a request whose final reply has not come
            // would never get it if the agent had numbered it already.
            if (greeting == 0)
                for (const std::string& key : tracker_.open_without_final())
                    send_again(key, "greeted with 0, its replies cannot be asked for");
            // Drawn here once per link, so under --drop-random each link gets its own number.
            c->drop_threshold = next_drop_threshold();
            c->ready = true;
            // pump moves nothing until ready is set. Now the requests that waited for an agent
            // follow the greeting.
            pump();
        }

        while (!c->closed && !finished_) {
            line = co_await read_line(*c);
            // Tested again because the connection may have been closed, or the run ended, while
            // the read was waiting.
            if (!line || c->closed || finished_) break;
            handle_line(c, *line);
        }
        close_connection(c);
    }

    asio::awaitable<std::optional<std::string>> read_line(Connection& c) {
        // Gives one line without its line end, or nullopt once the link is over, after reporting
        // why. The size limit of the buffer is what turns an endless line into not_found.
        auto [ec, n] = co_await asio::async_read_until(
            c.stream, asio::dynamic_buffer(c.inbuf, kMaxLine), '\n', kAwait);
        if (ec) {
            // The server ended the link itself, so the aborted read is not worth an event.
            if (c.closed || finished_) co_return std::nullopt;
            if (ec == asio::error::not_found) {
                tracker_.on_malformed();
                event(fmt::format("line longer than {} bytes from the agent", kMaxLine));
            } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
                // Both codes are an ordinary end of the link, with or without the closing message
                // of TLS. Bytes left over are a line that was cut off; they are reported but not
                // parsed.
                if (!c.inbuf.empty())
                    event(fmt::format("{} bytes without a line end at the end of the stream",
                                      c.inbuf.size()));
            } else {
                event("read failed: " + ec.message());
            }
            co_return std::nullopt;
        }
        tracker_.add_bytes_received(n);
        // n counts up to and including the line end, not all that was read: with "ab\ncd" in the
        // buffer n is 3, the line is "ab", and "cd" stays for the next call.
        std::string line = c.inbuf.substr(0, n - 1);
        c.inbuf.erase(0, n);
        co_return line;
    }

    asio::awaitable<void> writer(std::shared_ptr<Connection> c) {
        std::string data;
        // Only this coroutine writes application data to the stream, so two writes never overlap,
        // which an ssl::stream does not permit. Others append to the outbox and cancel wake.
        while (!c->closed) {
            if (c->outbox.empty()) {
                // Nothing else can run between the test for an empty outbox and the start of the
                // wait, so a line added by another coroutine cannot be missed.
                c->wake.expires_at(asio::steady_timer::time_point::max());
                co_await c->wake.async_wait(kAwait);
                continue;
            }
            // The bytes being sent must stay in place during the write, while close_connection may
            // empty the outbox; hence the copy.
            data = c->outbox.front().text;
            data.push_back('\n');
            auto [ec, n] = co_await asio::async_write(c->stream, asio::buffer(data), kAwait);
            // After a close the line has already been moved back or discarded, and the outbox must
            // not be popped.
            if (c->closed || finished_) co_return;
            if (ec) {
                event("write failed: " + ec.message());
                close_connection(c);
                co_return;
            }
            OutLine done = std::move(c->outbox.front());
            c->outbox.pop_front();
            tracker_.add_bytes_sent(n);
            if (!opts_.quiet) emit("> ", done.text);
            if (done.is_request && !done.key.empty()) {
                // Only a completed write counts as sent. There is no suspension between removing
                // the line and this call, so all_answered does not miss the request in between.
                tracker_.on_request_sent(done.key, done.query_id, done.single_reply);
                notify_progress();
            }
        }
    }

    void queue_line(Connection& c, std::string text) {
        // is_request stays false, so the line is discarded if the link drops first.
        OutLine out;
        out.text = std::move(text);
        c.outbox.push_back(std::move(out));
        c.wake.cancel();
    }

    // Moves queued requests to the connection once it may carry them.
    void pump() {
        // Called whenever one side changes, a request arriving or a link becoming ready; until
        // both are there the requests stay queued.
        if (!current_ || !current_->ready || current_->closed || pending_.empty()) return;
        while (!pending_.empty()) {
            current_->outbox.push_back(std::move(pending_.front()));
            pending_.pop_front();
        }
        current_->wake.cancel();
    }

    // ---- handshake --------------------------------------------------------

    bool authorized(const json& id, const json& password) const {
        // The id 17 and the text "17" give the same id_text and so match the same option. --refuse
        // is looked at first and wins over a matching --source.
        const std::string id_text = id.is_string() ? id.get<std::string>() : dump(id);
        for (const std::string& refused : opts_.refused_ids)
            if (refused == id_text) return false;
        if (opts_.sources.empty()) return true;
        // Comes after the test for an empty list: without any --source even a password that is not
        // text is accepted.
        if (!password.is_string()) return false;
        const auto& pw = password.get_ref<const std::string&>();
        for (const auto& [sid, spw] : opts_.sources)
            if (sid == id_text && spw == pw) return true;
        return false;
    }

    // The handshake line with every password replaced by as many asterisks as
    // it has characters; a line that is not a list of pairs is not shown at all.
    static std::string masked_handshake(const std::string& line) {
        // A line of unexpected shape could hold a password anywhere, so only its length is shown.
        json doc = json::parse(trim_right(line), nullptr, false);
        if (doc.is_discarded() || !doc.is_array())
            return fmt::format("(handshake line of {} bytes, not shown)", line.size());
        std::string out = "[";
        for (const json& pair : doc) {
            if (!pair.is_array() || pair.size() != 2)
                return fmt::format("(handshake line of {} bytes, not shown)", line.size());
            // [[7, "abc"]] is shown as [[7, "***"]]. A password that is not text appears as "".
            std::size_t chars = 0;
            if (pair[1].is_string())
                for (unsigned char ch : pair[1].get_ref<const std::string&>())
                    chars += (ch & 0xC0) != 0x80;
            if (out.size() > 1) out += ", ";
            out += fmt::format("[{}, \"{}\"]", dump(pair[0]), std::string(chars, '*'));
        }
        return out + "]";
    }

    std::optional<std::vector<std::string>> handshake_answers(std::string_view line,
                                                              bool& any_authorized) const {
        // One answer per pair, in the same order: if only 7 is accepted, [[7,"a"],[8,"b"]] gives
        // "[7, true]" and "[8, false]". One bad pair makes the whole line malformed;
        // any_authorized may be set by then, so it counts only when there is a result.
        json doc = json::parse(line, nullptr, false);
        if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
        std::vector<std::string> answers;
        for (const json& pair : doc) {
            if (!pair.is_array() || pair.size() != 2) return std::nullopt;
            const bool ok = authorized(pair[0], pair[1]);
            any_authorized = any_authorized || ok;
            answers.push_back(fmt::format("[{}, {}]", dump(pair[0]), ok ? "true" : "false"));
        }
        return answers;
    }

    // ---- replies ----------------------------------------------------------

    void handle_line(const std::shared_ptr<Connection>& c, const std::string& line) {
        const std::string_view text = trim_right(line);
        // A line of a single character, whichever it is, counts as a keep-alive probe and not as a
        // reply.
        if (text.size() == 1) {
            tracker_.on_probe();
            if (!opts_.quiet) emit("< ", line);
            if (opts_.answer_probes) queue_line(*c, "k");
            return;
        }
        std::optional<ReplyFields> reply;
        if (opts_.count_only) {
            // The scan is tried first, and a line it cannot read goes to the full parser. Only
            // when both give up is the line malformed.
            reply = scan_reply(text);
            if (!reply) {
                reply = parse_reply(text);
                if (!reply && !opts_.quiet) emit("< ", line);
            }
        } else {
            if (!opts_.quiet) emit("< ", line);
            reply = parse_reply(text);
        }
        if (!reply) {
            tracker_.on_malformed();
            event("malformed line from the agent");
            return;
        }
        ++c->seen;
        ++seen_total_;
        // With "3:2" replies 1 to 3 are kept, 4 and 5 are swallowed, and the fifth drops the link.
        // The tracker is not told of them, so they are still missing at the next greeting. The
        // ignored count belongs to the link: if it ends before K is reached, the next link starts
        // again from 0.
        if (opts_.ignore_replies && !ignore_used_ && seen_total_ > opts_.ignore_replies->first) {
            if (++c->ignored >= opts_.ignore_replies->second) {
                ignore_used_ = true;
                tracker_.on_drop();
                event(fmt::format(
                    "ignored {} replies as if the link had lost them; dropping the connection",
                    c->ignored));
                close_connection(c);
            }
            return;
        }
        const Tracker::Outcome outcome = tracker_.on_reply(*reply);
        const Tracker::Arrival arrival = outcome.arrival;
        if (outcome.restart)
            event(
                fmt::format("agent restarted: sequence id {} is at or below the greeting; "
                            "a new numbering starts",
                            reply->sequence_id));
        if (outcome.lost_count > 0)
            event(fmt::format("lost: {} replies between sequence ids {} and {} will not be resent",
                              outcome.lost_count, outcome.lost_from, outcome.lost_to));
        if (arrival == Tracker::Arrival::duplicate)
            event(fmt::format("duplicate sequence id {}", reply->sequence_id));
        // One reply can complete several requests, because it may fill the hole they were all
        // waiting for.
        for (const std::string& key : tracker_.take_completed()) event("complete " + key);
        for (const Tracker::Ended& ended : tracker_.take_ended()) {
            if (ended.abandoned) event("abandoned " + ended.key);
            if (ended.ended_with_loss) event("ended with loss " + ended.key);
            if (opts_.resend_abandoned)
                send_again(ended.key, ended.abandoned ? "abandoned" : "ended with loss");
        }
        // Random drops count only sequence ids new to the server. The agent resends
        // newest first, so once a hole is wider than the drop range, counting the
        // copies of replies already held would drop every link before the hole is
        // reached, and the resume would never catch up.
        if (!opts_.drop_random || arrival == Tracker::Arrival::fresh) ++c->replies;
        // A final reply, or one that may close a hole, can end a wait.
        if (reply->final || reply->error || arrival != Tracker::Arrival::duplicate ||
            outcome.restart)
            notify_progress();
        // Tested before the injected drops, so the run ends with its report and not with one more
        // drop.
        if (opts_.exit_after_final && tracker_.final_replies() >= opts_.exit_after_final) {
            finish();
            return;
        }
        // The conditions are tested from left to right, so resent grows only while the option is
        // given, not yet used, and a resend is going on.
        if (opts_.drop_in_resend && !resend_drop_used_ && tracker_.in_resend() &&
            ++c->resent >= opts_.drop_in_resend) {
            resend_drop_used_ = true;
            tracker_.on_drop();
            event(fmt::format("dropping the connection after {} replies of its resend", c->resent));
            close_connection(c);
            return;
        }
        // Only drops made here count against --max-drops; !drop, --ignore-replies and
        // --drop-in-resend are not charged. With "--drop-after 5 --max-drops 2" two links end
        // after 5 replies each and the third stays.
        if (c->drop_threshold && c->replies >= c->drop_threshold &&
            (!opts_.max_drops || injected_drops_ < *opts_.max_drops)) {
            ++injected_drops_;
            tracker_.on_drop();
            event(fmt::format("dropping the connection after {} replies", c->replies));
            close_connection(c);
        }
    }

    std::uint64_t next_drop_threshold() {
        if (opts_.drop_after) return opts_.drop_after;
        if (opts_.drop_random) {
            // Both ends are included: 3:8 can give 3, 8 and anything between.
            std::uniform_int_distribution<std::uint64_t> pick(opts_.drop_random->first,
                                                              opts_.drop_random->second);
            return pick(rng_);
        }
        return 0;
    }

    // ---- script -----------------------------------------------------------

    asio::awaitable<void> script_loop() {
        // One line is finished before the next is taken, so !sleep and the waits hold back later
        // requests while replies are still being handled.
        for (;;) {
            while (script_lines_.empty()) {
                script_signal_.expires_at(asio::steady_timer::time_point::max());
                co_await script_signal_.async_wait(kAwait);
                if (finished_) co_return;
            }
            std::optional<std::string> line = std::move(script_lines_.front());
            script_lines_.pop_front();
            // An empty optional marks the end of the input.
            if (!line) break;
            // Makes room for the reader thread. Without it the reader would pause for good once
            // its limit of lines in flight was reached.
            script_->consumed();
            co_await run_script_line(*line);
            if (finished_) co_return;
        }
        event("end of script");
        if (opts_.keep_running) co_return;
        const std::function<bool()> done = [this] { return all_answered(); };
        co_await wait_until(done);
        finish();
    }

    asio::awaitable<void> run_script_line(const std::string& raw) {
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') co_return;
        if (line.front() != '!') {
            enqueue_request(std::string(line));
            co_return;
        }
        auto space = line.find_first_of(" \t");
        const std::string_view command = line.substr(0, space);
        const std::string_view arg =
            space == std::string_view::npos ? std::string_view() : trim(line.substr(space));
        if (command == "!drop") {
            if (current_) {
                tracker_.on_drop();
                event("dropping the connection (script)");
                close_connection(current_);
            } else {
                event("no connection to drop");
            }
        } else if (command == "!sleep") {
            // Text that is not a number gives 0 and a negative number is raised to 0; either way
            // the pause is over at once.
            long ms = std::strtol(std::string(arg).c_str(), nullptr, 10);
            asio::steady_timer pause(io_, std::chrono::milliseconds(std::max(0L, ms)));
            co_await pause.async_wait(kAwait);
        } else if (command == "!wait") {
            // The lambda refers to keys, which stays alive in this coroutine for the whole wait.
            // One settled key is enough.
            const std::vector<std::string> keys = wait_keys(arg);
            const std::function<bool()> done = [this, &keys] {
                for (const std::string& key : keys)
                    if (tracker_.is_settled(key)) return true;
                return false;
            };
            co_await wait_until(done);
        } else if (command == "!waitall") {
            const std::function<bool()> done = [this] { return all_answered(); };
            co_await wait_until(done);
        } else if (command == "!waitcomplete") {
            const std::function<bool()> done = [this] {
                return all_answered() && tracker_.no_holes();
            };
            co_await wait_until(done);
        } else if (command == "!quit") {
            finish();
        } else {
            std::fprintf(stderr, "courier-devserver: unknown command '%.*s'\n",
                         static_cast<int>(command.size()), command.data());
        }
    }

    // "17" may name the integer id or the text "17"; "q-1" and "\"q-1\"" the text.
    static std::vector<std::string> wait_keys(std::string_view arg) {
        std::vector<std::string> keys;
        // 17 gives two keys, for the number and for the text. q-17 is not JSON and gives only the
        // text. "q-17" in quotes gives the text q-17, and a second key for the text with its
        // quotes.
        json parsed = json::parse(arg, nullptr, false);
        if (!parsed.is_discarded() && (parsed.is_string() || parsed.is_number_integer()))
            keys.push_back(query_key(parsed));
        keys.push_back(query_key(json(std::string(arg))));
        return keys;
    }

    // Requests written on a link that dropped and without any reply a while later may
    // have been lost with the link before the agent read them: nothing would ever come.
    asio::awaitable<void> unanswered_loop() {
        asio::steady_timer tick(io_);
        const auto wait = std::chrono::seconds(opts_.unanswered_after);
        while (!finished_) {
            tick.expires_after(std::chrono::seconds(1));
            co_await tick.async_wait(kAwait);
            if (finished_) co_return;
            // Only on a link whose resend is over: a reply may still be on its way.
            if (!current_ || !current_->ready || tracker_.in_resend()) continue;
            const auto now = std::chrono::steady_clock::now();
            // Looks at requests written on links before the current one. With a wait of 10
            // seconds, a link that dropped at second 100 has its requests repeated at the first
            // check from second 110 on.
            for (const auto& [key, link] : tracker_.without_reply_before(tracker_.current_link())) {
                auto dropped = link_dropped_at_.find(link);
                if (dropped == link_dropped_at_.end() || now - dropped->second < wait) continue;
                send_again(key, "no reply since its link dropped");
            }
        }
    }

    // Sends the request `key` again under a new query id, after the requests waiting:
    // late replies to the old id (a request that was still running) stay apart from it.
    void send_again(const std::string& key, std::string_view why) {
        auto it = requests_.find(key);
        if (it == requests_.end()) return;
        const SentRequest& original = it->second;
        auto doc = nlohmann::ordered_json::parse(original.text, nullptr, false);
        if (!doc.is_object()) return;
        const std::string root = original.root;
        // The count starts at 1 for the first sending, so the first repetition of 17 is "17~2".
        // Repeating that one gives "17~3" and not "17~2~3", because the root stays 17.
        const std::string retry_id =
            fmt::format("{}~{}", root, ++attempts_.try_emplace(root, 1).first->second);
        OutLine out;
        out.is_request = true;
        out.single_reply = original.single_reply;
        out.query_id = retry_id;
        out.key = query_key(out.query_id);
        doc["query_id"] = retry_id;
        out.text = json_line(doc);
        // Stored under its new key, so that a repetition can itself be repeated.
        requests_[out.key] = SentRequest{out.text, root, out.single_reply};
        tracker_.on_retry(key, out.key, out.query_id);
        event(fmt::format("sending again {} as {} ({})", key, out.key, why));
        pending_.push_back(std::move(out));
        pump();
    }

    void enqueue_request(std::string line) {
        OutLine out;
        out.is_request = true;
        json doc = json::parse(line, nullptr, false);
        if (doc.is_object()) {
            auto qid = doc.find("query_id");
            // An id of any other type leaves the key empty: the line is still sent, but no wait
            // covers its reply and it cannot be repeated.
            if (qid != doc.end() && (qid->is_string() || qid->is_number_integer())) {
                out.query_id = *qid;
                out.key = query_key(*qid);
            }
            out.single_reply = is_update_request(doc);
        }
        if (out.key.empty())
            std::fprintf(stderr,
                         "courier-devserver: request line without a query id, not tracked\n");
        else
            requests_[out.key] = SentRequest{
                line, out.query_id.is_string() ? out.query_id.get<std::string>() : dump(out.query_id),
                out.single_reply};
        // Moved last, because the stored copy above is made from line.
        out.text = std::move(line);
        pending_.push_back(std::move(out));
        pump();
    }

    bool all_answered() const {
        // A tracked request is in pending_, in the outbox, or known to the tracker once written,
        // so all three have to be looked at. Leaving one out would let a wait end while a request
        // is still on its way.
        if (!pending_.empty()) return false;
        if (current_)
            for (const OutLine& out : current_->outbox)
                if (out.is_request) return false;
        return tracker_.all_sent_settled();
    }

    // The condition is tested before each sleep: one that already holds returns at once, and a
    // wake-up only means that it is worth testing again.
    asio::awaitable<void> wait_until(const std::function<bool()>& done) {
        while (!finished_ && !done()) co_await progress_.async_wait(kAwait);
    }

    void notify_progress() { progress_.cancel(); }

    // ---- end --------------------------------------------------------------

    void finish() {
        // The report is printed before the flag is set and the link closed, so it shows the state
        // of the run as it was. After that finished_ silences emit, and the close adds no
        // "disconnected" line.
        if (finished_) return;
        tracker_.print_report(stdout, seed_);
        finished_ = true;
        error_code ignored;
        acceptor_.close(ignored);
        if (current_) close_connection(current_);
        signals_.cancel(ignored);
        // run returns after the current handler; coroutines that are still suspended are not
        // resumed.
        io_.stop();
    }

    Options opts_;
    asio::io_context io_;
    ssl::context ssl_;
    tcp::acceptor acceptor_;
    asio::signal_set signals_;
    asio::steady_timer progress_;       // cancelled whenever a wait may be over
    asio::steady_timer script_signal_;  // cancelled when a script line arrives
    Tracker tracker_;
    // The link that sent the latest valid handshake, or empty. Connections that have not got that
    // far are held only by their own coroutines.
    std::shared_ptr<Connection> current_;
    // Requests waiting for a ready link; they outlast any single connection.
    std::deque<OutLine> pending_;
    // Every request line the script gave (and every repetition), to send it again.
    struct SentRequest {
        std::string text;
        std::string root;  // the first query id's text, which repetitions extend
        bool single_reply = false;
    };
    std::unordered_map<std::string, SentRequest> requests_;
    // Number of the latest sending for each root.
    std::unordered_map<std::string, int> attempts_;
    // Keyed by the tracker's link number.
    std::map<std::uint32_t, std::chrono::steady_clock::time_point> link_dropped_at_;
    // Touched only on the event loop; the reader thread gets here through post.
    std::deque<std::optional<std::string>> script_lines_;
    std::unique_ptr<ScriptInput> script_;
    std::mt19937_64 rng_;
    std::uint64_t seed_ = 0;
    std::uint64_t injected_drops_ = 0;
    bool ignore_used_ = false;
    std::uint64_t seen_total_ = 0;  // replies read on every link, kept or not
    bool resend_drop_used_ = false;
    bool finished_ = false;
};

}  // namespace

int run_server(const Options& options) {
    // The server keeps its own copy of the options. The call blocks until the run is over, and
    // start-up errors leave it as exceptions.
    Server server(options);
    return server.run();
}

}  // namespace courier::devserver
