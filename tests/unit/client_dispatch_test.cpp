// The client's worker pool: control requests beside long bulk ones, and the bounded
// backlog of requests that holds the server back by not reading.
#include "client_harness.h"

#include "service/request_handlers.h"

#include <atomic>

namespace courier::test {
namespace {

// Holds the bulk handlers until the test lets them go, and counts them.
class Gate {
public:
    // Blocks until a permit is there (or everything is released).
    void pass() {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_ || permits_ > 0; });
        if (!open_) --permits_;
        ++left_;
    }
    void let_one_go() {
        std::lock_guard lock(mutex_);
        ++permits_;
        changed_.notify_all();
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int entered() const {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    bool wait_entered(int n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return entered_ >= n; });
    }

    // Declared after the harness: opens the gate before the harness waits for the workers,
    // however the test ends.
    struct OpenOnExit {
        Gate& gate;
        ~OpenOnExit() { gate.open(); }
    };

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    int left_ = 0;
    int permits_ = 0;
    bool open_ = false;
};

// Waits until a value stops at `expected` (polling); false when it never gets there.
template <typename Fn>
bool settles_at(Fn value, std::int64_t expected, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (value() == expected) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Every bulk method: a gated handler that answers with one final low-priority reply.
void add_gated_bulk(ClientHarness& h, Gate& gate) {
    for (const char* method : {"query", "log", "random"}) {
        h.add(method, [&gate](const MessagePtr& m, Queue& q) {
            gate.pass();
            auto r = m->copy();
            r->set_payload_raw("[]");
            r->set_is_final(true);
            q.put(Queue::PRIORITY_LOW, r);
        });
    }
}

// Bulk requests hold at most nine of the ten workers, whatever their method; every kind
// of control request is answered while they hold them, ahead of the bulk requests that
// wait for a worker.
TEST(ClientDispatch, ControlRequestsAreServedWhileBulkRequestsHoldTheWorkers) {
    Gate gate;  // outlives the harness, whose end waits for the workers
    ClientHarness h;
    Gate::OpenOnExit release{gate};
    add_gated_bulk(h, gate);
    const char* control[] = {"ping", "status", "monitor_status", "ctrdbg", "force_resume"};
    for (const char* method : control) {
        if (std::string(method) == "ping") {
            h.client->add_handler(std::make_shared<PingHandler>());
            continue;
        }
        h.add(method, [](const MessagePtr& m, Queue& q) {
            auto r = m->copy();
            r->set_payload_raw("[\"done\"]");
            r->set_is_final(true);
            q.put(Queue::PRIORITY_HIGH, r);
        });
    }
    h.start();
    auto conn = h.accept_authorized();
    ASSERT_TRUE(conn);
    // Fourteen bulk requests of the three methods: nine start, five wait.
    const char* bulk[] = {"query", "log", "random"};
    for (int i = 0; i < 14; ++i) conn->write_line(request(fmt::format("b{}", i), bulk[i % 3]));
    ASSERT_TRUE(gate.wait_entered(9)) << h.logs.dump();
    ASSERT_TRUE(settles_at([&] { return h.client->get_qty_messages(); }, 14));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(gate.entered(), 9) << "a tenth bulk request took the last worker";

    for (const char* method : control) {
        SCOPED_TRACE(method);
        conn->write_line(request(method, method));
        auto reply = parse(conn->read_line());
        ASSERT_FALSE(reply.is_null()) << "no answer while the bulk requests run\n" << h.logs.dump();
        EXPECT_EQ(reply["query_id"], method);
        EXPECT_EQ(reply["final"], true);
    }
    EXPECT_EQ(gate.entered(), 9);

    // Let them all go: every bulk request ends with its final reply.
    gate.open();
    int finals = 0;
    for (int i = 0; i < 14; ++i) {
        auto reply = parse(conn->read_line());
        ASSERT_FALSE(reply.is_null()) << "bulk reply " << i;
        if (reply["final"] == true) ++finals;
    }
    EXPECT_EQ(finals, 14);
}

struct BoundCase {
    const char* name;
    std::size_t line_bytes;  // each request line, line feed not counted
    // Requests read while nine bulk ones run: 9 plus the backlog at its bound.
    std::int64_t read_at_bound;
};

class ClientBacklogBound : public ::testing::TestWithParam<BoundCase> {};

// With nine bulk requests running, the client reads requests into the backlog until it
// holds 256 of them or 4 MiB of request lines, then reads nothing more: the rest stays in
// the socket, which holds the server back. Each request that leaves the backlog lets one
// more line in. The keep-alive does not probe the link it has stopped reading.
TEST_P(ClientBacklogBound, ReadingStopsAtTheBoundAndGoesOnWhenRoomIsMade) {
    const auto& c = GetParam();
    Gate gate;
    HarnessOptions options;
    options.timing.keep_alive_period = 200ms;
    options.timing.keep_alive_answer_time = 300ms;
    ClientHarness h(options);
    Gate::OpenOnExit release{gate};
    add_gated_bulk(h, gate);
    h.start();
    auto conn = h.accept_authorized();
    ASSERT_TRUE(conn);
    const std::int64_t sent = c.read_at_bound + 40;
    for (std::int64_t i = 0; i < sent; ++i) {
        std::string line = request(fmt::format("q{:04}", i), "query", ", \"pad\": \"\"");
        line.insert(line.size() - 3, std::string(c.line_bytes - line.size(), 'x'));
        ASSERT_EQ(line.size(), c.line_bytes);
        conn->write_line(line);
    }
    ASSERT_TRUE(gate.wait_entered(9));
    auto read = [&] { return h.client->get_qty_messages(); };
    ASSERT_TRUE(settles_at(read, c.read_at_bound)) << "read " << read();
    // Longer than two keep-alive periods with nothing read.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(read(), c.read_at_bound);
    EXPECT_EQ(h.client->get_qty_connections(), 1);
    EXPECT_TRUE(h.logs.find("sending keep alive").empty()) << h.logs.dump();

    // One bulk request ends, a waiting one starts: exactly one more line is read.
    gate.let_one_go();
    ASSERT_TRUE(gate.wait_entered(10));
    ASSERT_TRUE(settles_at(read, c.read_at_bound + 1)) << "read " << read();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(read(), c.read_at_bound + 1);

    // All go: everything sent is read and answered on the same link.
    gate.open();
    for (std::int64_t i = 0; i < sent;) {
        auto line = conn->read_line(20s);
        ASSERT_TRUE(line) << "reply " << i;
        if (*line == "k") {  // a probe once the link is quiet again
            conn->write_line("k");
            continue;
        }
        ++i;
    }
    EXPECT_EQ(read(), sent);
    EXPECT_EQ(h.client->get_qty_connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, ClientBacklogBound,
    ::testing::Values(
        // 256 waiting requests of 100 bytes: the count is the bound.
        BoundCase{"count", 100, 9 + 256},
        // 60,000-byte lines: the 70th waiting one reaches 4 MiB (69 lines are 4,140,000
        // bytes, 70 are 4,200,000).
        BoundCase{"bytes", 60000, 9 + 70}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace courier::test
