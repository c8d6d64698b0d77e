#include "service/status_endpoint_server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cmath>
#include <exception>
#include <list>
#include <optional>
#include <set>
#include <system_error>

#include "platform/listen_socket.h"

namespace courier {

namespace asio = boost::asio;
namespace proto = status_protocol;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Operations return their error code in a tuple instead of throwing, so a cancelled or failed
// read, write or wait resumes the coroutine normally and the code after it decides what follows.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A client that does not read its answers is not waited for longer than this.
constexpr milliseconds WRITE_LIMIT{30000};
// Before accepting again after a failure that dropping a connection cannot help.
constexpr milliseconds ACCEPT_RETRY{100};
// Out of descriptors, a connection waiting to be accepted pushes out the oldest
// connection that has not proved the key, but only one that had this long to answer
// its challenge: a client never loses its connection to the next one in line before
// it could prove the key. Until then the newcomer waits to be accepted.
constexpr milliseconds ROOM_GRACE{200};
// A client that ended its sending side still gets the answers to what it sent; a wait
// or take of such a client lasts at most this long, since it may have gone altogether.
constexpr milliseconds ENDED_WAIT_LIMIT{60000};
// After handing a record to a client that ended its sending side: the time for a
// reset to come back from a client that had left altogether. The record then goes
// back to its queue.
constexpr milliseconds DELIVERY_CHECK{100};
// Bytes a client may send ahead while its request waits; past them the endpoint
// stops watching the connection until the wait ends.
constexpr std::size_t AHEAD_LIMIT = 2 * proto::MAX_LINE;

// Shortages that closing a connection can relieve; accept_loop() uses this to choose between
// dropping one and pausing.
bool is_shortage(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory ||
           ec == boost::system::errc::too_many_files_open_in_system;
}

enum class ReadStatus { line, closed, too_long };
enum class WaitEnd { done, timed_out, abandoned };
enum class Peer { present, ended, broken };

using SocketError = asio::detail::socket_option::integer<SOL_SOCKET, SO_ERROR>;

// The answer to one request, and the record it hands out, if any: a record that does
// not reach its client goes back to its queue.
struct Answer {
    Answer(std::string text) : reply(std::move(text)) {}  // NOLINT: an answer is its text
    std::string reply;
    std::optional<StatusRecord> record;
    StatusQueue* from = nullptr;
};

// A timeout in seconds from a request: absent, or a finite number >= 0.
std::optional<milliseconds> read_timeout(const StatusRecord& request, bool& bad) {
    // nullopt stands both for an absent timeout and for an unusable one, so the caller must look
    // at bad before taking the result to mean "no limit".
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
    // Rounded up so that a tiny positive timeout does not turn into zero: 0.0004 s is 0.4 ms and
    // gives 1 ms, while 1.5 s gives 1500 ms.
    return milliseconds(static_cast<std::int64_t>(std::ceil(capped * 1000.0)));
}

}  // namespace

// One connection; used on the loop thread only.
struct Conn {
    explicit Conn(tcp::socket s)
        : socket(std::move(s)), deadline(socket.get_executor()), admitted(Clock::now()) {
        deadline.expires_at(Clock::time_point::max());
    }
    void close() {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        deadline.cancel();
    }
    // The time by which the current step must be done; the connection is closed then.
    void set_deadline(Clock::time_point when) { deadline.expires_at(when); }
    void no_deadline() { deadline.expires_at(Clock::time_point::max()); }

    tcp::socket socket;
    asio::steady_timer deadline;
    std::string buffer;
    Clock::time_point admitted;
    // The client ended its sending side (or left): what is in the buffer is all.
    bool input_ended = false;
    bool proved = false;
    // Set while the connection is in the unproved list, and so while unproved_pos may be used.
    // Erasing without checking it would use a dead iterator after drop_oldest_unproved().
    bool listed_unproved = false;
    // List iterators stay valid while other elements come and go, so a connection can be removed
    // without a search.
    std::list<std::shared_ptr<Conn>>::iterator all_pos;
    std::list<std::shared_ptr<Conn>>::iterator unproved_pos;
};

// What a request waiting on an object sleeps on: woken by a change of the object, by
// its connection, by the endpoint stopping, or by its own time running out.
struct Waker {
    explicit Waker(asio::io_context& ctx) : timer(ctx) {}
    // Used like a condition variable: cancelling it ends the sleep early, and wait_on() then works
    // out from the flags and the object what happened.
    asio::steady_timer timer;
    bool watching = false;      // a wait for the connection to become readable is pending
    bool readable = false;      // the connection became readable
    bool socket_failed = false; // that wait failed
};

struct StatusEndpointServer::Impl {
    Impl(StatusObjects& o, std::string k, StatusLimits l)
        : objects(o), key(std::move(k)), limits(l) {}

    // Held by reference, so the objects must outlive the server.
    StatusObjects& objects;
    const std::string key;
    const StatusLimits limits;

    std::mutex listen_mutex;
    bool listening = false;

    std::mutex serve_mutex;
    std::condition_variable serve_cv;
    bool serving = false;
    bool stopped = false;

    mutable std::mutex counts_mutex;
    mutable std::condition_variable counts_cv;
    StatusEndpointCounts counts;

    // Loop thread only.
    bool stopping = false;
    std::list<std::shared_ptr<Conn>> all;
    // Oldest first, because admit() appends at the end. The connections here are in the list above
    // as well.
    std::list<std::shared_ptr<Conn>> unproved;
    std::set<Waker*> wakers;

    // Last, so that it goes first: coroutine frames it still holds are destroyed
    // while the members above exist.
    asio::io_context ctx;
    tcp::acceptor acceptor{ctx};
    asio::steady_timer retry{ctx};

    template <typename Change>
    void update_counts(Change change) {
        {
            // The list belongs to the loop thread, so its size is copied here under the lock for
            // readers on other threads. A change that does nothing, as in admit(), still refreshes
            // that number.
            std::lock_guard lock(counts_mutex);
            change(counts);
            counts.unproved = unproved.size();
        }
        counts_cv.notify_all();
    }

    // The completion of every task on the loop: its one catch-all.
    static auto task_end(const char* what) {
        // co_spawn delivers a task's exception here, and handling it keeps it from leaving
        // ctx.run(). Only the pointer to the text is kept, so it has to outlive the task, as a
        // string literal does.
        return [what](std::exception_ptr failure) {
            if (!failure) return;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                proto::diagnostic(logging::Level::Warning,
                                  std::string(what) + " ended by a failure: " + e.what());
            } catch (...) {
                proto::diagnostic(logging::Level::Warning,
                                  std::string(what) + " ended by an unknown failure");
            }
        };
    }

    // Drops the oldest unproved connection if it was admitted before `admitted_before`.
    bool drop_oldest_unproved(Clock::time_point admitted_before = Clock::time_point::max()) {
        if (unproved.empty() || unproved.front()->admitted >= admitted_before) return false;
        auto conn = unproved.front();
        unproved.pop_front();
        conn->listed_unproved = false;
        conn->close();
        update_counts([](StatusEndpointCounts& c) { ++c.dropped; });
        return true;
    }

    void admit(tcp::socket socket) {
        error_code ec;
        // Synchronous calls on the socket (looking whether a waiting client left) must
        // never block the loop.
        socket.non_blocking(true, ec);
        if (ec) return;
        // The limit counts as at least one, so a newcomer can be listed even when it is set to 0.
        // With a limit of 2 and two connections still proving their key, a third closes the oldest
        // and the list holds two again.
        if (unproved.size() >= std::max<std::size_t>(1, limits.max_unproved))
            drop_oldest_unproved();
        auto conn = std::make_shared<Conn>(std::move(socket));
        conn->all_pos = all.insert(all.end(), conn);
        conn->unproved_pos = unproved.insert(unproved.end(), conn);
        conn->listed_unproved = true;
        update_counts([](StatusEndpointCounts&) {});
        try {
            // Each task holds the shared pointer, so the connection lives until the later of the
            // two has ended, even after forget() has taken it off the lists.
            asio::co_spawn(ctx, watch_deadline(conn), task_end("a connection's deadline"));
            asio::co_spawn(ctx, run_connection(conn), task_end("a connection"));
        } catch (...) {
            conn->close();
            // run_connection() will not clean up in this case, so the lists and counts are put
            // right before the failure goes on to accept_loop().
            forget(*conn);
            throw;
        }
    }

    // The caller must hold a shared pointer of its own, since erasing the list entry gives one up.
    // The proved count falls only for a connection that mark_proved() had counted; one that left
    // during the proof changes just the unproved number.
    void forget(Conn& conn) {
        if (conn.listed_unproved) {
            unproved.erase(conn.unproved_pos);
            conn.listed_unproved = false;
        }
        const bool was_proved = conn.proved;
        conn.proved = false;
        all.erase(conn.all_pos);
        update_counts([was_proved](StatusEndpointCounts& c) {
            if (was_proved) --c.proved;
        });
    }

    void mark_proved(Conn& conn) {
        if (conn.listed_unproved) {
            unproved.erase(conn.unproved_pos);
            conn.listed_unproved = false;
        }
        conn.proved = true;
        update_counts([](StatusEndpointCounts& c) { ++c.proved; });
    }

    void stop_all() {
        // Closing and cancelling only queue completions. The coroutines resume after this function
        // has returned, so neither container changes under the loops below, and the tasks then
        // find this flag set.
        stopping = true;
        error_code ignored;
        acceptor.close(ignored);
        retry.cancel();
        for (auto& conn : all) conn->close();
        for (Waker* waker : wakers) waker->timer.cancel();
    }

    // ---- Tasks ----

    // Waits for a connection to come, then accepts it: an accept tried while none waits
    // would fail for want of a descriptor as well, and must not make room for no one.
    // Where a listening socket cannot be waited on, it accepts directly instead.
    asio::awaitable<void> accept_loop() {
        bool failing = false;
        bool wait_first = platform::can_wait_for_connections();
        error_code ec;
        acceptor.non_blocking(true, ec);
        while (!stopping) {
            tcp::socket socket(ctx);
            if (wait_first) {
                auto [wait_ec] =
                    co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
                if (stopping || wait_ec == asio::error::operation_aborted || !acceptor.is_open())
                    co_return;
                if (wait_ec) {
                    proto::diagnostic(logging::Level::Debug,
                                      "cannot wait for connections (" + wait_ec.message() +
                                          "); accepting directly");
                    wait_first = false;
                    continue;
                }
                acceptor.accept(socket, ec);
            } else {
                auto [accept_ec, accepted] = co_await acceptor.async_accept(use_tuple);
                if (stopping || accept_ec == asio::error::operation_aborted ||
                    !acceptor.is_open())
                    co_return;
                ec = accept_ec;
                socket = std::move(accepted);
            }
            if (ec == asio::error::would_block || ec == asio::error::try_again ||
                ec == asio::error::connection_aborted)
                continue;
            if (ec) {
                if (is_shortage(ec) && drop_oldest_unproved(Clock::now() - ROOM_GRACE)) {
                    // The connection waiting to be accepted gets the freed descriptor.
                    if (!failing)
                        proto::diagnostic(logging::Level::Warning,
                                          "accept: " + ec.message() +
                                              "; dropping the oldest unproved connections");
                    failing = true;
                    continue;
                }
                if (!failing)
                    proto::diagnostic(logging::Level::Warning, "accept failed: " + ec.message());
                failing = true;
                // Until a descriptor frees or the oldest unproved connection has had its
                // time.
                milliseconds pause = ACCEPT_RETRY;
                if (is_shortage(ec) && !unproved.empty()) {
                    const auto due = unproved.front()->admitted + ROOM_GRACE - Clock::now();
                    pause = std::clamp(std::chrono::ceil<milliseconds>(due), milliseconds(1),
                                       ACCEPT_RETRY);
                }
                retry.expires_after(pause);
                co_await retry.async_wait(use_tuple);
                continue;
            }
            failing = false;
            try {
                admit(std::move(socket));
            } catch (const std::exception& e) {
                proto::diagnostic(logging::Level::Warning,
                                  std::string("a connection could not be served: ") + e.what());
            }
        }
    }

    static asio::awaitable<void> watch_deadline(std::shared_ptr<Conn> conn) {
        while (conn->socket.is_open()) {
            // The wait below ends on expiry, on a moved deadline and on close() alike, so the
            // clock is compared anew each round. A limit set for second 5 and lifted at second 2
            // wakes the task at 2, which finds no limit and sleeps again.
            if (conn->deadline.expiry() <= Clock::now()) {
                conn->close();
                co_return;
            }
            co_await conn->deadline.async_wait(use_tuple);
        }
    }

    asio::awaitable<void> run_connection(std::shared_ptr<Conn> conn) {
        // Runs on each way out, including a frame destroyed together with the io_context. The
        // shared pointer parameter outlives this local, which forget() relies on.
        struct Cleanup {
            Impl& impl;
            Conn& conn;
            ~Cleanup() {
                conn.close();
                impl.forget(conn);
            }
        } cleanup{*this, *conn};
        if (!co_await prove(*conn)) co_return;
        co_await serve_requests(*conn);
    }

    static asio::awaitable<ReadStatus> read_line(Conn& conn, std::string& line, std::size_t max) {
        for (;;) {
            const auto nl = conn.buffer.find('\n');
            if (nl != std::string::npos) {
                if (nl + 1 > max) co_return ReadStatus::too_long;
                line.assign(conn.buffer, 0, nl);
                conn.buffer.erase(0, nl + 1);
                co_return ReadStatus::line;
            }
            if (conn.buffer.size() >= max) co_return ReadStatus::too_long;
            if (conn.input_ended) co_return ReadStatus::closed;
            const std::size_t old_size = conn.buffer.size();
            const std::size_t chunk = std::min<std::size_t>(8192, max - old_size + 1);
            conn.buffer.resize(old_size + chunk);
            auto [ec, n] = co_await conn.socket.async_read_some(
                asio::buffer(conn.buffer.data() + old_size, chunk), use_tuple);
            conn.buffer.resize(old_size + (ec ? 0 : n));
            if (ec) co_return ReadStatus::closed;
        }
    }

    static asio::awaitable<bool> write_line(Conn& conn, std::string text) {
        // The text is taken by value so that its bytes stay in the coroutine frame until the
        // asynchronous write has finished.
        text.push_back('\n');
        auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(text), use_tuple);
        co_return !ec;
    }

    // The endpoint's half of the key proof; false closes the connection.
    asio::awaitable<bool> prove(Conn& conn) {
        const std::string nonce = proto::new_nonce();
        // Sending the challenge, reading the response and sending the endpoint's proof each get a
        // fresh limit, so the whole exchange may last up to three times the handshake limit: 15 s
        // for a limit of 5 s.
        conn.set_deadline(Clock::now() + limits.handshake);
        std::string challenge_text = proto::challenge_line(nonce);
        if (!co_await write_line(conn, std::move(challenge_text))) co_return false;

        conn.set_deadline(Clock::now() + limits.handshake);
        std::string line;
        const ReadStatus status = co_await read_line(conn, line, proto::MAX_PROOF_LINE);
        if (status == ReadStatus::too_long) {
            proto::diagnostic(logging::Level::Info,
                              "refused a client that does not follow the key proof");
            co_return false;
        }
        if (status != ReadStatus::line) {
            proto::diagnostic(logging::Level::Debug, "client left during the key proof");
            co_return false;
        }
        auto message = proto::parse_line(line);
        auto response = message ? proto::string_member(*message, "response") : std::nullopt;
        auto challenge = message ? proto::string_member(*message, "challenge") : std::nullopt;
        if (!response || !challenge) {
            proto::diagnostic(logging::Level::Info,
                              "refused a client that does not follow the key proof");
            co_return false;
        }
        // The client has to prove itself first: a peer without the key is turned away before the
        // endpoint computes a proof over that peer's challenge.
        if (!proto::same_proof(proto::proof(key, proto::CLIENT_PREFIX, nonce), *response)) {
            proto::diagnostic(logging::Level::Info, "refused a client without the right key");
            co_return false;
        }
        if (!proto::is_nonce(*challenge)) {
            proto::diagnostic(logging::Level::Info, "refused a client with a malformed challenge");
            co_return false;
        }
        // Proved: from here on the connection is never dropped for room.
        mark_proved(conn);
        conn.set_deadline(Clock::now() + limits.handshake);
        std::string answer_text =
            proto::endpoint_proof_line(proto::proof(key, proto::ENDPOINT_PREFIX, *challenge));
        const bool sent = co_await write_line(conn, std::move(answer_text));
        // From here no limit runs while the endpoint waits for a request, so a proved client may
        // stay idle between requests.
        conn.no_deadline();
        co_return sent;
    }

    asio::awaitable<void> serve_requests(Conn& conn) {
        std::string line;
        while (!stopping) {
            const ReadStatus status = co_await read_line(conn, line, proto::MAX_LINE);
            if (status == ReadStatus::too_long) {
                proto::diagnostic(logging::Level::Info, "closed a connection: line too long");
                co_return;
            }
            if (status != ReadStatus::line) co_return;
            auto request = proto::parse_line(line);
            if (!request) {
                proto::diagnostic(logging::Level::Info,
                                  "closed a connection: a line that is not JSON");
                co_return;
            }
            std::optional<Answer> result;
            try {
                result = co_await answer(conn, *request);
            } catch (const std::exception& e) {
                result = Answer{proto::error_reply(e.what())};
            }
            if (!result) co_return;
            if (!proto::fits_line(result->reply))
                result->reply = proto::error_reply("the answer would exceed the longest line");
            conn.set_deadline(Clock::now() + WRITE_LIMIT);
            bool sent = co_await write_line(conn, std::move(result->reply));
            if (sent && result->record) sent = co_await delivered(conn);
            conn.no_deadline();
            if (!sent) {
                if (result->record) result->from->put_back(std::move(*result->record));
                co_return;
            }
        }
    }

    // Whether an answer just written can have reached its client. A client that
    // left altogether answers the bytes with a reset; one that ended only its
    // sending side looks the same until then, so it is given a moment.
    asio::awaitable<bool> delivered(Conn& conn) {
        if (conn.input_ended || look_at_peer(conn) == Peer::ended) {
            asio::steady_timer settle(ctx);
            settle.expires_after(DELIVERY_CHECK);
            co_await settle.async_wait(use_tuple);
        }
        if (stopping || !conn.socket.is_open()) co_return false;
        SocketError failure;
        error_code ec;
        conn.socket.get_option(failure, ec);
        co_return !ec && failure.value() == 0;
    }

    // Whether the client of a waiting request is still there, ended its sending side
    // (or left: the two look the same) or broke the connection. Bytes it sent ahead are
    // kept for its next request, up to AHEAD_LIMIT. Never blocks.
    static Peer look_at_peer(Conn& conn) {
        if (conn.input_ended) return Peer::ended;
        for (;;) {
            error_code ec;
            const std::size_t ready = conn.socket.available(ec);
            if (ec) return Peer::broken;
            if (ready == 0) {
                // Nothing to read: still there, or the end of the stream, or an error.
                char c;
                const std::size_t n =
                    conn.socket.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
                if (ec == asio::error::would_block || ec == asio::error::try_again)
                    return Peer::present;
                if (ec == asio::error::eof || (!ec && n == 0)) {
                    conn.input_ended = true;
                    return Peer::ended;
                }
                if (ec) return Peer::broken;
                // A byte came in between.
                continue;
            }
            const std::size_t room = AHEAD_LIMIT - std::min(conn.buffer.size(), AHEAD_LIMIT);
            const std::size_t take = std::min(ready, room);
            if (take == 0) return Peer::present;
            const std::size_t old_size = conn.buffer.size();
            conn.buffer.resize(old_size + take);
            const std::size_t n =
                conn.socket.receive(asio::buffer(conn.buffer.data() + old_size, take), 0, ec);
            conn.buffer.resize(old_size + (ec ? 0 : n));
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                return Peer::present;
            if (ec == asio::error::eof || (!ec && n == 0)) {
                conn.input_ended = true;
                return Peer::ended;
            }
            if (ec) return Peer::broken;
        }
    }

    // Waits until attempt() succeeds, the timeout passes, the client goes away or the
    // endpoint stops. attempt() runs on the loop whenever the object changed.
    asio::awaitable<WaitEnd> wait_on(Conn& conn, StatusWatchers& watchers,
                                     const std::function<bool()>& attempt,
                                     std::optional<milliseconds> timeout) {
        auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
        auto waker = std::make_shared<Waker>(ctx);
        std::weak_ptr<Waker> weak = waker;
        auto executor = ctx.get_executor();
        struct Registration {
            Impl& impl;
            StatusWatchers& watchers;
            Waker* waker;
            std::uint64_t id;
            ~Registration() {
                watchers.remove(id);
                impl.wakers.erase(waker);
                impl.update_counts([](StatusEndpointCounts& c) { --c.waiting; });
            }
        } registration{*this, watchers, waker.get(),
                       watchers.add([weak, executor] {
                           asio::post(executor, [weak] {
                               if (auto w = weak.lock()) w->timer.cancel();
                           });
                       })};
        wakers.insert(waker.get());
        update_counts([](StatusEndpointCounts& c) { ++c.waiting; });

        auto watch = [&conn, &waker, weak] {
            if (conn.input_ended || conn.buffer.size() >= AHEAD_LIMIT) return;
            waker->watching = true;
            conn.socket.async_wait(tcp::socket::wait_read, [weak](const error_code& ec) {
                if (auto w = weak.lock()) {
                    w->watching = false;
                    (ec ? w->socket_failed : w->readable) = true;
                    w->timer.cancel();
                }
            });
        };
        watch();

        WaitEnd end = WaitEnd::timed_out;
        bool limited = false;  // by ENDED_WAIT_LIMIT
        for (;;) {
            if (stopping || !conn.socket.is_open() || waker->socket_failed) {
                end = WaitEnd::abandoned;
                break;
            }
            // Looked at before every attempt, not only when the socket became readable,
            // so that a record is not taken for a client whose end already came in.
            if (look_at_peer(conn) == Peer::broken) {
                end = WaitEnd::abandoned;
                break;
            }
            if (conn.input_ended && !limited) {
                deadline = std::min(deadline, Clock::now() + ENDED_WAIT_LIMIT);
                limited = true;
            }
            if (waker->readable) {
                waker->readable = false;
                watch();
            }
            if (attempt()) {
                end = WaitEnd::done;
                break;
            }
            if (Clock::now() >= deadline) break;
            waker->timer.expires_at(deadline);
            co_await waker->timer.async_wait(use_tuple);
        }
        if (waker->watching) {
            error_code ignored;
            conn.socket.cancel(ignored);
        }
        co_return end;
    }

    // The answer to one request; nullopt when the client went away (or the endpoint
    // stops) during a wait.
    asio::awaitable<std::optional<Answer>> answer(Conn& conn, const StatusRecord& request) {
        if (!request.is_object()) co_return proto::error_reply("a request is a JSON object");
        auto op = proto::string_member(request, "op");
        if (!op) co_return proto::error_reply("missing \"op\"");
        if (*op == "ping") co_return proto::ok_reply();

        auto name = proto::string_member(request, "object");
        if (!name) co_return proto::error_reply("missing \"object\"");
        StatusEvent* event = nullptr;
        StatusQueue* queue = nullptr;
        if (*name == "get_event")
            event = &objects.status_event;
        else if (*name == "get_monitor_status_event")
            event = &objects.monitor_status_event;
        else if (*name == "get_status")
            queue = &objects.status_queue;
        else if (*name == "get_monitor_status_queue")
            queue = &objects.monitor_status_queue;
        else
            co_return proto::error_reply("unknown object " + *name);

        bool bad_timeout = false;
        const auto timeout = read_timeout(request, bad_timeout);
        if (bad_timeout)
            co_return proto::error_reply("\"timeout\" must be a number of seconds >= 0");

        if (event) {
            if (*op == "set") {
                event->set();
                co_return proto::ok_reply();
            }
            if (*op == "clear") {
                event->clear();
                co_return proto::ok_reply();
            }
            if (*op == "is_set") co_return proto::ok_result(event->is_set());
            if (*op == "wait") {
                const std::function<bool()> attempt = [event] { return event->is_set(); };
                const WaitEnd end = co_await wait_on(conn, event->watchers(), attempt, timeout);
                if (end == WaitEnd::abandoned) co_return std::nullopt;
                co_return proto::ok_result(end == WaitEnd::done);
            }
            co_return proto::error_reply("unknown operation " + *op + " on event " + *name);
        }

        if (*op == "put") {
            auto it = request.find("item");
            if (it == request.end() || !it->is_object())
                co_return proto::error_reply("\"item\" must be a JSON object");
            try {
                queue->put(*it);
            } catch (const StatusRecordTooLong& e) {
                co_return proto::error_reply(e.what());
            }
            co_return proto::ok_reply();
        }
        if (*op == "qsize") co_return proto::ok_count(queue->qsize());
        if (*op == "get") {
            if (!timeout) co_return proto::error_reply("\"get\" needs a \"timeout\"");
            std::optional<StatusRecord> record;
            const std::function<bool()> attempt = [&record, queue] {
                record = queue->try_take();
                return record.has_value();
            };
            const WaitEnd end = co_await wait_on(conn, queue->watchers(), attempt, timeout);
            if (end == WaitEnd::abandoned) {
                if (record) queue->put_back(std::move(*record));
                co_return std::nullopt;
            }
            Answer taken{proto::take_reply(record ? &*record : nullptr)};
            if (record) {
                taken.record = std::move(record);
                taken.from = queue;
            }
            co_return taken;
        }
        co_return proto::error_reply("unknown operation " + *op + " on queue " + *name);
    }
};

StatusEndpointServer::StatusEndpointServer(StatusObjects& objects, std::string key,
                                           StatusLimits limits)
    : impl_(std::make_unique<Impl>(objects, std::move(key), limits)) {}

StatusEndpointServer::~StatusEndpointServer() { shutdown(); }

void StatusEndpointServer::listen(const std::string& address_text, std::int64_t port) {
    std::lock_guard lock(impl_->listen_mutex);
    // Once listening, a further call changes nothing, even with another address or port.
    if (impl_->listening) return;
    // Checked before the cast to 16 bits below, which would turn 65536 into 0, the request for a
    // port of the system's choice.
    if (port < 0 || port > 65535)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "status port out of range");
    error_code ec;
    auto address = asio::ip::make_address(address_text, ec);
    if (ec) throw boost::system::system_error(ec, "status endpoint address");
    if (!address.is_loopback())
        throw std::system_error(std::make_error_code(std::errc::address_not_available),
                                "the status endpoint serves the loopback interface only");
    tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port));
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol());
    try {
        platform::prepare_listen_socket(acceptor);
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
    } catch (...) {
        // Leaves the acceptor closed, so that a later listen() can open it again.
        acceptor.close(ec);
        throw;
    }
    impl_->listening = true;
    // Read back from the socket, because with port 0 the system picks the number.
    bound_port_ = acceptor.local_endpoint().port();
}

void StatusEndpointServer::serve() {
    Impl& impl = *impl_;
    {
        std::lock_guard lock(impl.serve_mutex);
        // A shutdown() that came first wins: the loop is never started.
        if (impl.stopped) return;
        impl.serving = true;
    }
    struct Finished {
        Impl& impl;
        ~Finished() {
            {
                std::lock_guard lock(impl.serve_mutex);
                impl.serving = false;
            }
            impl.serve_cv.notify_all();
        }
    } finished{impl};
    asio::co_spawn(impl.ctx, impl.accept_loop(), Impl::task_end("accepting"));
    // Nothing that fails inside the loop ends the endpoint: a failure that escapes a
    // handler is noted and the loop runs on.
    for (;;) {
        try {
            // Returns when no work is left, not on a stop call: after stop_all() the coroutines
            // first run to their end and clean up. When a handler throws, run() can be entered
            // again without a restart, which the enclosing loop does.
            impl.ctx.run();
            return;
        } catch (const std::exception& e) {
            proto::diagnostic(logging::Level::Error,
                              std::string("status endpoint loop: ") + e.what());
        } catch (...) {
            proto::diagnostic(logging::Level::Error, "status endpoint loop: unknown failure");
        }
    }
}

void StatusEndpointServer::shutdown() {
    // Must not be called from the loop thread while serve() runs, since it would wait for itself.
    // The wait gives up the mutex, so serve() can clear its flag, and it keeps the reference in
    // the posted handler valid. Repeated calls are harmless.
    Impl& impl = *impl_;
    {
        std::unique_lock lock(impl.serve_mutex);
        impl.stopped = true;
        if (impl.serving) {
            asio::post(impl.ctx, [&impl] { impl.stop_all(); });
            impl.serve_cv.wait(lock, [&impl] { return !impl.serving; });
        }
    }
    std::lock_guard lock(impl.listen_mutex);
    error_code ignored;
    // Also frees the port when listen() succeeded but serve() never ran.
    impl.acceptor.close(ignored);
}

StatusEndpointCounts StatusEndpointServer::counts() const {
    std::lock_guard lock(impl_->counts_mutex);
    return impl_->counts;
}

bool StatusEndpointServer::wait_for_counts(
    const std::function<bool(const StatusEndpointCounts&)>& condition,
    std::chrono::milliseconds timeout) const {
    // The condition is called with this mutex held, so it must not call counts() itself. The
    // result is the condition's last answer: false means it still did not hold when the time ran
    // out.
    std::unique_lock lock(impl_->counts_mutex);
    return impl_->counts_cv.wait_for(lock, timeout,
                                     [&] { return condition(impl_->counts); });
}

}  // namespace courier
