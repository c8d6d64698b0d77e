// The server connection against a scripted TLS server on 127.0.0.1.
#include "client_harness.h"

#include "service/errors.h"
#include "test_util.h"

#include <atomic>


namespace courier::test {
namespace {

const std::string kTwoSources =
    "[db1]\nid = 1\npassword = secret-one\n\n[db2]\nid = 2\npassword = p\xc3\xa4ssw\xc3\xb6rd\n";

HarnessOptions two_sources() {
    HarnessOptions o;
    o.sources = kTwoSources;
    return o;
}

// --- handshake ----------------------------------------------------------------------------

TEST(ClientHandshake, SendsPairsAndNeverLogsPasswords) {
    ClientHarness h(two_sources());
    h.start();
    auto conn = h.accept_authorized(0, {"[1, true]", "[2, true]"});
    ASSERT_TRUE(conn);
    EXPECT_EQ(h.last_auth_line, R"([[1, "secret-one"], [2, "p\u00e4ssw\u00f6rd"]])");
    ASSERT_TRUE(h.logs.wait_for("Server restarted, nothing to resume"));

    // Asterisks as many as the password has characters.
    EXPECT_TRUE(h.logs.has(R"(sending authorization config: [[1, "**********"], [2, "********"]])",
                           logging::Level::Debug));
    EXPECT_TRUE(h.logs.has("handshake data: [1, true]", logging::Level::Debug));
    EXPECT_TRUE(h.logs.has(fmt::format("Connected to 127.0.0.1:{}", h.port), logging::Level::Info));
    for (const auto& line : h.logs.lines()) {
        EXPECT_EQ(line.message.find("secret-one"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("p\xc3\xa4ssw"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("p\\u00e4ssw"), std::string::npos) << line.message;
    }
    EXPECT_EQ(h.client->get_qty_connections(), 1);
    EXPECT_EQ(h.client->get_qty_not_authorized(), 0);
}

struct RefusalCase {
    const char* name;
    const char* second_reply;
    std::int64_t refused;
    const char* next_auth_line;
};

class ClientRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ClientRefusal, RefusedPairIsLeftOutOfLaterAttempts) {
    const auto& c = GetParam();
    ClientHarness h(two_sources());
    h.start();
    auto conn = h.accept_authorized(0, {"[1, true]", c.second_reply});
    ASSERT_TRUE(conn);
    ASSERT_TRUE(h.logs.wait_for("not authorized: 2")) << h.logs.dump();
    EXPECT_TRUE(h.logs.has("not authorized: 2", logging::Level::Warning));
    // The link goes on with the authorized source.
    ASSERT_TRUE(h.logs.wait_for("Server restarted, nothing to resume"));
    EXPECT_EQ(h.client->get_qty_not_authorized(), c.refused);

    conn->close();
    ASSERT_TRUE(h.logs.wait_for("will reconnect after 1 seconds"));
    auto conn2 = h.accept_authorized(0, {"[1, true]"});
    ASSERT_TRUE(conn2);
    EXPECT_EQ(h.last_auth_line, c.next_auth_line);
    EXPECT_EQ(h.client->get_qty_connections(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientRefusal,
    ::testing::Values(
        RefusalCase{"false", "[2, false]", 1, R"([[1, "secret-one"]])"},
        RefusalCase{"zero", "[2, 0]", 1, R"([[1, "secret-one"]])"},
        RefusalCase{"null", "[2, null]", 1, R"([[1, "secret-one"]])"},
        RefusalCase{"empty_text", R"([2, ""])", 1, R"([[1, "secret-one"]])"},
        RefusalCase{"float_id", "[2.0, []]", 1, R"([[1, "secret-one"]])"},
        // An id sent back as text names no pair.
        RefusalCase{"id_as_text", R"(["2", false])", 0,
                    R"([[1, "secret-one"], [2, "p\u00e4ssw\u00f6rd"]])"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientHandshake, AllRefusedStopsForGood) {
    ClientHarness h(two_sources());
    h.start();
    auto conn = h.accept_authorized(0, {"[1, false]", "[2, false]"});
    ASSERT_TRUE(conn);
    ASSERT_TRUE(h.logs.wait_for("Not going to attempt to reconnect"));
    EXPECT_TRUE(h.logs.has("Not going to attempt to reconnect", logging::Level::Warning));
    EXPECT_EQ(h.client->get_qty_not_authorized(), 2);
    EXPECT_TRUE(conn->wait_closed());
    // Well past the retry timeout: no new attempt.
    EXPECT_FALSE(h.server.accept(2500ms));
    EXPECT_EQ(h.server.connections_seen(), 1);
    EXPECT_TRUE(h.client->get_queue().is_closed());
}

TEST(ClientHandshake, NoDataSourceMakesNoConnection) {
    HarnessOptions o;
    o.sources = "";
    ClientHarness h(o);
    h.start();
    ASSERT_TRUE(h.logs.wait_for("Not going to attempt to reconnect"));
    EXPECT_FALSE(h.server.accept(1500ms));
    EXPECT_EQ(h.server.connections_seen(), 0);
}

// --- requests and replies -----------------------------------------------------------------

TEST(ClientRequests, UnknownMethodGetsCodeOneAtHighPriority) {
    ClientHarness h;
    h.client->add_handler(std::make_shared<PingHandler>());
    h.start();
    auto conn = h.accept_authorized();
    ASSERT_TRUE(conn);

    conn->write_line(request("q1", "nosuch"));
    auto reply = parse(conn->read_line());
    ASSERT_FALSE(reply.is_null());
    EXPECT_EQ(reply["query_id"], "q1");
    EXPECT_EQ(reply["final"], true);
    EXPECT_EQ(reply["error"]["code"], INVALID_HANDLER_METHOD);
    EXPECT_EQ(reply["error"]["text"], "invalid method nosuch");
    EXPECT_TRUE(h.logs.has("Unhandled request method: nosuch", logging::Level::Critical));

    // A request without a method at all.
    conn->write_line(R"({"query_id": 7, "payload": {"sql": "x"}})");
    reply = parse(conn->read_line());
    ASSERT_FALSE(reply.is_null());
    EXPECT_EQ(reply["query_id"], 7);
    EXPECT_EQ(reply["error"]["text"], "invalid method null");

    EXPECT_EQ(h.client->get_qty_messages(), 2);
    EXPECT_EQ(h.client->get_message_stats(), (CounterList{{"ping", 0}}));
    EXPECT_EQ(h.client->get_qty_active_queries(), 0);
}
// The method name comes from the server: one with a line feed must not split its
// record into a second line that looks like a record of its own.
TEST(ClientRequests, MethodNameWithLineFeedStaysOnOneLogLine) {
    std::mutex mutex;
    std::vector<std::string> written;
    // Records as the log file gets them (those with a trace continue on further lines).
    const int id = logging::add_handler([&](const logging::Record& r, const std::string& line) {
        if (!r.trace.empty()) return;
        std::lock_guard lock(mutex);
        written.push_back(line);
    });
    ClientHarness h;
    h.start();
    auto conn = h.accept_authorized();
    ASSERT_TRUE(conn);
    const std::string forged = "2026-01-01 00:00:00 INFO     client      authorized";
    const std::string method = "nosuch\n" + forged + "\r";
    conn->write_line(nlohmann::json{{"query_id", "lf"}, {"payload", {{"method", method}}}}.dump());
    auto reply = parse(conn->read_line());
    ASSERT_FALSE(reply.is_null());
    EXPECT_EQ(reply["error"]["text"], "invalid method " + method);
    logging::remove_handler(id);

    std::lock_guard lock(mutex);
    bool found = false;
    for (const auto& line : written) {
        EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 2) << line;
        EXPECT_TRUE(line.ends_with("\r\n")) << line;
        if (line.find("Unhandled request method: nosuch\\n" + forged + "\\r\r\n") !=
            std::string::npos)
            found = true;
    }
    EXPECT_TRUE(found) << h.logs.dump();
}

TEST(ClientRequests, FailingHandlerGetsCodeZeroAndEarlierRepliesStillGo) {
    ClientHarness h;
    h.add("fail", [](const MessagePtr& m, Queue& q) {
        for (int i = 0; i < 2; ++i) {
            auto r = m->copy();
            r->set_payload_raw(fmt::format("[{}]", i));
            q.put(Queue::PRIORITY_LOW, r);
        }
        throw std::runtime_error("boom");
    });
    h.start();
    auto conn = h.accept_authorized();
    ASSERT_TRUE(conn);
    conn->write_line(request("f1", "fail"));

    std::vector<nlohmann::json> replies;
    for (int i = 0; i < 3; ++i) {
        auto r = parse(conn->read_line());
        ASSERT_FALSE(r.is_null());
        replies.push_back(r);
    }
    int data = 0, errors = 0;
    for (auto& r : replies) {
        EXPECT_EQ(r["query_id"], "f1");
        if (r.contains("error")) {
            ++errors;
            EXPECT_EQ(r["error"]["code"], GENERIC_ERROR);
            EXPECT_EQ(r["error"]["text"], "Error: boom");
        } else {
            ++data;
        }
    }
    EXPECT_EQ(data, 2);
    EXPECT_EQ(errors, 1);
    ASSERT_TRUE(h.logs.wait_for("finished request f1"));
    EXPECT_TRUE(h.logs.has("Error in handler: boom", logging::Level::Critical));
    EXPECT_EQ(h.client->get_qty_active_queries(), 0);
    EXPECT_EQ(h.client->get_message_stats(), (CounterList{{"fail", 1}}));
    EXPECT_EQ(h.client->get_current_sequence_id(), 3);
}

// With the queue full when a handler fails, its error reply is kept and goes out once
// there is room.
TEST(ClientRequests, FailureWhileQueueIsFullIsNotLost) {
    // What the handler uses is declared before the harness, so it outlives the handler's
    // worker, which the harness ends.
    const std::string big(1024 * 1024, 'x');
    std::atomic<int> puts{0};
    ClientHarness h;
    h.add("fill", [&](const MessagePtr& m, Queue& q) {
        for (int i = 0; i < 200; ++i) {
            auto r = m->copy();
            r->set_payload_raw(fmt::format(R"(["{}"])", big));
            q.put(Queue::PRIORITY_LOW, r);
            ++puts;
            if (q.size() == q.capacity()) {
                std::this_thread::sleep_for(300ms);
                if (q.size() == q.capacity()) throw std::runtime_error("after filling");
            }
        }
    });
    h.start();
    auto conn = h.accept_authorized();
    ASSERT_TRUE(conn);
    // A reader that takes nothing holds the sender on the drain, so the queue stays full.
    conn->pause_reading();
    conn->write_line(request("x", "fill"));
    ASSERT_TRUE(h.logs.wait_for("waits for room in the response queue", 20s)) << h.logs.dump();
    ASSERT_TRUE(h.logs.wait_for("finished request x"));
    EXPECT_EQ(h.client->get_qty_active_queries(), 0);
    conn->resume_reading();

    int errors = 0;
    for (int i = 0; i < puts + 1; ++i) {
        auto r = parse(conn->read_line());
        ASSERT_FALSE(r.is_null()) << "reply " << i;
        if (r.contains("error")) {
            ++errors;
            EXPECT_EQ(r["error"]["text"], "Error: after filling");
        }
    }
    EXPECT_EQ(errors, 1);
}

// Waits until the client's queue is seen full behind a reader that takes nothing. The
// size is read once per look: until the socket's buffers are full too, the sender may
// still take a reply right after, so a second reading could show one less.
bool wait_queue_seen_full(ClientHarness& h) {
    for (int i = 0; i < 500; ++i) {
        if (h.client->get_queue().size() == Client::QUEUE_CAPACITY) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A ping answered while the sender is held up by a slow reader overtakes the
// low-priority replies still waiting.
TEST(ClientRequests, PingOvertakesQueuedLowPriorityReplies) {
    // The ping handler itself, telling when its pong has gone into the queue.
    std::atomic<bool> pong_put{false};
    constexpr int kChunks = 400;
    const std::string big(64 * 1024, 'x');
    ClientHarness h;
    h.add("ping", [&, ping = std::make_shared<PingHandler>()](const MessagePtr& m, Queue& q) {
        ping->handle(m, q);
        pong_put = true;
    });
    h.add("flood", [&](const MessagePtr& m, Queue& q) {
        for (int i = 0; i < kChunks; ++i) {
            auto r = m->copy();
            r->set_payload_raw(fmt::format(R"({{"n": {}, "pad": "{}"}})", i, big));
            if (i == kChunks - 1) r->set_is_final(true);
            q.put(Queue::PRIORITY_LOW, r);
        }
    });
    h.start();
    auto conn = h.accept_authorized();
    ASSERT_TRUE(conn);
    conn->pause_reading();
    conn->write_line(request("f", "flood"));
    // Wait until the queue is full: the sender is stuck on the drain.
    ASSERT_TRUE(wait_queue_seen_full(h));
    conn->write_line(request("p", "ping"));
    // The pong is in the queue, or waits for room beside the flood's next chunk.
    auto& queue = h.client->get_queue();
    auto pong_queued = [&] { return pong_put || queue.blocked_puts() == 2; };
    for (int i = 0; i < 3000 && !pong_queued(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(pong_queued()) << h.logs.dump();
    conn->resume_reading();

    int pong_at = -1, last_chunk_at = -1;
    for (int i = 0; i < kChunks + 1; ++i) {
        auto r = parse(conn->read_line());
        ASSERT_FALSE(r.is_null()) << "reply " << i;
        if (r["query_id"] == "p") pong_at = i;
        if (r["query_id"] == "f" && r["payload"]["n"] == kChunks - 1) last_chunk_at = i;
    }
    ASSERT_GE(pong_at, 0);
    // At most the ten queued replies plus the ones already written may precede it.
    EXPECT_LT(pong_at, kChunks - static_cast<int>(Client::QUEUE_CAPACITY));
    EXPECT_GT(last_chunk_at, pong_at);
}

// --- keep-alive ---------------------------------------------------------------------------

HarnessOptions fast_keep_alive() {
    HarnessOptions o;
    o.timing.keep_alive_period = 300ms;
    o.timing.keep_alive_answer_time = 500ms;
    return o;
}

TEST(ClientKeepAlive, UnansweredProbeDropsTheLinkAndReconnects) {
    ClientHarness h(fast_keep_alive());
    h.start();
    auto conn = h.accept_authorized();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(h.logs.wait_for("Server restarted, nothing to resume"));
    const auto sent_before = h.client->get_network_stats()[0].second;
    EXPECT_EQ(conn->read_line(3s), "k");
    ASSERT_TRUE(h.logs.wait_for("keep alive ping timeout after 0.5 seconds"));
    EXPECT_TRUE(h.logs.has("keep alive ping timeout after 0.5 seconds", logging::Level::Info));
    EXPECT_EQ(h.client->get_network_stats()[0].second, sent_before + 2);
    EXPECT_TRUE(conn->wait_closed());
    ASSERT_TRUE(h.logs.wait_for("will reconnect after 1 seconds"));
    auto conn2 = h.accept_authorized();
    EXPECT_TRUE(conn2);
}

// The clock of the keep-alive's silence test, moved by the test; it counts how often the
// client reads it. The keep-alive timer still runs on real time, every period, and each
// firing reads the clock once.
class ManualClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    std::function<time_point()> function() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++reads_;
            read_.notify_all();
            return now_;
        };
    }
    void advance(std::chrono::milliseconds d) {
        std::lock_guard lock(mutex_);
        now_ += d;
    }
    int reads() {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    // Waits until the clock has been read more than `count` times in all.
    bool wait_reads_above(int count) {
        std::unique_lock lock(mutex_);
        return read_.wait_for(lock, 30s, [&] { return reads_ > count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable read_;
    time_point now_ = time_point{} + 1h;
    int reads_ = 0;
};

constexpr auto kTickPeriod = 50ms;
// Longer than a period, however the clock's reading is rounded.
constexpr auto kSilence = kTickPeriod + 1ms;

HarnessOptions manual_keep_alive(ManualClock& clock) {
    HarnessOptions o;
    o.timing.keep_alive_period = kTickPeriod;
    // The test always answers; how late it does so must not matter.
    o.timing.keep_alive_answer_time = 1h;
    o.timing.clock = clock.function();
    return o;
}

// Waits until the client has taken in `bytes` bytes in all and has handled what came with
// them (a line's handling ends before the loop runs the next piece of work).
void wait_received(ClientHarness& h, std::int64_t bytes) {
    for (int i = 0; i < 3000 && h.client->get_network_stats()[1].second < bytes; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(h.client->get_network_stats()[1].second, bytes);
    h.run([] { return 0; });
}

TEST(ClientKeepAlive, AnsweredProbeKeepsTheLink) {
    ManualClock clock;
    ClientHarness h(manual_keep_alive(clock));
    h.start();
    auto conn = h.accept_authorized();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(h.logs.wait_for("Server restarted, nothing to resume"));
    // The keep-alive has started and taken its first reading of the clock.
    ASSERT_TRUE(clock.wait_reads_above(0));
    // Any one character answers, however many bytes it takes in UTF-8.
    const std::vector<std::string> answers = {"k", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    for (std::size_t i = 0; i < answers.size(); ++i) {
        // A full period of silence: the next firing of the timer sends a probe. Only an
        // answered probe lets the keep-alive go on to the next one.
        clock.advance(kSilence);
        ASSERT_EQ(conn->read_line(10s), "k") << "probe " << i;
        EXPECT_EQ(h.logs.find("sending keep alive").size(), i + 1);
        const auto recd_before = h.client->get_network_stats()[1].second;
        conn->write(answers[i] + "\r\n");
        wait_received(h, recd_before + static_cast<std::int64_t>(answers[i].size()) + 2);
    }
    // While the test's clock stands still no period of silence passes, however long the
    // timer runs in real time: five more readings of the clock bring no probe.
    ASSERT_TRUE(clock.wait_reads_above(clock.reads() + 4));
    h.run([] { return 0; });  // what the keep-alive does after that reading is done
    EXPECT_EQ(h.logs.find("sending keep alive").size(), answers.size());
    EXPECT_TRUE(h.logs.find("keep alive ping timeout").empty());
    EXPECT_EQ(h.client->get_qty_messages(), 0);
    EXPECT_EQ(h.client->get_qty_connections(), 1);
}

// A one-character line while no probe waits is no request, and no answer to a probe
// sent later, but it is activity: a server that keeps talking is never probed.
TEST(ClientKeepAlive, OneCharacterLinesCountAsActivityOnly) {
    ManualClock clock;
    ClientHarness h(manual_keep_alive(clock));
    h.start();
    auto conn = h.accept_authorized();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(h.logs.wait_for("Server restarted, nothing to resume"));
    ASSERT_TRUE(clock.wait_reads_above(0));
    // Each line comes less than a period after the one before; together they span many
    // periods. After each one the timer fires at least once.
    for (int i = 0; i < 12; ++i) {
        clock.advance(kTickPeriod * 2 / 3);
        const auto recd_before = h.client->get_network_stats()[1].second;
        conn->write_line("x");
        wait_received(h, recd_before + 2);
        ASSERT_TRUE(clock.wait_reads_above(clock.reads())) << "the timer stopped";
    }
    EXPECT_TRUE(h.logs.find("sending keep alive").empty());
    auto taken = [&] { return h.run([&] { return ClientTestAccess::bytes_taken(*h.client); }); };
    const auto taken_before = taken();
    // Silence for a full period brings the probe at once.
    clock.advance(kSilence);
    ASSERT_EQ(conn->read_line(10s), "k");
    EXPECT_EQ(h.logs.find("sending keep alive").size(), 1u);
    EXPECT_EQ(h.client->get_qty_messages(), 0);
    EXPECT_EQ(h.client->get_current_sequence_id(), 0);

    // The probe is left unanswered. Once the socket has taken it ("k\n") and the keep-alive
    // has looked at the clock since, the answer time runs from a known reading: an hour and
    // more of the test's clock later the link is given up.
    for (int i = 0; i < 3000 && taken() < taken_before + 2; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(taken(), taken_before + 2);
    ASSERT_TRUE(clock.wait_reads_above(clock.reads()));
    h.run([] { return 0; });  // what the keep-alive does after that reading is done
    clock.advance(66min);
    EXPECT_TRUE(h.logs.wait_for("keep alive ping timeout after 3600 seconds"))
        << "the probe counted as answered by a line that came before it?\n"
        << h.logs.dump();
    EXPECT_EQ(h.logs.find("sending keep alive").size(), 1u) << h.logs.dump();
    EXPECT_TRUE(conn->wait_closed());
}

// A probe queued behind replies a slow server is still reading: the answer time counts
// from the last bytes the socket took, so the link stays while the server reads, however
// long the probe waits in all; once the server takes nothing for the answer time, the
// link is dropped.
TEST(ClientKeepAlive, ProbeBehindUnreadRepliesWaitsWhileTheServerReads) {
    ManualClock clock;
    // Declared before the harness: the flood handler may still be putting replies when the
    // test ends, until the harness closes the queue and waits for it.
    const std::string big(64 * 1024, 'x');
    // The answer time is an hour of the test's clock.
    ClientHarness h(manual_keep_alive(clock));
    h.add("flood", [&](const MessagePtr& m, Queue& q) {
        // About 40 MB: more than the socket buffers on both sides hold.
        for (int i = 0; i < 600; ++i) {
            auto r = m->copy();
            r->set_payload_raw(fmt::format(R"({{"n": {}, "pad": "{}"}})", i, big));
            q.put(Queue::PRIORITY_LOW, r);
        }
    });
    h.start();
    auto conn = h.accept_authorized();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(h.logs.wait_for("Server restarted, nothing to resume"));
    ASSERT_TRUE(clock.wait_reads_above(0));
    conn->pause_reading();
    conn->write_line(request("f", "flood"));
    // The sender is held up by the unread replies once the queue is full.
    ASSERT_TRUE(wait_queue_seen_full(h));

    // The server has said nothing for a period: the probe goes in behind the replies.
    clock.advance(kSilence);
    ASSERT_TRUE(h.logs.wait_for("sending keep alive"));
    auto taken = [&] { return h.run([&] { return ClientTestAccess::bytes_taken(*h.client); }); };
    // Five steps of 36 minutes, three hours in all, each with some reading by the server.
    for (int step = 0; step < 5; ++step) {
        clock.advance(36min);
        const auto before = taken();
        conn->resume_reading();
        for (int i = 0; i < 3000 && taken() == before; ++i) std::this_thread::sleep_for(10ms);
        conn->pause_reading();
        ASSERT_GT(taken(), before) << "step " << step;
        // The keep-alive looks at the clock again before the next step.
        ASSERT_TRUE(clock.wait_reads_above(clock.reads() + 1))
            << "step " << step << ": the keep-alive has stopped; it gave up on the probe?";
    }
    EXPECT_TRUE(h.logs.find("keep alive ping timeout").empty()) << h.logs.dump();
    EXPECT_EQ(h.client->get_qty_connections(), 1);

    // Now the server takes nothing: once its buffers are full, the answer time runs out.
    for (int i = 0; i < 50 && h.logs.find("keep alive ping timeout").empty(); ++i) {
        clock.advance(66min);
        ASSERT_TRUE(clock.wait_reads_above(clock.reads()));
        h.run([] { return 0; });  // what the keep-alive does after that reading is done
    }
    ASSERT_TRUE(h.logs.wait_for("keep alive ping timeout after 3600 seconds")) << h.logs.dump();
    conn->resume_reading();  // the close comes after the bytes still in the socket
    EXPECT_TRUE(conn->wait_closed());
}

// --- bad input from the server ------------------------------------------------------------

struct BadInputCase {
    const char* name;
    bool during_handshake;
    std::string bytes;
    const char* log_text;
    logging::Level log_level;
};

class ClientBadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(ClientBadInput, DropsTheLinkReconnectsAndKeepsQueuedReplies) {
    const auto& c = GetParam();
    ClientHarness h;
    h.start();
    auto conn = h.server.accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->read_line());
    if (c.during_handshake) {
        conn->write(c.bytes);
    } else {
        conn->write_line("[1, true]");
        conn->write_line(greeting(0));
        ASSERT_TRUE(h.logs.wait_for("Server restarted, nothing to resume"));
        conn->write(c.bytes);
    }
    EXPECT_TRUE(conn->wait_closed());
    ASSERT_TRUE(h.logs.wait_for(c.log_text));
    EXPECT_TRUE(h.logs.has(c.log_text, c.log_level));
    ASSERT_TRUE(h.logs.wait_for("will reconnect after 1 seconds"));

    // A reply put while the link is down goes out on the next one.
    h.client->get_queue().put(Queue::PRIORITY_LOW,
                              std::make_shared<Message>(QueryId("kept"), true));
    auto conn2 = h.accept_authorized(0);
    ASSERT_TRUE(conn2);
    auto reply = parse(conn2->read_line());
    ASSERT_FALSE(reply.is_null());
    EXPECT_EQ(reply["query_id"], "kept");
    EXPECT_EQ(reply["sequence_id"], 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientBadInput,
    ::testing::Values(
        BadInputCase{"line_too_long", false, std::string(Client::MAX_LINE_BYTES + 1, 'a') + "\n",
                     "unhandled failure in task client.main", logging::Level::Error},
        BadInputCase{"not_utf8", false, "{\"query_id\": \"\xff\xfe\"}\n",
                     "unhandled failure in task client.main", logging::Level::Error},
        BadInputCase{"unparsable_envelope", false, "{not an envelope\n",
                     "unhandled failure in task client.main", logging::Level::Error},
        BadInputCase{"handshake_not_json", true, "yes please\n",
                     "unhandled failure in task client.main", logging::Level::Error},
        BadInputCase{"blank_line", false, " \t \xc2\xa0\r\n", "server disconnected",
                     logging::Level::Warning},
        BadInputCase{"empty_handshake_line", true, "\n", "will reconnect after 1 seconds",
                     logging::Level::Debug},
        // The greeting after an accepted handshake: it must name a whole number.
        BadInputCase{"greeting_missing", true, "[1, true]\n\n",
                     "unhandled failure in task client.main", logging::Level::Error},
        BadInputCase{"greeting_without_prev_sequence", true,
                     "[1, true]\n{\"query_id\": 0, \"payload\": {}}\n",
                     "unhandled failure in task client.main", logging::Level::Error},
        BadInputCase{"greeting_unparsable", true,
                     "[1, true]\n{\"query_id\": 0, \"payload\": {\"prev_sequence\": }\n",
                     "unhandled failure in task client.main", logging::Level::Error},
        BadInputCase{"greeting_negative", true,
                     "[1, true]\n{\"query_id\": 0, \"payload\": {\"prev_sequence\": -1}}\n",
                     "unhandled failure in task client.main", logging::Level::Error},
        BadInputCase{"greeting_fractional", true,
                     "[1, true]\n{\"query_id\": 0, \"payload\": {\"prev_sequence\": 100.5}}\n",
                     "unhandled failure in task client.main", logging::Level::Error},
        BadInputCase{"greeting_text_not_digits", true,
                     "[1, true]\n{\"query_id\": 0, \"payload\": {\"prev_sequence\": \"12a\"}}\n",
                     "unhandled failure in task client.main", logging::Level::Error},
        BadInputCase{"greeting_signed_digit_text", true,
                     "[1, true]\n{\"query_id\": 0, \"payload\": {\"prev_sequence\": \"-5\"}}\n",
                     "unhandled failure in task client.main", logging::Level::Error},
        BadInputCase{"greeting_not_a_number", true,
                     "[1, true]\n{\"query_id\": 0, \"payload\": {\"prev_sequence\": true}}\n",
                     "unhandled failure in task client.main", logging::Level::Error},
        // Nested deeper than 256 levels: not JSON, in the handshake as in a request.
        BadInputCase{"handshake_nested_too_deep", true,
                     "[1, " + test::nested_arrays(256) + "]\n",
                     "unhandled failure in task client.main", logging::Level::Error},
        BadInputCase{"request_nested_too_deep", false,
                     R"({"query_id": "d", "payload": {"method": "ping", "v": )" +
                         test::nested_arrays(255) + "}}\n",
                     "unhandled failure in task client.main", logging::Level::Error},
        // A request is checked as a request even when it carries a sequence id.
        BadInputCase{"request_with_sequence_id_and_array_payload", false,
                     "{\"query_id\": \"s\", \"sequence_id\": 3, \"payload\": [\"ping\"]}\n",
                     "unhandled failure in task client.main", logging::Level::Error}),
    [](const auto& info) { return std::string(info.param.name); });

// Every way of writing a whole number names the same sequence id: 100, 100.0, 1e2 and
// the digit text "100" all mean 100, and the link goes on.
TEST(ClientGreeting, WholeNumbersInAnyFormAreAccepted) {
    struct Case {
        const char* written;
        std::int64_t value;
    } cases[] = {{"100", 100},   {"100.0", 100}, {"1e2", 100},        {"1.0E2", 100},
                 {"\"100\"", 100}, {"0.0", 0},     {"9007199254740992.0", 9007199254740992}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        ClientHarness h;
        h.client->add_handler(std::make_shared<PingHandler>());
        h.start();
        auto conn = h.server.accept();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->read_line());
        conn->write_line("[1, true]");
        conn->write_line(
            fmt::format(R"({{"query_id": 0, "payload": {{"prev_sequence": {}}}}})", c.written));
        ASSERT_TRUE(h.logs.wait_for(fmt::format("previous sequence id from server: {}", c.value)))
            << h.logs.dump();
        conn->write_line(request("after", "ping"));
        auto reply = parse(conn->read_line());
        ASSERT_FALSE(reply.is_null());
        EXPECT_EQ(reply["query_id"], "after");
        EXPECT_TRUE(h.logs.find("unhandled failure").empty()) << h.logs.dump();
    }
}

TEST(ClientFraming, LongestAllowedLineIsServed) {
    ClientHarness h;
    h.client->add_handler(std::make_shared<PingHandler>());
    h.start();
    auto conn = h.accept_authorized();
    ASSERT_TRUE(conn);
    std::string line = request("big", "ping", R"(, "pad": ")");
    const std::string tail = "\"}}";
    line += std::string(Client::MAX_LINE_BYTES - line.size() - tail.size(), 'p') + tail;
    ASSERT_EQ(line.size(), Client::MAX_LINE_BYTES);
    conn->write_line(line);
    auto reply = parse(conn->read_line());
    ASSERT_FALSE(reply.is_null());
    EXPECT_EQ(reply["query_id"], "big");
}

// --- TLS and socket failures --------------------------------------------------------------

TEST(ClientOpen, CertificateFailingVerificationIsAnErrorAndRetried) {
    HarnessOptions o;
    o.untrusted_server = true;
    ClientHarness h(o);
    h.start();
    ASSERT_TRUE(h.logs.wait_for("Unable to establish secure connection. Error: ", 10s, 2));
    EXPECT_TRUE(h.logs.has("Unable to establish secure connection. Error: ", logging::Level::Error));
    EXPECT_TRUE(h.logs.find("unable to connect to").empty());
    EXPECT_EQ(h.client->get_qty_connections(), 0);
}

TEST(ClientOpen, RefusedPortIsInfoAndRetried) {
    HarnessOptions o;
    o.refused_port = true;
    ClientHarness h(o);
    h.start();
    const std::string text = fmt::format("unable to connect to 127.0.0.1:{}, Error: ", h.port);
    ASSERT_TRUE(h.logs.wait_for(text, 10s, 2));
    EXPECT_TRUE(h.logs.has(text, logging::Level::Info));
    EXPECT_TRUE(h.logs.find("Unable to establish secure connection").empty());
}

// --- control from other threads -------------------------------------------------------------

// What the debug handler "force_resume" does: disconnect, then start at once. The end of
// the old attempt drops the new one too, and the link comes back after the pause.
TEST(ClientControl, DisconnectThenStartFromAWorkerComesBackAfterThePause) {
    ClientHarness h;
    h.add("force", [&](const MessagePtr&, Queue&) {
        // Both calls are handed to the loop before it runs either, so the loop runs them
        // one right after the other, ahead of the old attempt's end.
        std::promise<void> both_posted;
        boost::asio::post(h.io, [posted = both_posted.get_future()]() mutable { posted.wait(); });
        auto d = h.client->post_disconnect();
        auto s = h.client->post_start();
        both_posted.set_value();
        auto first = d.get();
        s.get();
        EXPECT_EQ(first, std::optional<bool>(true));
    });
    h.start();
    auto conn = h.accept_authorized();
    ASSERT_TRUE(conn);
    conn->write_line(request("fr", "force"));
    EXPECT_TRUE(conn->wait_closed());
    auto conn2 = h.accept_authorized();
    ASSERT_TRUE(conn2);
    // The link came back through the pause, not through the start made at once.
    EXPECT_EQ(h.logs.find("will reconnect after 1 seconds").size(), 1u) << h.logs.dump();
    EXPECT_EQ(h.run([&] { return h.client->disconnect(); }), std::optional<bool>(true));
    EXPECT_EQ(h.run([&] { return h.client->disconnect(); }), std::nullopt);
    EXPECT_TRUE(h.logs.has("already disconnecting", logging::Level::Debug));
}

// The authorization reply and the greeting come in one read; the greeting is then taken
// from what was already read, on a later turn of the loop, and a disconnect lands in
// between. The attempt must not start its sender and keep-alive for the link that is gone
// (nothing would end them, and the stop would wait for ever).
TEST(ClientControl, DisconnectBetweenReplyAndGreetingStartsNoTasks) {
    ClientHarness h;
    h.start();
    auto conn = h.server.accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->read_line());
    // The loop is held while both lines go out in one write; the disconnect is queued so
    // that it runs after the loop has read them and before it reads the greeting.
    h.run([&] {
        conn->write("[1, true]\n" + greeting(0) + "\n");
        ASSERT_TRUE(conn->wait_written());
        boost::asio::post(h.io, [&] { boost::asio::post(h.io, [&] { h.client->disconnect(); }); });
    });
    EXPECT_TRUE(h.tasks_end_within(10s)) << h.logs.dump();
}

// Two forced resumes at once: both disconnects run before both starts. The second start
// finds the first one's attempt under way and leaves it alone; two attempts would share
// one reader and writer, and the link would hang.
TEST(ClientControl, SecondStartWhileAnAttemptIsUnderWayStartsNoOther) {
    ClientHarness h;
    h.add("a", [](const MessagePtr& m, Queue& q) {
        auto r = m->copy();
        r->set_payload_raw("\"done\"");
        q.put(Queue::PRIORITY_HIGH, r);
    });
    std::promise<void> all_posted;
    boost::asio::post(h.io, [posted = all_posted.get_future()]() mutable { posted.wait(); });
    auto d1 = h.client->post_disconnect();
    auto d2 = h.client->post_disconnect();
    auto s1 = h.client->post_start();
    auto s2 = h.client->post_start();
    all_posted.set_value();
    s1.get();
    s2.get();
    EXPECT_TRUE(h.logs.has("already started", logging::Level::Debug));
    auto conn = h.accept_authorized();
    ASSERT_TRUE(conn);
    conn->write_line(request("1", "a"));
    auto reply = conn->read_line();
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find("\"done\""), std::string::npos) << *reply;
    EXPECT_EQ(h.server.connections_seen(), 1);
}

TEST(ClientControl, AddHandlerKeepsRegistrationOrderAndResetsOnReplace) {
    ClientHarness h;
    h.add("b", [](const MessagePtr&, Queue&) {});
    h.add("a", [](const MessagePtr&, Queue&) {});
    h.start();
    auto conn = h.accept_authorized();
    ASSERT_TRUE(conn);
    conn->write_line(request("1", "a"));
    conn->write_line(request("2", "a"));
    ASSERT_TRUE(h.logs.wait_for("finished request 2"));
    EXPECT_EQ(h.client->get_message_stats(), (CounterList{{"b", 0}, {"a", 2}}));
    h.run([&] { h.add("a", [](const MessagePtr&, Queue&) {}); });
    EXPECT_EQ(h.client->get_message_stats(), (CounterList{{"b", 0}, {"a", 0}}));
    auto net = h.client->get_network_stats();
    ASSERT_EQ(net.size(), 2u);
    EXPECT_EQ(net[0].first, "bytes_sent");
    EXPECT_EQ(net[1].first, "bytes_recd");
}

}  // namespace
}  // namespace courier::test
