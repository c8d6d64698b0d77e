// Replies kept for a resend are stored compressed: after a reconnection the server must get
// the very lines it got the first time.
#include <map>
#include <random>

#include "client_harness.h"
#include "service/reply_cache.h"

namespace courier::test {
namespace {

// A payload of `rows` rows, different for every reply.
std::string big_payload(int reply, int rows) {
    std::string out = R"({"fields": ["n", "text"], "data": [)";
    for (int i = 0; i < rows; ++i) {
        if (i) out += ", ";
        out += fmt::format(R"([{}, "reply {} row {} \u00e9"])", reply * 1000 + i, reply, i);
    }
    out += "]}";
    return out;
}

TEST(ReplyCache, ResentRepliesMatchTheFirstSendingByteForByte) {
    ClientHarness h;
    constexpr int kReplies = 6;
    h.add("rows", [](const MessagePtr& m, Queue& q) {
        // Large and small payloads side by side: the small ones stay as they are.
        for (int r = 0; r < kReplies; ++r) {
            auto reply = m->copy();
            reply->set_payload_raw(big_payload(r, r % 2 ? 200 : 1));
            reply->set_is_final(r == kReplies - 1);
            q.put(Queue::PRIORITY_LOW, std::move(reply));
        }
    });
    h.start();

    auto conn = h.accept_authorized(0);
    ASSERT_TRUE(conn);
    conn->write_line(request("r1", "rows"));
    std::map<std::int64_t, std::string> first;
    for (int r = 0; r < kReplies; ++r) {
        auto line = conn->read_line();
        ASSERT_TRUE(line) << h.logs.dump();
        first[parse(line)["sequence_id"].get<std::int64_t>()] = *line;
    }
    ASSERT_EQ(first.begin()->first, 1);
    conn->close();

    // The server holds only the first reply: the rest go out again, newest first.
    auto conn2 = h.accept_authorized(1);
    ASSERT_TRUE(conn2);
    ASSERT_TRUE(h.logs.wait_for(fmt::format("Going to resend {} messages", kReplies - 1)));
    for (std::int64_t seq = kReplies; seq >= 2; --seq) {
        auto line = conn2->read_line();
        ASSERT_TRUE(line) << "missing resent reply " << seq;
        EXPECT_EQ(*line, first[seq]);
    }

    // What the cache holds: the large payloads in a fraction of their size, the small
    // ones as they are.
    const auto cached = h.run([&] { return ClientTestAccess::cache_contents(*h.client); });
    ASSERT_GE(cached.size(), static_cast<std::size_t>(kReplies - 1));
    for (const auto& c : cached) {
        const int r = static_cast<int>(c.sequence_id) - 1;
        ASSERT_EQ(c.payload, big_payload(r, r % 2 ? 200 : 1)) << c.sequence_id;
        if (r % 2)
            EXPECT_LT(c.stored_size * 2, c.payload.size()) << c.sequence_id;
        else
            EXPECT_EQ(c.stored_size, c.payload.size()) << c.sequence_id;
    }
}

// A reply numbered `seq` whose payload is a JSON string of `bytes` characters that do
// not compress much (so that its stored size stays close to its text).
MessagePtr wide_reply(std::int64_t seq, std::size_t bytes, std::uint32_t seed = 1) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
    std::mt19937 random(seed + static_cast<std::uint32_t>(seq));
    std::string payload = "\"";
    for (std::size_t i = 0; i < bytes; ++i) payload += ALPHABET[random() % 64];
    payload += '"';
    auto reply = std::make_shared<Message>(QueryId(fmt::format("w{}", seq)), false);
    reply->set_payload_raw(std::move(payload));
    reply->set_sequence_id(seq);
    return reply;
}

std::vector<std::int64_t> ids_in(const ReplyCache& cache) {
    std::vector<std::int64_t> ids;
    cache.for_each([&](const MessagePtr& m) { ids.push_back(m->get_sequence_id()); });
    return ids;
}

std::vector<std::int64_t> range(std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> out;
    for (auto n = first; n <= last; ++n) out.push_back(n);
    return out;
}

TEST(ReplyCacheBudget, OldestRepliesGoBeyondEitherLimit) {
    // Replies of one size; the budget in units of that size.
    const std::size_t unit = wide_reply(1, 4000)->stored_size();
    struct Case {
        const char* what;
        double budget_units;
        std::vector<std::size_t> sizes;  // payload characters, one reply each
        std::vector<std::int64_t> kept;
        std::size_t warnings;
    };
    const std::vector<std::size_t> ten_equal(10, 4000);
    const Case cases[] = {
        {"within the budget", 10.5, ten_equal, range(1, 10), 0},
        {"budget holds three", 3.5, ten_equal, range(8, 10), 1},
        {"a wide reply pushes several out", 3.5, {4000, 4000, 4000, 8000}, range(3, 4), 1},
        {"a reply larger than the budget is not kept, nor anything before it", 3.5,
         {4000, 4000, 16000}, {}, 1},
        {"the cache fills again after an oversized reply", 3.5, {4000, 16000, 4000, 4000},
         range(3, 4), 1},
        {"each oversized reply is reported", 3.5, {16000, 4000, 16000}, {}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture logs;
        ReplyCache cache(logging::get_logger("client"),
                         static_cast<std::size_t>(c.budget_units * static_cast<double>(unit)));
        std::int64_t seq = 0;
        for (const std::size_t size : c.sizes) {
            cache.push_back(wide_reply(++seq, size));
            cache.recount_newest();
            EXPECT_LE(cache.stored_bytes(), cache.byte_budget());
        }
        EXPECT_EQ(ids_in(cache), c.kept);
        EXPECT_EQ(logs.find("resend cache").size(), c.warnings) << logs.dump();
        for (const auto& line : logs.find("resend cache"))
            EXPECT_EQ(line.level, logging::Level::Warning);
    }
}

TEST(ReplyCacheBudget, CountLimitStaysAndWarningsAreRare) {
    test::LogCapture logs;
    // Small replies: only the count limit applies, silently.
    ReplyCache cache(logging::get_logger("client"));
    for (std::int64_t seq = 1; seq <= 1600; ++seq) {
        cache.push_back(wide_reply(seq, 10));
        cache.recount_newest();
    }
    EXPECT_EQ(ids_in(cache), range(101, 1600));
    EXPECT_TRUE(logs.find("resend cache").empty());

    // A budget of about one reply drops one per new reply: a warning at the first drop,
    // then one per 1500 drops, not one per reply.
    ReplyCache tight(logging::get_logger("client"), wide_reply(1, 100)->stored_size() * 3 / 2);
    for (std::int64_t seq = 1; seq <= 3100; ++seq) {
        tight.push_back(wide_reply(seq, 100));
        tight.recount_newest();
    }
    EXPECT_EQ(ids_in(tight), std::vector<std::int64_t>{3100});
    EXPECT_EQ(logs.find("resend cache over its budget").size(), 3u) << logs.dump();
}

TEST(ReplyCacheBudget, PackedSizeCountsNotTheWrittenText) {
    // Text that packs well: ten replies of 100 KB fit a budget of 200 KB once packed.
    ReplyCache cache(logging::get_logger("client"), 200 * 1024);
    for (std::int64_t seq = 1; seq <= 10; ++seq) {
        auto reply = std::make_shared<Message>(QueryId("p"), false);
        reply->set_payload_raw("\"" + std::string(100 * 1024, 'x') + "\"");
        reply->set_sequence_id(seq);
        cache.push_back(reply);
        reply->pack_payload();
        cache.recount_newest();
    }
    EXPECT_EQ(ids_in(cache), range(1, 10));
}

// Six wide replies of one request, sent through a client whose resend cache has a byte
// budget of a few of them; the server's first link reads them all and closes.
class ReplyCacheResume : public ::testing::Test {
protected:
    static constexpr int kReplies = 6;

    void SetUp() override {
        for (int seq = 1; seq <= kReplies; ++seq) {
            auto probe = wide_reply(seq, 40000, 7);
            probe->pack_payload();
            largest = std::max(largest, probe->stored_size());
            smallest = std::min(smallest, probe->stored_size());
        }
    }

    // Sends the replies with the cache's budget at `budget`; each first line lands in
    // `first` by its sequence id.
    void stream_all(std::size_t budget) {
        h.run([&] {
            ClientTestAccess::cache(*h.client).set_byte_budget(budget);
            return 0;
        });
        h.add("wide", [](const MessagePtr& m, Queue& q) {
            for (int seq = 1; seq <= kReplies; ++seq) {
                auto out = m->copy();
                out->set_payload_raw(wide_reply(seq, 40000, 7)->get_payload_raw());
                out->set_is_final(seq == kReplies);
                q.put(Queue::PRIORITY_LOW, std::move(out));
            }
        });
        h.start();
        conn = h.accept_authorized(0);
        ASSERT_TRUE(conn);
        conn->write_line(request("r1", "wide"));
        for (int r = 0; r < kReplies; ++r) {
            auto line = conn->read_line();
            ASSERT_TRUE(line) << h.logs.dump();
            first[parse(line)["sequence_id"].get<std::int64_t>()] = *line;
        }
    }

    ClientHarness h;
    std::size_t largest = 0;
    std::size_t smallest = SIZE_MAX;
    std::unique_ptr<TlsTestConnection> conn;
    std::map<std::int64_t, std::string> first;
};

TEST_F(ReplyCacheResume, ResumeNeedingADroppedReplyResendsNothing) {
    // Room for the newest three replies as stored.
    ASSERT_NO_FATAL_FAILURE(stream_all(3 * largest + smallest / 2));
    ASSERT_TRUE(h.logs.wait_for("resend cache over its budget")) << h.logs.dump();
    EXPECT_EQ(h.run([&] { return ClientTestAccess::cache_ids(*h.client); }), range(4, 6));
    conn->close();

    // The server lacks replies 2 to 6; 2 and 3 are gone, so nothing is resent.
    auto conn2 = h.accept_authorized(1);
    ASSERT_TRUE(conn2);
    ASSERT_TRUE(h.logs.wait_for("aren't enough in the cache")) << h.logs.dump();
    EXPECT_TRUE(h.logs.find("Going to resend").empty());
    conn2->close();
}

TEST_F(ReplyCacheResume, KeptRepliesAreResentWithinTheBudget) {
    ASSERT_NO_FATAL_FAILURE(stream_all(3 * largest + largest / 2));
    conn->close();
    // The server holds up to 4: 6 and 5 go out again, as first sent.
    auto conn2 = h.accept_authorized(4);
    ASSERT_TRUE(conn2);
    ASSERT_TRUE(h.logs.wait_for("Going to resend 2 messages")) << h.logs.dump();
    for (std::int64_t seq : {6, 5}) {
        auto line = conn2->read_line();
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, first[seq]);
    }
}

}  // namespace
}  // namespace courier::test
