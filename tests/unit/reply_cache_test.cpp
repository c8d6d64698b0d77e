// Replies kept for a resend are stored compressed: after a reconnection the server must get
// the very lines it got the first time.
#include <map>

#include "client_harness.h"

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
}

}  // namespace
}  // namespace courier::test
