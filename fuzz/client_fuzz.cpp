// The agent's whole read loop against a server that sends arbitrary bytes.
//
// Each input is one real connection: the Client connects over TLS to a loopback
// peer on this process, the peer reads the authorization line and then sends the
// input, closes with a TLS close-notify and waits for the client to hang up. The
// first byte picks what the input covers:
//   even: the handshake reply and greeting are correct, the rest is the read loop;
//   odd:  the input starts at the handshake reply (handshake and greeting parsing).
// A TLS handshake per input keeps this at a few hundred inputs a second at best;
// the line-level parsing is fuzzed much faster by message_fuzz.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "fuzz_util.h"
#include "service/client.h"
#include "service/config.h"
#include "service/request_handlers.h"

using namespace courier;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

class FnHandler : public BaseHandler {
public:
    using Fn = void (*)(const MessagePtr&, Queue&);
    FnHandler(std::string name, Fn fn) : name_(std::move(name)), fn_(fn) {}
    std::string method() const override { return name_; }
    void handle(const MessagePtr& m, Queue& q) override { fn_(m, q); }

private:
    std::string name_;
    Fn fn_;
};

// Counts the client's running tasks (the reconnect timer aside) and notes the end of
// each main task.
struct TaskWatch {
    std::mutex mutex;
    std::condition_variable cv;
    int running = 0;
    int mains_ended = 0;

    void ended(bool main_task, bool counted) {
        std::lock_guard lock(mutex);
        if (counted) --running;
        if (main_task) ++mains_ended;
        cv.notify_all();
    }
    template <typename Pred>
    void wait(Pred pred, const char* what) {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, 20s, pred)) {
            std::fprintf(stderr, "client_fuzz: the client did not finish: %s\n", what);
            std::abort();
        }
    }
};

struct Setup {
    Setup() : work(asio::make_work_guard(io)) {
        fuzz::quiet_debug_logging();
        const auto dir = fuzz::scratch_dir() / "client";
        // No reconnection within the run: each input starts the client by hand.
        fuzz::write_text(dir / "config.ini",
                         "[DEFAULT]\nretry_timeout = 3600\n\n[server]\nhost = 127.0.0.1\n"
                         "port = " +
                             std::to_string(peer.port()) +
                             "\n\n[db1]\nid = 1\npassword = fuzz-password\n");
        config = std::make_unique<Config>((dir / "config.ini").string(), dir.string(),
                                          (dir / "bin").string());
        auto context = std::make_shared<tls::Context>(fuzz::certs().ca_cert.string(), true);
        Client::Spawner spawner = [this](std::string name, asio::awaitable<void> task) {
            const bool main_task = name == "client.main";
            const bool counted = name != "client.reconnect";
            if (counted) {
                std::lock_guard lock(watch.mutex);
                ++watch.running;
            }
            asio::co_spawn(io, std::move(task), [this, main_task, counted](std::exception_ptr) {
                watch.ended(main_task, counted);
            });
        };
        client = std::make_unique<Client>(*config, io, context, spawner);
        client->add_handler(std::make_shared<PingHandler>());
        client->add_handler(std::make_shared<FnHandler>("echo", [](const MessagePtr& m, Queue& q) {
            auto reply = m->copy();
            reply->set_is_final(true);
            q.put(Queue::PRIORITY_MED, reply);
        }));
        client->add_handler(std::make_shared<FnHandler>(
            "fail", [](const MessagePtr&, Queue&) { throw std::runtime_error("handler failed"); }));
        thread = std::thread([this] { io.run(); });
    }

    fuzz::TlsPeer peer;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::unique_ptr<Config> config;
    TaskWatch watch;
    std::unique_ptr<Client> client;
    std::thread thread;
};

Setup& setup() {
    // Kept for the process: libFuzzer ends it with exit(), and tearing down a loop
    // thread at that point gains nothing.
    static Setup* s = new Setup;
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Setup& s = setup();
    const bool fuzz_handshake = (data[0] & 1) != 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    int mains_before;
    {
        std::lock_guard lock(s.watch.mutex);
        mains_before = s.watch.mains_ended;
    }
    std::thread server([&] {
        if (!s.peer.accept()) return;
        if (!s.peer.read_line()) return;
        if (!fuzz_handshake) {
            s.peer.write("[1, true]\n{\"query_id\": 0, \"payload\": {\"prev_sequence\": 0}}\n");
        }
        s.peer.write(bytes);
        s.peer.finish(10s);
    });
    s.client->post_start().get();
    s.watch.wait([&] { return s.watch.mains_ended > mains_before; }, "read loop");
    server.join();
    // The end of the main task disconnects, and the client's other tasks then end too.
    // Handlers may stay blocked on a full response queue: like in the program, the
    // next connection drains it.
    s.watch.wait([&] { return s.watch.running == 0; }, "tasks");
    return 0;
}
