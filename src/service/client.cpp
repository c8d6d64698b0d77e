#include "service/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "service/errors.h"
#include "service/json_input.h"
#include "service/json_text.h"
#include "service/timer_delay.h"
#include "service/utf8.h"

namespace courier {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

double wall_clock_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Throws when the running coroutine has been cancelled, so that a wait woken by a
// cancellation is not mistaken for a wake-up from our own side.
asio::awaitable<void> throw_if_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// --- text ------------------------------------------------------------------------------

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Precondition: s is valid UTF-8.
void strip_trailing_space(std::string& s) {
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (!is_unicode_space(utf8::decode(s, start).code_point)) break;
        s.resize(start);
    }
}

// --- handshake -------------------------------------------------------------------------

bool is_false_like(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return true;
        case nlohmann::json::value_t::boolean: return !v.get<bool>();
        case nlohmann::json::value_t::number_integer: return v.get<std::int64_t>() == 0;
        case nlohmann::json::value_t::number_unsigned: return v.get<std::uint64_t>() == 0;
        case nlohmann::json::value_t::number_float: return v.get<double>() == 0.0;
        case nlohmann::json::value_t::string: return v.get_ref<const std::string&>().empty();
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object:
        case nlohmann::json::value_t::binary: return v.empty();
        default: return false;
    }
}

// A text shows as its characters, anything else as its JSON form.
std::string printable(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Whether a JSON value names the data-source id as a number (an id sent back as text
// names nothing).
bool same_id(const nlohmann::json& v, std::int64_t id) {
    if (v.is_number_integer()) return v.get<std::int64_t>() == id;
    if (v.is_number_unsigned()) return id >= 0 && v.get<std::uint64_t>() == static_cast<std::uint64_t>(id);
    if (v.is_number_float()) return v.get<double>() == static_cast<double>(id);
    return false;
}

// A sequence id from the greeting: a whole JSON number of 0 or more, however written
// (100, 100.0, 1e2), or decimal digits in a text. Numbers written with a fraction or an
// exponent arrive as doubles; beyond 2^53 those no longer name one whole number exactly,
// so they are refused rather than rounded.
std::optional<std::int64_t> whole_number(const nlohmann::json& v) {
    if (v.is_number_float()) {
        constexpr double kExact = 9007199254740992.0;  // 2^53
        const double d = v.get<double>();
        if (!std::isfinite(d) || d < 0 || d > kExact || d != std::floor(d)) return {};
        return static_cast<std::int64_t>(d);
    }
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < 0) return {};
        return i;
    }
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s.empty() || s.size() > 18) return {};
        std::int64_t n = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return {};
            n = n * 10 + (c - '0');
        }
        return n;
    }
    return {};
}

// Every line from the server after the handshake is a request (or the greeting). The
// envelope reads a line with an integer "sequence_id" as a reply, which would let it
// skip the request rules; such a line is read again without it, as a request.
MessagePtr parse_request_line(const std::string& line) {
    auto request = std::make_shared<Message>();
    request->parse_raw_data(line);
    if (!request->is_reply()) return request;
    auto doc = nlohmann::ordered_json::parse(line);
    doc.erase("sequence_id");
    request = std::make_shared<Message>();
    request->parse_raw_data(doc.dump());
    return request;
}

bool is_connection_loss(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::connection_aborted || ec == asio::error::broken_pipe ||
           ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
           ec == asio::error::not_connected || ec == asio::error::timed_out ||
           ec == asio::error::shut_down;
}

asio::awaitable<void> put_when_room(Queue& queue, int priority, MessagePtr message) {
    co_await queue.async_put(priority, std::move(message));
}

}  // namespace

// --- task handles ----------------------------------------------------------------------

// A task of the client: cancelled through its own timer, so that both disconnect and the
// application (through the spawner's cancellation) can end it.
struct Client::TaskHandle {
    TaskHandle(const asio::any_io_executor& ex, std::string n)
        : name(std::move(n)), cancel_timer(ex, Clock::time_point::max()) {}

    void cancel() {
        if (done || cancelled) return;
        cancelled = true;
        cancel_timer.cancel();
    }

    std::string name;
    asio::steady_timer cancel_timer;
    bool cancelled = false;
    bool done = false;
    std::exception_ptr failure;
    std::optional<std::string> result;
};

// --- connection halves -----------------------------------------------------------------

struct Client::LineReader {
    std::shared_ptr<tls::Stream> stream;
    std::string buffer;
};

// Outgoing bytes of one connection. write() appends and starts the flush if idle; the
// flush writes in pieces so that buffered() falls as the socket takes the data.
// It counts the bytes the socket has taken: a server still reading what was sent before
// a keep-alive probe is not silent.
struct Client::LineWriter : std::enable_shared_from_this<Client::LineWriter> {
    LineWriter(std::shared_ptr<tls::Stream> s, const asio::any_io_executor& ex)
        : stream(std::move(s)), drained(ex, Clock::time_point::max()) {}

    static constexpr std::size_t PIECE = 64 * 1024;

    std::size_t buffered() const { return pending.size() + (in_flight.size() - written); }

    void write(std::string_view text) {
        pending.append(text);
        pending.push_back('\n');
        if (!writing) flush();
    }

    // Appends one line that `reply` writes straight into the outgoing buffer (a large
    // reply is not copied into a line of its own first); returns its bytes.
    std::size_t write_reply(const Message& reply) {
        const std::size_t before = pending.size();
        reply.serialize_into(pending);
        pending.push_back('\n');
        if (!writing) flush();
        return pending.size() - before;
    }

    void flush() {
        if (failed) return;
        if (written == in_flight.size()) {
            in_flight.clear();
            written = 0;
            in_flight.swap(pending);
        }
        if (in_flight.empty()) {
            writing = false;
            return;
        }
        writing = true;
        const std::size_t n = std::min(PIECE, in_flight.size() - written);
        stream->async_write_some(asio::buffer(in_flight.data() + written, n),
                                 [self = shared_from_this()](error_code ec, std::size_t n) {
                                     self->on_written(ec, n);
                                 });
    }

    void on_written(const error_code& ec, std::size_t n) {
        if (failed) return;
        if (ec) {
            error = ec;
            close();
            return;
        }
        written += n;
        taken += n;
        flush();
        if (buffered() <= Client::WRITE_LOW_WATER) drained.cancel();
    }

    void close() {
        if (!failed) {
            failed = true;
            stream->close();
        }
        writing = false;
        drained.cancel();
    }

    std::shared_ptr<tls::Stream> stream;
    std::uint64_t taken = 0;  // bytes the socket has taken in all
    std::string pending;
    std::string in_flight;
    std::size_t written = 0;
    bool writing = false;
    bool failed = false;
    error_code error;
    // Never expires; cancelled to wake the senders waiting for the drain.
    asio::steady_timer drained;
};

// The answer awaited after a keep-alive probe.
struct Client::KeepAliveAnswer {
    explicit KeepAliveAnswer(const asio::any_io_executor& ex) : timer(ex) {}

    void complete(std::string line) {
        if (answered) return;
        answered = true;
        value = std::move(line);
        timer.cancel();
    }

    void cancel() {
        if (answered) return;
        cancelled = true;
        timer.cancel();
    }

    // True when answered in time, false after the time ran out.
    asio::awaitable<bool> wait(std::chrono::milliseconds within) {
        if (answered) co_return true;
        timer.expires_after(within);
        error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await throw_if_cancelled();
        if (answered) co_return true;
        if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
        co_return false;
    }

    asio::steady_timer timer;
    bool answered = false;
    bool cancelled = false;
    std::string value;
};

// --- construction ----------------------------------------------------------------------

Client::Client(const Config& config, asio::any_io_executor loop,
               std::shared_ptr<tls::Context> ssl_context, Spawner spawn, Timing timing)
    : loop(std::move(loop)),
      config(config),
      _ssl_context(std::move(ssl_context)),
      _logger(logging::get_logger("client")),
      _queue(this->loop, QUEUE_CAPACITY),
      _connect_time(std::numeric_limits<double>::quiet_NaN()),
      _spawn(std::move(spawn)),
      _timing(timing) {
    if (!_spawn) {
        _spawn = [ex = this->loop](std::string, asio::awaitable<void> task) {
            asio::co_spawn(ex, std::move(task), asio::detached);
        };
    }
}

Client::Client(const Config& config, asio::io_context& loop,
               std::shared_ptr<tls::Context> ssl_context, Spawner spawn, Timing timing)
    : Client(config, asio::any_io_executor(loop.get_executor()), std::move(ssl_context),
             std::move(spawn), timing) {}

Client::~Client() {
    _alive.reset();
    // Workers blocked on the full queue would otherwise never return.
    _queue.shutdown();
    _executor.shutdown();
}

void Client::add_handler(std::shared_ptr<BaseHandler> handler) {
    std::string name = handler->method();
    {
        std::lock_guard lock(_message_stats_mutex);
        auto it = std::find_if(_message_stats.begin(), _message_stats.end(),
                               [&](const auto& entry) { return entry.first == name; });
        if (it != _message_stats.end()) {
            it->second = 0;
        } else {
            _message_stats.emplace_back(name, 0);
        }
    }
    _handlers[std::move(name)] = std::move(handler);
}

// --- tasks -----------------------------------------------------------------------------

namespace {

// Runs `body` until it ends or `cancel_timer` is cancelled (by disconnect) or the task
// itself is cancelled (by the application), then reports how it ended.
asio::awaitable<void> run_task(std::shared_ptr<void> handle, asio::steady_timer& cancel_timer,
                               asio::awaitable<void> body, std::weak_ptr<int> alive,
                               std::function<void(std::exception_ptr, bool)> finish) {
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, std::move(body), asio::deferred),
        cancel_timer.async_wait(asio::deferred));
    auto [order, failure, timer_ec] = co_await std::move(group).async_wait(
        asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    auto state = co_await asio::this_coro::cancellation_state;
    const bool outer_cancelled = state.cancelled() != asio::cancellation_type::none;
    if (!alive.lock()) co_return;
    finish(failure, outer_cancelled || order[0] != 0);
    handle.reset();
}

}  // namespace

Client::TaskPtr Client::make_task(std::string name) {
    return std::make_shared<TaskHandle>(loop, std::move(name));
}

void Client::launch(const TaskPtr& task, asio::awaitable<void> body,
                    std::function<void(const TaskPtr&)> on_end) {
    auto finish = [task, on_end = std::move(on_end)](std::exception_ptr failure, bool cancelled) {
        task->done = true;
        if (cancelled) task->cancelled = true;
        if (!task->cancelled) task->failure = failure;
        if (on_end) on_end(task);
    };
    _spawn(task->name,
           run_task(task, task->cancel_timer, std::move(body), _alive, std::move(finish)));
}

void Client::_log_task_failure(const TaskPtr& task) {
    if (task->failure) {
        _logger.exception(fmt::format("unhandled failure in task {}", task->name), task->failure);
    }
}

double Client::_loop_time() const {
    const auto now = _timing.clock ? _timing.clock() : Clock::now();
    return std::chrono::duration<double>(now.time_since_epoch()).count();
}

std::uint64_t Client::_bytes_taken() const { return _writer ? _writer->taken : 0; }

// --- start / disconnect ----------------------------------------------------------------

void Client::start() {
    // One attempt at a time: a second one would take over the link's reader and writer
    // while the first still used them. (Two forced resumes at once both start.)
    if (_main_task && !_main_task->done && !_main_task->cancelled) {
        _logger.debug("already started");
        return;
    }
    // A start by hand (after a forced disconnect) replaces the one arranged after a drop.
    if (_reconnect_task) {
        _reconnect_task->cancel();
        _reconnect_task.reset();
    }
    _disconnecting = false;
    _queue.clear_closed();
    auto task = make_task("client.main");
    _main_task = task;
    launch(task, _main(task), [this](const TaskPtr& t) { _reconnect_timeout(t); });
}

asio::awaitable<void> Client::_main(std::weak_ptr<TaskHandle> task) {
    auto result = co_await connect();
    if (auto t = task.lock()) t->result = std::move(result);
}

std::optional<bool> Client::disconnect() {
    if (_disconnecting) {
        _logger.debug("already disconnecting");
        return std::nullopt;
    }
    _logger.debug("disconnecting");
    _disconnecting = true;
    _queue.set_closed();
    _connect_time = std::numeric_limits<double>::quiet_NaN();

    if (_keep_alive_task) {
        _keep_alive_task->cancel();
        _keep_alive_task.reset();
    }
    if (_keep_alive_future) {
        _keep_alive_future->cancel();
        _keep_alive_future.reset();
    }
    if (_response_handler_task) {
        _response_handler_task->cancel();
        _response_handler_task.reset();
    }
    if (_main_task) {
        _main_task->cancel();
        _main_task.reset();
    }
    if (_writer) _writer->close();
    _writer.reset();
    _reader.reset();
    return true;
}

std::future<void> Client::post_start() {
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    asio::post(loop, [this, promise] {
        try {
            start();
            promise->set_value();
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return future;
}

std::future<std::optional<bool>> Client::post_disconnect() {
    auto promise = std::make_shared<std::promise<std::optional<bool>>>();
    auto future = promise->get_future();
    asio::post(loop, [this, promise] {
        try {
            promise->set_value(disconnect());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return future;
}

void Client::close_queue_for_shutdown() { _queue.shutdown(); }

// --- framing ---------------------------------------------------------------------------

void Client::send_raw(std::string_view text) {
    if (!_writer || _writer->failed) throw NotConnected();
    _writer->write(text);
    _bytes_sent += static_cast<std::int64_t>(text.size() + 1);
}

asio::awaitable<std::optional<std::string>> Client::_readline() {
    auto reader = _reader;
    if (!reader) co_return std::nullopt;
    error_code ec;
    const std::size_t n = co_await asio::async_read_until(
        *reader->stream, asio::dynamic_buffer(reader->buffer, MAX_LINE_BYTES + 1), '\n',
        asio::redirect_error(asio::use_awaitable, ec));
    std::string raw;
    if (!ec) {
        raw = reader->buffer.substr(0, n);
        reader->buffer.erase(0, n);
    } else if (ec == asio::error::not_found) {
        throw ProtocolError(
            fmt::format("received a line longer than {} bytes", MAX_LINE_BYTES));
    } else if (ec == asio::error::eof) {
        raw.swap(reader->buffer);
    } else {
        co_await throw_if_cancelled();
        if (!is_connection_loss(ec) && ec.category() == boost::system::system_category()) {
            throw boost::system::system_error(ec);
        }
        // Resets, aborts and TLS-level truncation all mean the link is gone.
        _logger.debug("error in _readline: {}", ec.message());
        co_return std::nullopt;
    }
    _bytes_recd += static_cast<std::int64_t>(raw.size());
    if (!utf8::is_valid(raw)) throw ProtocolError("received bytes that are not UTF-8");
    strip_trailing_space(raw);
    co_return raw;
}

// --- connection attempt ----------------------------------------------------------------

// The authorization handshake: sends the pairs, reads one reply per pair; returns the number of
// data sources authorized, or nothing when a reply line is missing.
asio::awaitable<std::optional<int>> Client::_authorize(const std::vector<ConnectionPair>& pairs) {
    // The log shows each password as asterisks only.
    json::Writer masked;
    json::Writer line;
    masked.begin_array();
    line.begin_array();
    for (const auto& [id, password] : pairs) {
        masked.begin_array().value(id).value(std::string(utf8::count_code_points(password), '*')).end_array();
        line.begin_array().value(id).value(password).end_array();
    }
    masked.end_array();
    line.end_array();
    _logger.debug("sending authorization config: {}", masked.str());
    send_raw(line.str());

    // One reply per pair sent, taken in the order they come.
    int authorized = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        auto reply = co_await _readline();
        _logger.debug("handshake data: {}", reply.value_or(""));
        if (!reply || reply->empty()) co_return std::nullopt;
        nlohmann::json data;
        try {
            data = json::parse(*reply);
        } catch (const nlohmann::json::exception& e) {
            throw ProtocolError(fmt::format("handshake reply is not JSON: {}", e.what()));
        }
        if (!data.is_array() || data.size() < 2) {
            throw ProtocolError("handshake reply is not an [id, authorized] array");
        }
        if (is_false_like(data[1])) {
            _logger.warning("not authorized: {}", printable(data[0]));
            for (const auto& pair : pairs) {
                if (!same_id(data[0], pair.first)) continue;
                if (std::find(_not_authorized.begin(), _not_authorized.end(), pair) ==
                    _not_authorized.end()) {
                    _not_authorized.push_back(pair);
                }
            }
            _qty_not_authorized = static_cast<std::int64_t>(_not_authorized.size());
        } else {
            ++authorized;
        }
    }
    co_return authorized;
}

asio::awaitable<std::optional<std::string>> Client::connect() {
    // Pairs the server refused earlier are not sent again.
    std::vector<ConnectionPair> pairs;
    for (auto& pair : config.get_varn_connection_config()) {
        const bool refused = std::any_of(_not_authorized.begin(), _not_authorized.end(),
                                         [&](const ConnectionPair& r) { return r == pair; });
        if (!refused) pairs.push_back(std::move(pair));
    }
    if (pairs.empty()) co_return std::string("stop");

    const std::string host = config.get_varn_server_host();
    const std::string port = std::to_string(config.get_varn_server_port());
    std::unique_ptr<tls::Stream> opened;
    try {
        opened = co_await tls::Stream::connect(*_ssl_context, host, port);
    } catch (const tls::TlsError& e) {
        _logger.error("Unable to establish secure connection. Error: {}", e.what());
        co_return std::nullopt;
    } catch (const proxy::ProxyError& e) {
        _logger.info("unable to connect to {}:{} through proxy {}, Error: {}", host, port,
                     e.proxy(), e.what());
        co_return std::nullopt;
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        _logger.info("unable to connect to {}:{}, Error: {}", host, port, e.code().message());
        co_return std::nullopt;
    }
    std::shared_ptr<tls::Stream> stream(std::move(opened));
    _reader = std::make_shared<LineReader>(LineReader{stream, {}});
    _writer = std::make_shared<LineWriter>(stream, loop);
    const auto writer = _writer;

    _logger.info("Connected to {}", stream->remote_endpoint());
    _connect_time = wall_clock_now();
    ++_qty_connections;

    const std::optional<int> authorized = co_await _authorize(pairs);
    if (!authorized) co_return std::nullopt;
    if (*authorized == 0) co_return std::string("stop");

    // Resent replies go out before the new sender starts.
    co_await _do_resume();
    // A disconnect may have come between the reads of the handshake: it has dropped this
    // link already, and its cancellation reaches this coroutine only at its next wait. A
    // sender or keep-alive started now would serve no link, and nothing would end them.
    if (_writer != writer) co_return std::nullopt;
    if (!_response_handler_task) {
        _response_handler_task = make_task("client.responses");
        launch(_response_handler_task, _handle_responses(),
               [this](const TaskPtr& t) { _log_task_failure(t); });
    }
    if (!_keep_alive_task) {
        _keep_alive_task = make_task("client.keep_alive");
        launch(_keep_alive_task, _keep_alive(),
               [this](const TaskPtr& t) { _log_task_failure(t); });
    }

    // Read loop: one-character lines answer keep-alive probes, others are requests.
    for (;;) {
        auto received = co_await _readline();
        if (!received || received->empty()) break;
        _prev_com_time = _loop_time();
        if (utf8::count_code_points(*received) == 1) {
            if (_keep_alive_future && !_keep_alive_future->answered) {
                _keep_alive_future->complete(std::move(*received));
            }
            continue;
        }
        ++_qty_queries;
        auto request = parse_request_line(*received);
        const auto method = request->get_payload_method();
        auto it = method ? _handlers.find(*method) : _handlers.end();
        if (it != _handlers.end()) {
            _logger.debug("received method '{}' qid: {}", *method, request->get_query_id());
            _dispatch(std::move(request), it->first, it->second, received->size());
            // Past its bound the backlog holds the server back by not reading; a control
            // request read before that is started ahead of every waiting bulk one.
            if (_executor.full()) co_await _executor.wait_for_room();
        } else {
            const std::string name = method ? *method : std::string(NO_METHOD_NAME);
            _logger.critical("Unhandled request method: {}", name);
            MessagePtr error = Message::create_error(request->get_query_id(),
                                                     INVALID_HANDLER_METHOD,
                                                     fmt::format("invalid method {}", name));
            co_await _queue.async_put(Queue::PRIORITY_HIGH, std::move(error));
        }
    }

    _logger.warning("server disconnected");
    co_return std::nullopt;
}

// --- resume ----------------------------------------------------------------------------

asio::awaitable<void> Client::_do_resume() {
    auto line = co_await _readline();
    if (!line || line->empty()) throw ProtocolError("no greeting from the server");
    const MessagePtr greeting = parse_request_line(*line);
    const auto prev = whole_number(greeting->get_payload_value("prev_sequence"));
    if (!prev) throw ProtocolError("greeting without a whole-number prev_sequence");
    const std::int64_t server_seq = *prev;
    // Optional: the highest id the server has received, which lies above the greeting
    // while it waits for a resend to fill a hole.
    std::int64_t highest = server_seq;
    if (const auto value = greeting->get_payload_value("highest_sequence"); !value.is_null()) {
        const auto h = whole_number(value);
        if (!h) throw ProtocolError("greeting with a highest_sequence that is not a whole number");
        highest = std::max(highest, *h);
    }
    _logger.debug("previous sequence id from server: {}", server_seq);
    if (highest > _current_sequence_id.load()) _continue_numbering_above(highest);

    if (server_seq == 0) {
        _logger.debug("Server restarted, nothing to resume");
        co_return;
    }
    const std::int64_t current = _current_sequence_id.load();
    // Ids up to the floor were given by an earlier process: this one never resends them.
    const std::int64_t asked = std::max(server_seq, _numbering_floor);
    if (asked < current) {
        _logger.info("Server requested sequence ID {} and the previous sequence was {}",
                     server_seq, current);
    } else {
        _logger.debug("No resume required");
        co_return;
    }
    if (current - asked > static_cast<std::int64_t>(_sent_message_cache.size())) {
        _logger.info("Not going to resume any queries because there aren't enough in the cache");
        _sent_message_cache.clear();
        co_return;
    }
    std::vector<MessagePtr> resend;
    while (!_sent_message_cache.empty()) {
        // Nothing at or below what the server holds goes out again.
        if (_sent_message_cache.back()->get_sequence_id() <= asked) break;
        MessagePtr reply = _sent_message_cache.take_back();
        const bool last = reply->get_sequence_id() == asked + 1;
        resend.push_back(std::move(reply));
        if (last) break;
    }
    // The resent replies go back into the cache, oldest first: should the link drop
    // again before the server has them all, the next greeting finds them there instead
    // of losing them for good.
    for (auto it = resend.rbegin(); it != resend.rend(); ++it) _sent_message_cache.push_back(*it);
    _logger.info("Going to resend {} messages", resend.size());
    for (const auto& reply : resend) {
        send_raw(reply->serialize());
        _logger.debug("resent query id {}, sequence id: {}", reply->get_query_id(),
                      reply->get_sequence_id());
    }
    _logger.debug("resume complete");
}

// A greeting above every id this process has given names replies of an earlier agent
// process (the server holds them; this process started since). Numbering on from 1 would
// give the server ids it already holds, and it could only guess which process a reply
// came from: the numbering goes on above the highest id the server names instead, so
// that every id names one reply for the server, whichever process sent it. The cache
// holds only ids below that then, which the server never asks for again.
void Client::_continue_numbering_above(std::int64_t server_seq) {
    _logger.info("Server holds sequence ID {} above this process's last sequence ID {}; "
                 "numbering continues above it",
                 server_seq, _current_sequence_id.load());
    _sent_message_cache.clear();
    _current_sequence_id = server_seq;
    _numbering_floor = server_seq;
}

// --- response sender -------------------------------------------------------------------

asio::awaitable<void> Client::_handle_responses() {
    for (;;) {
        MessagePtr reply = co_await _queue.async_get();
        if (!reply) {
            _logger.error("unknown response type: {}", "null");
            continue;
        }
        _sent_message_cache.push_back(reply);
        const std::int64_t seq = ++_current_sequence_id;
        reply->set_sequence_id(seq);
        _logger.debug("sending query id {}, sequence id: {}", reply->get_query_id(), seq);

        auto writer = _writer;
        if (!writer || writer->failed) co_return;
        _bytes_sent += static_cast<std::int64_t>(writer->write_reply(*reply));
        // The cache holds up to 1500 replies for a resend; row replies kept as they are
        // would add up to many MiB. Its byte budget counts them as packed. While other
        // replies wait to be written, the packing thread does it (this loop carries every
        // stream of the link); otherwise, and when the packer's backlog is full, here.
        const bool behind = _queue.size() > 0;
        if (behind && reply->payload_text_to_pack() && _packer.submit(reply)) {
            _sent_message_cache.defer_newest();
        } else {
            reply->pack_payload();
            _sent_message_cache.recount_newest();
        }
        if (!behind) _packer.flush();
        // Flow control: let the socket take the backlog before the next reply.
        if (writer->buffered() > WRITE_HIGH_WATER) {
            while (!writer->failed && writer->buffered() > WRITE_LOW_WATER) {
                error_code ec;
                co_await writer->drained.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                co_await throw_if_cancelled();
            }
        }
        if (writer->failed) co_return;
    }
}

// --- keep-alive ------------------------------------------------------------------------

asio::awaitable<void> Client::_keep_alive() {
    const auto period = _timing.keep_alive_period;
    const auto answer_time = _timing.keep_alive_answer_time;
    const double period_s = std::chrono::duration<double>(period).count();
    _prev_com_time = _loop_time();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(period);
        co_await timer.async_wait(asio::use_awaitable);
        if (_prev_com_time + period_s > _loop_time()) continue;
        // The link is not read while the backlog is at its bound: an answer would sit
        // behind the unread requests, and the server is plainly there.
        if (_executor.reading_paused()) continue;
        auto answer = std::make_shared<KeepAliveAnswer>(loop);
        _keep_alive_future = answer;
        _logger.debug("sending keep alive");
        send_raw("k");
        const bool answered = co_await _await_answer(*answer, _loop_time());
        if (_keep_alive_future == answer) _keep_alive_future.reset();
        if (!answered) break;
    }
    _logger.info("keep alive ping timeout after {:g} seconds",
                 std::chrono::duration<double>(answer_time).count());
    _reconnect_timeout(nullptr);
}

// The probe waits behind whatever was queued before it, a large reply perhaps, which a
// slow link takes long to carry. The answer time therefore runs from the later of the
// probe's queueing and the last check that found the socket had taken more bytes: a
// server that keeps reading keeps the link, one that takes nothing for the whole answer
// time loses it. The checks come at least once a second (and once a keep-alive period,
// for tests that move the clock by hand), so a server is credited at most that much.
asio::awaitable<bool> Client::_await_answer(KeepAliveAnswer& answer, double queued_at) {
    const double answer_s = std::chrono::duration<double>(_timing.keep_alive_answer_time).count();
    const auto writer = _writer;
    std::uint64_t seen = writer ? writer->taken : 0;
    double from = queued_at;
    for (;;) {
        const double now = _loop_time();
        if (writer && writer->taken != seen) {
            seen = writer->taken;
            from = now;
        }
        const double left = from + answer_s - now;
        if (left <= 0) co_return answer.answered;
        const auto wait = std::min<std::chrono::milliseconds>(
            {_timing.keep_alive_period, std::chrono::milliseconds(1000),
             std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(left))});
        if (co_await answer.wait(wait)) co_return true;
    }
}

// --- end of a main task ----------------------------------------------------------------

void Client::_reconnect_timeout(const TaskPtr& task) {
    if (task && !task->cancelled) {
        if (task->failure) {
            _log_task_failure(task);
        } else if (task->result && *task->result == "stop") {
            _logger.warning("Not going to attempt to reconnect");
            disconnect();
            return;
        }
    }
    if (_disconnecting) return;
    disconnect();
    std::int64_t seconds = 0;
    try {
        seconds = config.get_connection_retry_timeout();
    } catch (...) {
        _logger.exception("cannot arrange the next connection attempt", std::current_exception());
        return;
    }
    _logger.debug("will reconnect after {} seconds", seconds);
    _arrange_start(seconds);
}

void Client::_arrange_start(std::int64_t seconds) {
    auto body = [](Client* self, std::chrono::steady_clock::duration delay) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(delay);
        co_await timer.async_wait(asio::use_awaitable);
        self->_reconnect_task.reset();
        self->start();
    };
    if (_reconnect_task) _reconnect_task->cancel();
    _reconnect_task = make_task("client.reconnect");
    launch(_reconnect_task, body(this, timer_delay(seconds, std::chrono::seconds(1))),
           [this](const TaskPtr& t) { _log_task_failure(t); });
}

// --- handlers --------------------------------------------------------------------------

void Client::_dispatch(MessagePtr request, const std::string& method,
                       const std::shared_ptr<BaseHandler>& handler, std::size_t line_bytes) {
    {
        std::lock_guard lock(_message_stats_mutex);
        for (auto& [name, count] : _message_stats) {
            if (name == method) {
                ++count;
                break;
            }
        }
    }
    ++_active_queries;
    std::weak_ptr<int> alive = _alive;
    _executor.submit(RequestDispatch::is_bulk(method), line_bytes,
                     [this, alive, handler, request = std::move(request)]() mutable {
        std::exception_ptr failure;
        try {
            handler->handle(request, _queue);
        } catch (...) {
            failure = std::current_exception();
        }
        // Moved, so the worker keeps no reference: the exception is released on the loop
        // thread, after the loop has read it.
        asio::post(loop, [this, alive, request = std::move(request),
                          failure = std::move(failure)] {
            if (!alive.lock()) return;
            _handler_complete(request, failure);
        });
    });
}

void Client::_handler_complete(const MessagePtr& request, const std::exception_ptr& failure) {
    if (failure) {
        const std::string text = failure_text(failure);
        _logger.critical("Error in handler: {}", text);
        MessagePtr error =
            Message::create_error(request->get_query_id(), GENERIC_ERROR, "Error: " + text);
        try {
            _queue.put_nowait(Queue::PRIORITY_HIGH, error);
        } catch (const QueueFull&) {
            // Keep the error rather than drop it: it goes in as soon as there is room.
            _logger.debug("error reply for {} waits for room in the response queue",
                          request->get_query_id());
            _spawn("client.error_reply", put_when_room(_queue, Queue::PRIORITY_HIGH, error));
        }
    }
    --_active_queries;
    _logger.debug("finished request {}", request->get_query_id());
}

// --- getters ---------------------------------------------------------------------------

std::int64_t Client::get_connected_time() const {
    const double t = _connect_time.load();
    if (std::isnan(t)) return 0;
    return static_cast<std::int64_t>(std::floor(wall_clock_now() - t));
}

CounterList Client::get_message_stats() const {
    std::lock_guard lock(_message_stats_mutex);
    return _message_stats;
}

CounterList Client::get_network_stats() const {
    return {{"bytes_sent", _bytes_sent.load()}, {"bytes_recd", _bytes_recd.load()}};
}

}  // namespace courier
