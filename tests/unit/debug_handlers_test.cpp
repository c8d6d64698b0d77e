/*
 * Drives three request handlers and checks the exact replies they queue, the order those come out
 * in, and their side effects. A test parses a request, hands it to a handler together with the
 * drain's queue, then takes the replies out and inspects payload text, query id and final flag.
 * The level-switching tests share a fixture that records log lines, because logging state outlives
 * a single test and has to be reset around it. The last test swaps the bare queue for a running
 * client, so the restart drops and reopens a connection in the middle of an answer.
 */
#include "service/debug_handlers.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "client_harness.h"
#include "queue_drain.h"
#include "service/logging_config.h"

namespace courier {
namespace {

using test::QueueDrain;
using namespace std::chrono_literals;

class ControlDebugHandlerTest : public ::testing::Test {
protected:
    // The reset comes first so that a level set by an earlier test does not carry over into this
    // one.
    void SetUp() override {
        logging::reset();
        // The lambda captures the fixture, so logging must not call it after the fixture is gone;
        // TearDown resets logging while the members still exist.
        capture_ = logging::add_handler([this](const logging::Record& r, const std::string&) {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::string(r.logger) + "|" +
                             std::string(logging::level_name(r.level)) + "|" +
                             std::string(r.message));
        });
    }
    void TearDown() override { logging::reset(); }

    // The reply's payload for a request whose payload members are `members`.
    MessagePtr switch_level(const std::string& members) {
        // The members are spliced in right after the method, so a non-empty string has to start
        // with a comma: `, "debug": 1` gives {"method": "ctrdbg", "debug": 1}, and an empty string
        // leaves the member out.
        handler.handle(test::parse_request(R"({"query_id": "d1", "payload": {"method": "ctrdbg")" +
                                           members + "}}"),
                       drain.queue());
        auto out = drain.take_all();
        // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function
        // that returns a value. An empty drain therefore yields null, which callers must check
        // before use.
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? nullptr : out[0];
    }
    // Returns a copy made under the lock, so the caller can compare it while logging goes on.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    ControlDebugHandler handler;
    QueueDrain drain;
    int capture_ = 0;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A request without boolean true is not ignored: it sets INFO even when the level was DEBUG. The
// reply echoes the requested value with its JSON type, so the string "true" stays quoted, and a
// missing member is reported as null.
TEST_F(ControlDebugHandlerTest, OnlyBooleanTrueSwitchesToDebug) {
    EXPECT_EQ(handler.method(), "ctrdbg");
    struct Case {
        logging::Level before;
        const char* members;
        // Compared as raw text, so member order and spacing are part of the expectation.
        const char* payload;
        logging::Level after;
    };
    const std::vector<Case> cases = {
        {logging::Level::Info, R"(, "debug": true)",
         R"({"requestedDebug": true, "previousLevel": "INFO", "newLevel": "DEBUG"})",
         logging::Level::Debug},
        {logging::Level::Debug, R"(, "debug": "true")",
         R"({"requestedDebug": "true", "previousLevel": "DEBUG", "newLevel": "INFO"})",
         logging::Level::Info},
        {logging::Level::Debug, R"(, "debug": 1)",
         R"({"requestedDebug": 1, "previousLevel": "DEBUG", "newLevel": "INFO"})",
         logging::Level::Info},
        {logging::Level::Debug, "",
         R"({"requestedDebug": null, "previousLevel": "DEBUG", "newLevel": "INFO"})",
         logging::Level::Info},
        {logging::Level::Debug, R"(, "debug": null)",
         R"({"requestedDebug": null, "previousLevel": "DEBUG", "newLevel": "INFO"})",
         logging::Level::Info},
        {logging::Level::Debug, R"(, "debug": false)",
         R"({"requestedDebug": false, "previousLevel": "DEBUG", "newLevel": "INFO"})",
         logging::Level::Info},
        {logging::Level::Info, R"(, "debug": false)",
         R"({"requestedDebug": false, "previousLevel": "INFO", "newLevel": "INFO"})",
         logging::Level::Info},
    };
    for (const auto& c : cases) {
        // The previous request changed the root level, so it is set anew for each row;
        // previousLevel in the reply comes from here.
        logging::set_root_level(c.before);
        auto reply = switch_level(c.members);
        ASSERT_TRUE(reply) << c.members;
        EXPECT_EQ(reply->get_payload_raw(), c.payload) << c.members;
        EXPECT_TRUE(reply->is_final());
        EXPECT_EQ(reply->get_query_id(), QueryId("d1"));
        EXPECT_EQ(logging::root_level(), c.after) << c.members;
    }
}

// The second request finds the level the first one left, so it reports DEBUG as previous. A switch
// that changes nothing is still answered and logged.
TEST_F(ControlDebugHandlerTest, TrueTwiceReportsDebugAsPrevious) {
    logging::set_root_level(logging::Level::Info);
    auto first = switch_level(R"(, "debug": true)");
    auto second = switch_level(R"(, "debug": true)");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->get_payload_raw(),
              R"({"requestedDebug": true, "previousLevel": "DEBUG", "newLevel": "DEBUG"})");
    // Both switches are logged through the root logger once the level allows it.
    EXPECT_EQ(lines(), (std::vector<std::string>{"root|INFO|Set debug level to DEBUG from INFO",
                                                 "root|INFO|Set debug level to DEBUG from DEBUG"}));
}

TEST_F(ControlDebugHandlerTest, ReplyHasMediumPriority) {
    // Low goes in before high, and both before the reply, so the order high, 5, low can come only
    // from the priorities and not from arrival.
    drain.queue().put(Queue::PRIORITY_LOW, Message::create_final("low"));
    drain.queue().put(Queue::PRIORITY_HIGH, Message::create_final("high"));
    handler.handle(test::parse_request(R"({"query_id": 5, "payload": {"method": "ctrdbg"}})"),
                   drain.queue());
    auto out = drain.take_all();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]->get_query_id(), QueryId("high"));
    EXPECT_EQ(out[1]->get_query_id(), QueryId(5));
    EXPECT_EQ(out[2]->get_query_id(), QueryId("low"));
}

TEST(RandomDataHandlerTest, NinetyNineRandomIntegersThenFinal) {
    RandomDataHandler handler;
    EXPECT_EQ(handler.method(), "random");
    QueueDrain drain;
    auto result = drain.run(
        handler, test::parse_request(R"({"query_id": "r", "payload": {"method": "random"}})"));
    ASSERT_FALSE(result.failure);
    // Must stop the test on a mismatch, since the loop below indexes the first 99 replies and the
    // last one is read after it.
    ASSERT_EQ(result.replies.size(), 100u);

    mpz_t value;
    mpz_init(value);
    std::set<std::string> seen;
    std::size_t longest = 0;
    for (int n = 1; n <= 99; ++n) {
        const auto& reply = result.replies[n - 1];
        EXPECT_FALSE(reply->is_final());
        EXPECT_EQ(reply->get_query_id(), QueryId("r"));
        auto raw = reply->get_payload_raw();
        // For n = 7 the payload has to begin with {"data": "7-, which ties the reply's position to
        // its number.
        const auto prefix = R"({"data": ")" + std::to_string(n) + "-";
        ASSERT_EQ(raw.rfind(prefix, 0), 0u) << raw.substr(0, 40);
        // Skips the counter and the dash: for n = 12 that is 2 + 1 = 3 characters, leaving the
        // bare digits.
        auto digits = test::payload_data(reply).substr(std::to_string(n).size() + 1);
        ASSERT_FALSE(digits.empty());
        EXPECT_TRUE(digits.find_first_not_of("0123456789") == std::string::npos);
        // No leading zeros, except that the number zero itself is a single 0.
        EXPECT_TRUE(digits == "0" || digits[0] != '0');
        ASSERT_EQ(mpz_set_str(value, digits.c_str(), 10), 0);
        EXPECT_LE(mpz_sizeinbase(value, 2), RandomDataHandler::BITS);  // below 2^102400
        // 102400 × log10(2) is about 30825.47, so the largest number below 2^102400 has 30826
        // digits.
        EXPECT_LE(digits.size(), 30826u);
        // A uniform draw has 30000 digits or fewer with a chance of about 10^-825, so the longest
        // of 99 tells the full range from a small part of it.
        longest = std::max(longest, digits.size());
        seen.insert(digits);
    }
    mpz_clear(value);
    EXPECT_EQ(seen.size(), 99u);  // fresh numbers every time
    // The numbers are drawn from the whole range, not from a small part of it.
    EXPECT_GT(longest, 30000u);

    const auto& last = result.replies.back();
    EXPECT_TRUE(last->is_final());
    EXPECT_FALSE(last->has_payload());
    EXPECT_EQ(last->get_query_id(), QueryId("r"));
}

TEST(RandomDataHandlerTest, RepliesHaveLowPriority) {
    RandomDataHandler handler;
    QueueDrain drain(200);
    drain.queue().put(Queue::PRIORITY_LOW, Message::create_final("earlier"));
    drain.queue().put(Queue::PRIORITY_MED, Message::create_final("med"));
    // The handler is called directly, so its 100 replies wait in the queue beside the two messages
    // put there first, 102 in all.
    handler.handle(test::parse_request(R"({"query_id": "r", "payload": {"method": "random"}})"),
                   drain.queue());
    auto out = drain.take_all();
    ASSERT_EQ(out.size(), 102u);
    EXPECT_EQ(out[0]->get_query_id(), QueryId("med"));
    // Equal priorities keep their insertion order: "earlier" went in before the replies and comes
    // out before them.
    EXPECT_EQ(out[1]->get_query_id(), QueryId("earlier"));
    EXPECT_TRUE(out.back()->is_final());
}

TEST(ForceResumeHandlerTest, TenRepliesWithPauseAndRestartInPlace) {
    // Filled in once the drain exists. The callbacks dereference it, so it must be set before the
    // handler runs.
    Queue* queue = nullptr;
    std::vector<std::string> events;
    // Both callbacks note the message count, which fixes their place in the stream: 2 means ids 0
    // and 1 were queued, 7 means ids 0 to 6. The pause is recorded and not slept.
    ForceResumeHandler handler(
        [&] { events.push_back("restart after " + std::to_string(queue->count_messages())); },
        [&](std::chrono::milliseconds d) {
            events.push_back("pause " + std::to_string(d.count()) + "ms after " +
                             std::to_string(queue->count_messages()));
        });
    EXPECT_EQ(handler.method(), "force_resume");

    QueueDrain drain;
    queue = &drain.queue();
    auto result = drain.run(
        handler,
        test::parse_request(R"({"query_id": "f", "payload": {"method": "force_resume"}})"));
    ASSERT_FALSE(result.failure);
    // The pause falls between ids 1 and 2, the restart between ids 6 and 7.
    EXPECT_EQ(events, (std::vector<std::string>{"pause 1000ms after 2", "restart after 7"}));
    ASSERT_EQ(result.replies.size(), 10u);
    for (int n = 0; n < 10; ++n) {
        EXPECT_EQ(result.replies[n]->get_payload_raw(), R"({"id": )" + std::to_string(n) + "}");
        EXPECT_EQ(result.replies[n]->is_final(), n == 9);
        EXPECT_EQ(result.replies[n]->get_query_id(), QueryId("f"));
    }
}

// An exception from the restart callback leaves handle() and reaches its caller. Ids 0 to 6 stay
// queued, which makes seven, and 7 to 9 are not added.
TEST(ForceResumeHandlerTest, FailedRestartLeavesEarlierRepliesQueued) {
    ForceResumeHandler handler([] { throw std::runtime_error("no loop"); },
                               [](std::chrono::milliseconds) {});
    QueueDrain drain;
    EXPECT_THROW(handler.handle(test::parse_request(
                                    R"({"query_id": "f", "payload": {"method": "force_resume"}})"),
                                drain.queue()),
                 std::runtime_error);
    EXPECT_EQ(drain.queue().size(), 7u);
}

TEST(ForceResumeHandlerTest, RestartsARealClientFromAWorkerThread) {
    test::ClientHarness h;
    h.client->add_handler(std::make_shared<ForceResumeHandler>(*h.client));
    h.start();
    auto first = h.accept_authorized();
    ASSERT_TRUE(first);

    // Taken before the request is sent, so the time measured at id 2 covers the whole one-second
    // pause between ids 1 and 2.
    const auto started = std::chrono::steady_clock::now();
    first->write_line(test::request("f", "force_resume"));
    // The first link carries the replies sent before the drop; the client closes it.
    std::vector<int> ids;
    std::int64_t last_sequence = 0;
    // Ends when read_line() has no more lines, which is how the test sees the client close the
    // link.
    while (auto line = first->read_line()) {
        auto reply = nlohmann::json::parse(*line);
        ids.push_back(reply["payload"]["id"]);
        // Remembered as the last reply the server received, and handed to the second accept; it
        // stays 0 if nothing arrived.
        last_sequence = reply["sequence_id"];
        if (ids.back() == 2) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
        }
    }
    const auto before_drop = ids.size();
    EXPECT_LE(before_drop, 7u);  // nothing after id 6 goes out before the restart

    // On the new link: the replies the server missed (resent newest first), then 7 to 9.
    auto second = h.accept_authorized(last_sequence);
    ASSERT_TRUE(second) << h.logs.dump();
    // Emptiness is tested first because back() on an empty vector is undefined, and the first link
    // may have delivered nothing.
    while (ids.empty() || ids.back() != 9) {
        auto line = second->read_line();
        ASSERT_TRUE(line) << h.logs.dump();
        auto reply = nlohmann::json::parse(*line);
        ids.push_back(reply["payload"]["id"]);
        EXPECT_EQ(reply["final"], ids.back() == 9);
    }
    ASSERT_GE(ids.size(), 3u);
    // Only the tail has a fixed order, since resent replies come newest first: 0 to 4, then 6, 5,
    // then 7, 8, 9 is acceptable. Sorting afterwards shows that no id was lost or sent twice.
    EXPECT_EQ(std::vector<int>(ids.end() - 3, ids.end()), (std::vector<int>{7, 8, 9}));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})) << h.logs.dump();
}

}  // namespace
}  // namespace courier
