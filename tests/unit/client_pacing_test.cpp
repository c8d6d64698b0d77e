// The server connection's fixed figures seen from the server's side: how many replies wait
// in the response queue, which replies overtake the ones waiting, and how long the client
// waits before it connects again.
#include "client_harness.h"

#include "service/errors.h"

#include <atomic>

namespace courier::test {
namespace {

// A handler that streams `chunks` low-priority replies of `size` bytes each, numbered in
// their payload.
void add_flood(ClientHarness& h, const std::string& pad, int chunks) {
    h.add("flood", [&pad, chunks](const MessagePtr& m, Queue& q) {
        for (int i = 0; i < chunks; ++i) {
            auto r = m->copy();
            r->set_payload_raw(fmt::format(R"({{"n": {}, "pad": "{}"}})", i, pad));
            if (i == chunks - 1) r->set_is_final(true);
            q.put(Queue::PRIORITY_LOW, r);
        }
    });
}

// Behind a server that reads nothing, the response queue fills up to ten replies and a
// handler's next put waits.
TEST(ClientPacing, TenRepliesWaitInTheQueue) {
    const std::string pad(256 * 1024, 'x');
    ClientHarness h;
    add_flood(h, pad, 200);
    h.start();
    auto conn = h.accept_authorized();
    ASSERT_TRUE(conn);
    conn->pause_reading();
    conn->write_line(request("f", "flood"));
    Queue& queue = h.client->get_queue();
    for (int i = 0; i < 1000 && queue.blocked_puts() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(queue.blocked_puts(), 1u);
    // Once the socket's buffers are full too, the sender takes nothing more.
    std::size_t most = 0;
    for (int i = 0; i < 30; ++i) {
        most = std::max(most, queue.size());
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(most, 10u);
    EXPECT_EQ(queue.size(), 10u);
    conn->resume_reading();
    for (int i = 0; i < 200; ++i) ASSERT_FALSE(parse(conn->read_line()).is_null()) << i;
}

// The client's own error replies (an unknown method, a handler that failed) go out at
// high priority: ahead of the low-priority replies that waited in the queue before them.
TEST(ClientPacing, ErrorRepliesOvertakeQueuedLowPriorityReplies) {
    struct Case {
        const char* name;
        std::string request;
        std::string seen_in_log;  // once the client has dealt with the request
        std::int64_t code;
    };
    const std::vector<Case> cases = {
        {"unknown method", request("e", "nosuch"), "Unhandled request method: nosuch",
         INVALID_HANDLER_METHOD},
        {"handler failure", request("e", "fail"), "finished request e", GENERIC_ERROR},
    };
    constexpr int kChunks = 60;
    const std::string pad(1024 * 1024, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientHarness h;
        add_flood(h, pad, kChunks);
        h.add("fail", [](const MessagePtr&, Queue&) { throw std::runtime_error("boom"); });
        h.start();
        auto conn = h.accept_authorized();
        ASSERT_TRUE(conn);
        conn->pause_reading();
        conn->write_line(request("f", "flood"));
        Queue& queue = h.client->get_queue();
        for (int i = 0; i < 1000 && queue.blocked_puts() == 0; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(queue.blocked_puts(), 1u);
        conn->write_line(c.request);
        ASSERT_TRUE(h.logs.wait_for(c.seen_in_log)) << h.logs.dump();
        // The sender waits for the socket: what it has handed over is all that may come
        // before the error reply (a reply it is writing counts as handed over).
        std::uint64_t taken = 0;
        for (int i = 0; i < 20; ++i) {
            taken = h.run([&] { return ClientTestAccess::bytes_taken(*h.client); });
            std::this_thread::sleep_for(10ms);
        }
        conn->resume_reading();

        int error_at = -1;
        std::size_t line_bytes = 0;
        for (int i = 0; i < kChunks + 1; ++i) {
            auto line = conn->read_line();
            ASSERT_TRUE(line) << "reply " << i;
            auto r = parse(line);
            if (r["query_id"] == "e") {
                error_at = i;
                EXPECT_EQ(r["error"]["code"], c.code);
            } else if (line_bytes == 0) {
                line_bytes = line->size() + 1;
            }
        }
        ASSERT_GE(error_at, 0);
        ASSERT_GT(line_bytes, 0u);
        const auto handed_over = static_cast<int>(taken / line_bytes) + 1;
        // Ten replies waited in the queue beside it; a low priority would put it after them.
        EXPECT_LE(error_at, handed_over + 1) << "taken " << taken;
    }
}

// After a dropped link the next attempt comes retry_timeout seconds later (1 here).
TEST(ClientPacing, ReconnectionWaitsTheRetryTimeoutInSeconds) {
    ClientHarness h;
    h.start();
    auto conn = h.accept_authorized();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(h.logs.wait_for("Server restarted, nothing to resume"));
    const auto dropped = std::chrono::steady_clock::now();
    conn->close();
    ASSERT_TRUE(h.logs.wait_for("will reconnect after 1 seconds"));
    auto again = h.server.accept(10s);
    ASSERT_TRUE(again);
    EXPECT_GE(std::chrono::steady_clock::now() - dropped, 900ms);
}

}  // namespace
}  // namespace courier::test
