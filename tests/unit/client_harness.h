// Shared pieces of the Client tests: a client on its own loop thread talking to a scripted
// TLS server, a log capture, and access to the client's resume state.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config_fixtures.h"
#include "service/client.h"
#include "service/logging_config.h"
#include "test_certs.h"
#include "tls_test_server.h"

namespace courier {

struct ClientTestAccess {
    // Bytes the current link's socket has taken. Loop thread.
    static std::uint64_t bytes_taken(const Client& c) { return c._bytes_taken(); }
    // Fills the sent-message cache with replies numbered first..last (query ids "c<n>")
    // and sets the sequence id to last. Loop thread or before start.
    static void preload(Client& c, std::int64_t first, std::int64_t last) {
        c._sent_message_cache.clear();
        for (std::int64_t n = first; n <= last; ++n) {
            auto reply = std::make_shared<Message>(QueryId(fmt::format("c{}", n)), true);
            reply->set_sequence_id(n);
            c._sent_message_cache.push_back(reply);
        }
        c._current_sequence_id = last;
    }
    // Per cached reply: its sequence id, the bytes its payload is held in and its text.
    struct CachedReply {
        std::int64_t sequence_id;
        std::size_t stored_size;
        std::string payload;
    };
    static std::vector<CachedReply> cache_contents(Client& c) {
        std::vector<CachedReply> out;
        c._sent_message_cache.for_each([&](const MessagePtr& m) {
            out.push_back({m->get_sequence_id(), m->payload_stored_size(), m->get_payload_raw()});
        });
        return out;
    }
    static std::vector<std::int64_t> cache_ids(Client& c) {
        std::vector<std::int64_t> ids;
        c._sent_message_cache.for_each(
            [&](const MessagePtr& m) { ids.push_back(m->get_sequence_id()); });
        return ids;
    }
    static ReplyCache& cache(Client& c) { return c._sent_message_cache; }
};

namespace test {

using namespace std::chrono_literals;

struct LogLine {
    logging::Level level;
    std::string logger;
    std::string message;
};

class LogCapture {
public:
    LogCapture() {
        logging::set_root_level(logging::Level::Debug);
        id_ = logging::add_handler([this](const logging::Record& r, const std::string&) {
            std::lock_guard lock(mutex_);
            lines_.push_back({r.level, std::string(r.logger), std::string(r.message)});
            cv_.notify_all();
        });
    }
    ~LogCapture() {
        logging::remove_handler(id_);
        logging::set_root_level(logging::Level::Info);
    }

    std::vector<LogLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines of the "client" logger whose message contains `text`.
    std::vector<LogLine> find(const std::string& text) const {
        std::vector<LogLine> out;
        for (auto& l : lines())
            if (l.message.find(text) != std::string::npos) out.push_back(l);
        return out;
    }
    // Waits until `count` lines contain `text`.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 10s,
                  std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (auto& l : lines_)
                if (l.message.find(text) != std::string::npos) ++n;
            return n >= count;
        });
    }
    // Everything captured, for failure messages.
    std::string dump() const {
        std::string out;
        for (auto& l : lines())
            out += fmt::format("{} {} {}\n", static_cast<int>(l.level), l.logger,
                               l.message.substr(0, 300));
        return out;
    }
    bool has(const std::string& text, logging::Level level) const {
        for (auto& l : find(text))
            if (l.level == level) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<LogLine> lines_;
    int id_ = 0;
};

// A handler built from a function.
class FnHandler : public BaseHandler {
public:
    FnHandler(std::string name, std::function<void(const MessagePtr&, Queue&)> fn)
        : name_(std::move(name)), fn_(std::move(fn)) {}
    std::string method() const override { return name_; }
    void handle(const MessagePtr& m, Queue& q) override { fn_(m, q); }

private:
    std::string name_;
    std::function<void(const MessagePtr&, Queue&)> fn_;
};

inline std::string greeting(std::int64_t prev_sequence,
                            std::optional<std::int64_t> highest_sequence = std::nullopt) {
    if (highest_sequence)
        return fmt::format(
            R"({{"query_id": 0, "payload": {{"prev_sequence": {}, "highest_sequence": {}}}}})",
            prev_sequence, *highest_sequence);
    return fmt::format(R"({{"query_id": 0, "payload": {{"prev_sequence": {}}}}})", prev_sequence);
}

inline std::string request(const std::string& query_id, const std::string& method,
                           const std::string& extra = "") {
    return fmt::format(R"({{"query_id": "{}", "payload": {{"method": "{}"{}}}}})", query_id,
                       method, extra);
}

inline nlohmann::json parse(const std::optional<std::string>& line) {
    if (!line) return nullptr;
    return nlohmann::json::parse(*line);
}

struct HarnessOptions {
    // Data-source sections of config.ini.
    std::string sources = "[db1]\nid = 1\npassword = secret-one\n";
    ClientTiming timing{};
    // Use the certificate of a CA that the client does not trust.
    bool untrusted_server = false;
    // Point the client at a port nothing listens on.
    bool refused_port = false;
};

class ClientHarness {
public:
    explicit ClientHarness(HarnessOptions options = {})
        : certs(make_test_certs(cert_dir.path())),
          server(options.untrusted_server ? certs.untrusted_server_cert : certs.server_cert,
                 options.untrusted_server ? certs.untrusted_server_key : certs.server_key),
          port(options.refused_port ? unused_local_port() : server.port()),
          config(fmt::format("[DEFAULT]\nretry_timeout = 1\n\n[server]\nhost = 127.0.0.1\n"
                             "port = {}\n\n{}",
                             port, options.sources)),
          work(boost::asio::make_work_guard(io)) {
        auto context = std::make_shared<tls::Context>(certs.ca_cert.string(), true);
        client = std::make_unique<Client>(config.config(), io, context, counting_spawner(),
                                          options.timing);
        thread = std::thread([this] { io.run(); });
    }

    ~ClientHarness() {
        if (client) {
            client->close_queue_for_shutdown();
            // Workers the shutdown released report back on the loop, where an error reply
            // may start waiting for room: let them, so that the cancellation below finds
            // every task.
            for (int i = 0; i < 1000 && client->get_qty_active_queries() > 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::promise<void> done;
            boost::asio::post(io, [&] {
                client->disconnect();
                // Disconnect leaves the pause before a reconnection and an error reply
                // waiting for room; the application's end cancels those.
                for (auto& t : tasks_)
                    if (!t->ended && (t->name == "client.reconnect" ||
                                      t->name == "client.error_reply"))
                        t->cancel.emit(boost::asio::cancellation_type::terminal);
                done.set_value();
            });
            done.get_future().get();
            // Every task must end on its cancellation before the loop stops.
            std::unique_lock lock(tasks_mutex_);
            if (!tasks_ended_.wait_for(lock, 60s, [&] { return tasks_running_ == 0; })) {
                lock.unlock();
                std::promise<std::string> names;
                boost::asio::post(io, [&] {
                    std::string text;
                    for (auto& t : tasks_)
                        if (!t->ended) text += t->name + " ";
                    names.set_value(text);
                });
                ADD_FAILURE() << "client tasks still running after disconnect: "
                              << names.get_future().get();
            }
        }
        work.reset();
        io.stop();
        thread.join();
        client.reset();
    }

    // Runs fn on the loop thread and waits for it.
    template <typename Fn>
    auto run(Fn fn) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto f = task.get_future();
        boost::asio::post(io, [&task] { task(); });
        return f.get();
    }

    void add(std::string name, std::function<void(const MessagePtr&, Queue&)> fn) {
        client->add_handler(std::make_shared<FnHandler>(std::move(name), std::move(fn)));
    }

    void start() { client->post_start().get(); }

    // Whether every task the client has spawned so far ends within `limit`.
    bool tasks_end_within(std::chrono::seconds limit) {
        std::unique_lock lock(tasks_mutex_);
        return tasks_ended_.wait_for(lock, limit, [&] { return tasks_running_ == 0; });
    }

    // Accepts the next connection that sends its authorization line (skipping attempts
    // the client gave up on), answers it with `replies` and sends the greeting.
    std::unique_ptr<TlsTestConnection> accept_authorized(
        std::int64_t prev_sequence = 0, std::vector<std::string> replies = {"[1, true]"},
        std::optional<std::int64_t> highest_sequence = std::nullopt) {
        std::unique_ptr<TlsTestConnection> conn;
        std::optional<std::string> auth;
        for (int attempt = 0; attempt < 5 && !auth; ++attempt) {
            conn = server.accept();
            if (!conn) return nullptr;
            auth = conn->read_line();
        }
        if (!auth) return nullptr;
        last_auth_line = *auth;
        for (auto& r : replies) conn->write_line(r);
        conn->write_line(greeting(prev_sequence, highest_sequence));
        return conn;
    }

    TempDir cert_dir;
    TestCerts certs;
    TlsTestServer server;
    std::uint16_t port;
    TempConfig config;
    LogCapture logs;

private:
    // The client's tasks, spawned on the loop; the list is only touched there.
    struct SpawnedTask {
        std::string name;
        boost::asio::cancellation_signal cancel;
        bool ended = false;
    };
    std::vector<std::shared_ptr<SpawnedTask>> tasks_;
    std::mutex tasks_mutex_;
    std::condition_variable tasks_ended_;
    int tasks_running_ = 0;

    Client::Spawner counting_spawner() {
        return [this](std::string name, boost::asio::awaitable<void> body) {
            auto task = std::make_shared<SpawnedTask>();
            task->name = std::move(name);
            tasks_.push_back(task);
            {
                std::lock_guard lock(tasks_mutex_);
                ++tasks_running_;
            }
            boost::asio::co_spawn(
                io, std::move(body),
                boost::asio::bind_cancellation_slot(
                    task->cancel.slot(), [this, task](std::exception_ptr) {
                        task->ended = true;
                        std::lock_guard lock(tasks_mutex_);
                        --tasks_running_;
                        tasks_ended_.notify_all();
                    }));
        };
    }

public:
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::unique_ptr<Client> client;
    std::thread thread;
    std::string last_auth_line;
};

}  // namespace test
}  // namespace courier
