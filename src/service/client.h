// The agent's one link to the agent server: TLS connection, authorization handshake,
// resume of missed replies, request dispatch to the worker pool, numbered replies,
// keep-alive and reconnection.
//
// Every operation runs on the event loop's thread except the handlers (worker pool) and
// the counter getters (any thread). Other threads reach start/disconnect through
// post_start/post_disconnect.
//
// Lifetime: destroy the client on the loop thread or after the loop has stopped; its
// tasks are ended by disconnect (or by the application cancelling them), and coroutine
// frames left in a loop that never runs again are only destroyed, never resumed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tls.h"
#include "service/agent_facade.h"
#include "service/config.h"
#include "service/logging_config.h"
#include "service/message.h"
#include "service/reply_cache.h"
#include "service/reply_packer.h"
#include "service/request_dispatch.h"
#include "service/request_handlers.h"
#include "service/response_queue.h"

namespace courier {

namespace asio = boost::asio;

// The server broke the line protocol (line too long, bytes that are not UTF-8, a handshake
// reply or greeting of the wrong form). Ends the connection attempt.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A write or a drain wait found no connection any more.
class NotConnected : public std::runtime_error {
public:
    NotConnected() : std::runtime_error("not connected") {}
};

// Keep-alive timing of the client; only tests shorten it.
struct ClientTiming {
    std::chrono::milliseconds keep_alive_period{std::chrono::seconds(60)};
    std::chrono::milliseconds keep_alive_answer_time{std::chrono::seconds(5)};
    // The clock against which the last activity is measured when the keep-alive timer
    // fires; steady_clock when empty. Tests set it to decide what "a period of silence" is.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

class Client {
public:
    // Starts a named task on the loop; the application passes its task registry so that
    // the client's tasks show up in its task list. The default is a plain co_spawn.
    using Spawner = std::function<void(std::string name, asio::awaitable<void> task)>;

    using Timing = ClientTiming;

    static constexpr std::size_t QUEUE_CAPACITY = 10;
    static constexpr std::size_t CACHE_SIZE = ReplyCache::MAX_REPLIES;
    static constexpr std::size_t WORKER_THREADS = RequestDispatch::WORKERS;
    // Longest received line, line feed not counted.
    static constexpr std::size_t MAX_LINE_BYTES = 65536;
    // Flow control of the outgoing buffer: after writing a reply the sender waits while
    // more than WRITE_HIGH_WATER bytes are unwritten, until at most WRITE_LOW_WATER are
    // left. 64 KiB keeps a large reply or two in flight without letting a slow server
    // make us buffer much; 16 KiB restarts the sender before the socket runs dry.
    static constexpr std::size_t WRITE_HIGH_WATER = 64 * 1024;
    static constexpr std::size_t WRITE_LOW_WATER = 16 * 1024;
    // Text in place of the method name for a request that names none.
    static constexpr std::string_view NO_METHOD_NAME = "null";

    Client(const Config& config, asio::any_io_executor loop,
           std::shared_ptr<tls::Context> ssl_context, Spawner spawn = {}, Timing timing = {});
    Client(const Config& config, asio::io_context& loop, std::shared_ptr<tls::Context> ssl_context,
           Spawner spawn = {}, Timing timing = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Registers a handler under its method name, (re)setting that method's count to 0.
    void add_handler(std::shared_ptr<BaseHandler> handler);

    // Loop thread only.
    void start();
    // True, or nullopt when a disconnect is already in force.
    std::optional<bool> disconnect();
    // The main task: one connection attempt and its read loop. "stop" when there is
    // nothing (left) to authorize; nullopt otherwise.
    asio::awaitable<std::optional<std::string>> connect();
    // Appends one line (text plus "\n") to the outgoing buffer; never waits. Throws
    // NotConnected when there is no connection.
    void send_raw(std::string_view text);

    // Any thread: hand start/disconnect to the loop, in the order of the calls.
    std::future<void> post_start();
    std::future<std::optional<bool>> post_disconnect();

    // Releases workers blocked on the full queue; the application calls it when closing.
    void close_queue_for_shutdown();
    Queue& get_queue() { return _queue; }

    // Counters, readable from any thread.
    std::int64_t get_connected_time() const;
    std::int64_t get_qty_connections() const { return _qty_connections.load(); }
    std::int64_t get_qty_messages() const { return _qty_queries.load(); }
    std::int64_t get_qty_active_queries() const { return _active_queries.load(); }
    std::int64_t get_qty_not_authorized() const { return _qty_not_authorized.load(); }
    CounterList get_message_stats() const;
    std::int64_t get_current_sequence_id() const { return _current_sequence_id.load(); }
    CounterList get_network_stats() const;

    asio::any_io_executor loop;
    const Config& config;

private:
    friend struct ClientTestAccess;

    struct TaskHandle;
    struct LineReader;
    struct LineWriter;
    struct KeepAliveAnswer;
    using TaskPtr = std::shared_ptr<TaskHandle>;

    TaskPtr make_task(std::string name);
    void launch(const TaskPtr& task, asio::awaitable<void> body,
                std::function<void(const TaskPtr&)> on_end);
    asio::awaitable<void> _main(std::weak_ptr<TaskHandle> task);
    asio::awaitable<std::optional<std::string>> _readline();
    asio::awaitable<std::optional<int>> _authorize(const std::vector<ConnectionPair>& pairs);
    asio::awaitable<void> _do_resume();
    void _continue_numbering_above(std::int64_t server_seq);
    asio::awaitable<void> _handle_responses();
    asio::awaitable<void> _keep_alive();
    asio::awaitable<bool> _await_answer(KeepAliveAnswer& answer, double queued_at);
    void _reconnect_timeout(const TaskPtr& task);
    void _arrange_start(std::int64_t seconds);
    void _dispatch(MessagePtr request, const std::string& method,
                   const std::shared_ptr<BaseHandler>& handler, std::size_t line_bytes);
    void _handler_complete(const MessagePtr& request, const std::exception_ptr& failure);
    void _log_task_failure(const TaskPtr& task);
    double _loop_time() const;
    // Bytes the current link's socket has taken so far (loop thread).
    std::uint64_t _bytes_taken() const;

    std::shared_ptr<tls::Context> _ssl_context;
    logging::Logger& _logger;
    std::shared_ptr<LineReader> _reader;
    std::shared_ptr<LineWriter> _writer;
    TaskPtr _response_handler_task;
    TaskPtr _main_task;
    std::map<std::string, std::shared_ptr<BaseHandler>, std::less<>> _handlers;
    Queue _queue;
    ReplyCache _sent_message_cache{_logger};
    // Packs written replies for the cache off the loop (declared after the cache: it goes
    // first, and no packed result reaches the cache after that).
    ReplyPacker _packer{loop, [this](const MessagePtr& reply) { _sent_message_cache.recount(reply); }};
    std::atomic<std::int64_t> _current_sequence_id{0};
    // The id this process numbered on above (0: from 1); ids up to it are not its own.
    std::int64_t _numbering_floor = 0;
    // The worker pool, its two lanes and the bounded backlog of requests.
    RequestDispatch _executor{loop};
    bool _disconnecting = false;
    std::vector<ConnectionPair> _not_authorized;
    TaskPtr _keep_alive_task;
    double _prev_com_time = 0;
    std::shared_ptr<KeepAliveAnswer> _keep_alive_future;
    // Wall-clock seconds; NaN while not connected.
    std::atomic<double> _connect_time;
    std::atomic<std::int64_t> _qty_connections{0};
    std::atomic<std::int64_t> _qty_queries{0};
    // Registration order; the live list is only touched under the mutex so that readers
    // on other threads can copy it.
    mutable std::mutex _message_stats_mutex;
    CounterList _message_stats;
    std::atomic<std::int64_t> _active_queries{0};
    std::atomic<std::int64_t> _bytes_recd{0};
    std::atomic<std::int64_t> _bytes_sent{0};

    std::atomic<std::int64_t> _qty_not_authorized{0};
    // The start arranged after a drop; a start made earlier by hand supersedes it.
    TaskPtr _reconnect_task;
    Spawner _spawn;
    Timing _timing;
    // Expires with the client: completions from the worker pool check it.
    std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

}  // namespace courier
