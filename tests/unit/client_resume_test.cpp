// Resume after a reconnection: which cached replies go out again, in which order, and what
// stays in the cache.
#include "client_harness.h"

namespace courier::test {
namespace {

struct ResumeCase {
    const char* name;
    std::int64_t cache_first;  // 0: empty cache
    std::int64_t cache_last;   // also the client's sequence id
    std::int64_t greeting;
    std::int64_t resent_from;  // first resent sequence id (newest), 0 when none
    std::int64_t resent_to;
    const char* log_text;
    logging::Level log_level;
    std::vector<std::int64_t> cache_after_first_last;  // {first, last} or {} when empty
    // The id of the next new reply; 0: one above cache_last.
    std::int64_t next_sequence = 0;
};

class ClientResume : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(ClientResume, ResendsWhatTheServerLacks) {
    const ResumeCase& c = GetParam();
    ClientHarness h;
    h.client->add_handler(std::make_shared<PingHandler>());
    if (c.cache_last > 0) h.run([&] { ClientTestAccess::preload(*h.client, c.cache_first, c.cache_last); });
    h.start();

    auto conn = h.accept_authorized(c.greeting);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(h.logs.wait_for(c.log_text));
    EXPECT_TRUE(h.logs.has(c.log_text, c.log_level));

    const std::int64_t expected_count = c.resent_from ? c.resent_from - c.resent_to + 1 : 0;
    if (expected_count > 0) {
        ASSERT_TRUE(h.logs.wait_for(fmt::format("Going to resend {} messages", expected_count)));
        EXPECT_TRUE(h.logs.has(fmt::format("Going to resend {} messages", expected_count),
                               logging::Level::Info));
    }
    for (std::int64_t seq = c.resent_from; expected_count > 0 && seq >= c.resent_to; --seq) {
        auto reply = parse(conn->read_line());
        ASSERT_FALSE(reply.is_null()) << "missing resent reply " << seq;
        EXPECT_EQ(reply["sequence_id"], seq);
        EXPECT_EQ(reply["query_id"], fmt::format("c{}", seq));
    }

    // The next reply from the queue carries the next number, after every resent one.
    const std::int64_t next = c.next_sequence ? c.next_sequence : c.cache_last + 1;
    conn->write_line(request("p1", "ping"));
    auto pong = parse(conn->read_line());
    ASSERT_FALSE(pong.is_null());
    EXPECT_EQ(pong["query_id"], "p1");
    EXPECT_EQ(pong["sequence_id"], next);
    EXPECT_EQ(h.client->get_current_sequence_id(), next);

    auto ids = h.run([&] { return ClientTestAccess::cache_ids(*h.client); });
    std::vector<std::int64_t> expected;
    if (!c.cache_after_first_last.empty()) {
        for (auto n = c.cache_after_first_last[0]; n <= c.cache_after_first_last[1]; ++n)
            expected.push_back(n);
    }
    expected.push_back(next);  // the pong
    EXPECT_EQ(ids, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientResume,
    ::testing::Values(
        ResumeCase{"server_restarted", 1, 5, 0, 0, 0, "Server restarted, nothing to resume",
                   logging::Level::Debug, {1, 5}},
        // A greeting above everything this process numbered names replies of an earlier
        // process: the numbering goes on above it, so that no id the server holds is
        // given again.
        ResumeCase{"nothing_sent_yet", 0, 0, 7, 0, 0,
                   "Server holds sequence ID 7 above this process's last sequence ID 0",
                   logging::Level::Info, {}, 8},
        ResumeCase{"greeting_above_the_process", 1, 5, 40, 0, 0,
                   "Server holds sequence ID 40 above this process's last sequence ID 5",
                   logging::Level::Info, {}, 41},
        ResumeCase{"server_up_to_date", 1, 50, 50, 0, 0, "No resume required",
                   logging::Level::Debug, {1, 50}},
        ResumeCase{"twenty_missing", 1, 120, 100, 120, 101,
                   "Server requested sequence ID 100 and the previous sequence was 120",
                   logging::Level::Info, {1, 120}},
        ResumeCase{"gap_larger_than_cache", 501, 2000, 100, 0, 0,
                   "Not going to resume any queries because there aren't enough in the cache",
                   logging::Level::Info, {}},
        // The full cache keeps the resent replies; the pong then pushes out the oldest.
        ResumeCase{"gap_equals_cache", 501, 2000, 500, 2000, 501, "Going to resend 1500 messages",
                   logging::Level::Info, {502, 2000}}),
    [](const auto& info) { return std::string(info.param.name); });

// Resent replies stay in the cache until a greeting covers them: when the link drops in
// the middle of a resend and the server then asks from inside the resent range, exactly
// the replies above its value go out again, and nothing is lost.
TEST(ClientResumeAgain, SecondGreetingInsideResentRangeResendsOnlyWhatIsMissing) {
    ClientHarness h;
    h.run([&] { ClientTestAccess::preload(*h.client, 1, 120); });
    h.start();

    auto conn = h.accept_authorized(100);
    ASSERT_TRUE(conn);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(conn->read_line());
    conn->close();

    auto conn2 = h.accept_authorized(110);
    ASSERT_TRUE(conn2);
    ASSERT_TRUE(h.logs.wait_for("Going to resend 10 messages"));
    for (std::int64_t seq = 120; seq >= 111; --seq) {
        auto reply = parse(conn2->read_line());
        ASSERT_FALSE(reply.is_null());
        EXPECT_EQ(reply["sequence_id"], seq);
    }
    std::vector<std::int64_t> all(120);
    for (std::int64_t i = 0; i < 120; ++i) all[static_cast<std::size_t>(i)] = i + 1;
    EXPECT_EQ(h.run([&] { return ClientTestAccess::cache_ids(*h.client); }), all);
}

// Replies queued while the link was down go out after every resent one, numbered on
// from the cache's last: 120 down to 101, then 121, 122, 123 in the order they were put.
TEST(ClientResumeAgain, QueuedRepliesFollowTheResentOnes) {
    ClientHarness h;
    h.run([&] { ClientTestAccess::preload(*h.client, 1, 120); });
    for (const char* qid : {"q1", "q2", "q3"})
        h.client->get_queue().put(Queue::PRIORITY_LOW, std::make_shared<Message>(QueryId(qid), true));
    h.start();

    auto conn = h.accept_authorized(100);
    ASSERT_TRUE(conn);
    std::vector<std::pair<std::int64_t, std::string>> got;
    for (int i = 0; i < 23; ++i) {
        auto reply = parse(conn->read_line());
        ASSERT_FALSE(reply.is_null()) << "reply " << i << " missing";
        got.emplace_back(reply["sequence_id"].get<std::int64_t>(),
                         reply["query_id"].get<std::string>());
    }
    std::vector<std::pair<std::int64_t, std::string>> expected;
    for (std::int64_t seq = 120; seq >= 101; --seq) expected.emplace_back(seq, fmt::format("c{}", seq));
    expected.emplace_back(121, "q1");
    expected.emplace_back(122, "q2");
    expected.emplace_back(123, "q3");
    EXPECT_EQ(got, expected);
}

struct NewProcessCase {
    const char* name;
    std::int64_t greeting;
    std::optional<std::int64_t> highest;  // the greeting's "highest_sequence"
    std::int64_t numbered_from;           // the first id of the new process
};

class ClientNewProcess : public ::testing::TestWithParam<NewProcessCase> {};

// A new agent process whose first link dropped with 34 replies the server never read.
// The server holds 1-8 of the process before (greeting 8), and, in the second case, also
// 20-30 above a hole it waits to fill (highest_sequence 30). The new process numbers on
// above everything the server holds: its 34 replies come back on the next link, newest
// first, every id its own; nothing of it is filed under the old process, nothing is lost.
TEST_P(ClientNewProcess, NumbersAboveWhatTheServerHoldsAndResendsItsUnreadReplies) {
    const NewProcessCase& c = GetParam();
    constexpr int kUnread = 34;
    ClientHarness h;
    h.start();
    auto conn = h.accept_authorized(c.greeting, {"[1, true]"}, c.highest);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(h.logs.wait_for("numbering continues above it"));
    std::thread producer([&] {
        for (int i = 1; i <= kUnread; ++i)
            h.client->get_queue().put(Queue::PRIORITY_LOW,
                                      std::make_shared<Message>(QueryId(fmt::format("n{}", i)), true));
    });
    for (int i = 1; i <= kUnread; ++i) {
        auto reply = parse(conn->read_line());
        ASSERT_FALSE(reply.is_null()) << "reply " << i;
        EXPECT_EQ(reply["sequence_id"], c.numbered_from - 1 + i);
        EXPECT_EQ(reply["query_id"], fmt::format("n{}", i));
    }
    producer.join();
    conn->close();

    auto conn2 = h.accept_authorized(c.greeting, {"[1, true]"}, c.highest);
    ASSERT_TRUE(conn2);
    ASSERT_TRUE(h.logs.wait_for(fmt::format("Going to resend {} messages", kUnread)));
    for (int i = kUnread; i >= 1; --i) {
        auto reply = parse(conn2->read_line());
        ASSERT_FALSE(reply.is_null()) << "resent reply " << i;
        EXPECT_EQ(reply["sequence_id"], c.numbered_from - 1 + i);
        EXPECT_EQ(reply["query_id"], fmt::format("n{}", i));
    }
    h.client->get_queue().put(Queue::PRIORITY_LOW, std::make_shared<Message>(QueryId("after"), true));
    auto after = parse(conn2->read_line());
    ASSERT_FALSE(after.is_null());
    EXPECT_EQ(after["sequence_id"], c.numbered_from + kUnread);
    EXPECT_EQ(h.client->get_current_sequence_id(), c.numbered_from + kUnread);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientNewProcess,
    ::testing::Values(NewProcessCase{"greeting_only", 8, std::nullopt, 9},
                      NewProcessCase{"held_above_a_hole", 8, 30, 31}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace courier::test
