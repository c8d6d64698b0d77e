// Compressed keeping of texts and of reply payloads: whatever is packed comes back byte for
// byte, through PackedText itself and through every getter of a packed reply.
#include "service/packed_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service/message.h"

namespace courier::test {
namespace {

// A row reply payload like the query handler's: 100 rows of mixed columns.
std::string rows_payload(int first_row, int rows = 100) {
    std::string out =
        R"({"fields": ["id", "amount", "label", "created", "flag", "ratio"], "data": [)";
    for (int i = first_row; i < first_row + rows; ++i) {
        if (i != first_row) out += ", ";
        out += fmt::format(R"([{}, "{}.{:02}", "{:08x}-row", "2024-01-01 00:{:02}:{:02}", {}, {}])",
                           i, i / 7, i % 100, static_cast<unsigned>(i) * 2654435761u, i / 60 % 60,
                           i % 60, i % 2 ? "true" : "false", i / 7.0);
    }
    out += "]}";
    return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

struct PackCase {
    const char* name;
    std::string text;
    bool compressed;
};

class PackedTextRoundTrip : public ::testing::TestWithParam<PackCase> {};

TEST_P(PackedTextRoundTrip, UnpacksToTheSameBytes) {
    const PackCase& c = GetParam();
    const PackedText packed = PackedText::pack(c.text);
    EXPECT_EQ(packed.unpack(), c.text);
    EXPECT_EQ(packed.size(), c.text.size());
    EXPECT_EQ(packed.is_compressed(), c.compressed);
    if (c.compressed)
        EXPECT_LT(packed.stored_size(), c.text.size());
    else
        EXPECT_EQ(packed.stored_size(), c.text.size());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PackedTextRoundTrip,
    ::testing::Values(
        PackCase{"empty", "", false},
        PackCase{"below_threshold", std::string(PackedText::MIN_PACKED_SIZE - 1, 'a'), false},
        PackCase{"at_threshold", std::string(PackedText::MIN_PACKED_SIZE, 'a'), true},
        PackCase{"row_reply", rows_payload(1), true},
        PackCase{"nul_and_high_bytes",
                 std::string(300, '\0') + "\xff\xfe\xc3\xa9" + std::string(300, '\x80'), true},
        // Larger than the compressor's buffer a thread keeps; the cases after it still work.
        PackCase{"large",
                 [] {
                     std::string out;
                     for (int r = 0; r < 80; ++r) out += rows_payload(r * 100);
                     return out;
                 }(),
                 true},
        // Incompressible input is kept as it is rather than grown.
        PackCase{"random_bytes", random_bytes(4096, 7), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PackedText, RowRepliesShrinkSeveralTimes) {
    const std::string text = rows_payload(1);
    const PackedText packed = PackedText::pack(text);
    EXPECT_LT(packed.stored_size() * 3, text.size()) << packed.stored_size();
}

// Each thread packs with its own compressor; a packed text is read from many threads at once.
TEST(PackedText, PackAndUnpackOnManyThreadsAtOnce) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 40;
    const PackedText shared = PackedText::pack(rows_payload(5000));
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &shared, &failures] {
            for (int r = 0; r < kRounds; ++r) {
                const std::string text = rows_payload(t * 1000 + r);
                if (PackedText::pack(text).unpack() != text) ++failures[t];
                if (shared.unpack() != rows_payload(5000)) ++failures[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// What a reader of a reply sees, all at once.
struct ReplyView {
    std::string line;
    std::string payload;
    nlohmann::json fields;
    bool has_payload;
    friend bool operator==(const ReplyView&, const ReplyView&) = default;
};

ReplyView view(const Message& m) {
    return {m.serialize(), m.get_payload_raw(), m.get_payload_value("fields"), m.has_payload()};
}

struct ReplyCase {
    const char* name;
    std::string payload;
    // Whether packing keeps it in fewer bytes than its text.
    bool shrinks;
};

class PackedReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(PackedReply, LooksTheSameAfterPacking) {
    Message reply(QueryId("q-7"), true);
    reply.set_payload_raw(GetParam().payload);
    reply.set_sequence_id(41);
    const ReplyView before = view(reply);

    ASSERT_EQ(reply.payload_stored_size(), before.payload.size());
    reply.pack_payload();
    EXPECT_EQ(view(reply), before);
    const std::size_t stored = reply.payload_stored_size();
    if (GetParam().shrinks)
        EXPECT_LT(stored, before.payload.size());
    else
        EXPECT_EQ(stored, before.payload.size());
    reply.pack_payload();  // twice changes nothing either
    EXPECT_EQ(view(reply), before);
    EXPECT_EQ(reply.payload_stored_size(), stored);

    // A copy carries the same payload; a new payload replaces the packed one.
    EXPECT_EQ(reply.copy()->get_payload_raw(), before.payload);
    reply.set_payload_raw(R"({"fields": ["x"], "data": []})");
    EXPECT_EQ(reply.get_payload_value("fields"), nlohmann::json::array({"x"}));
    EXPECT_EQ(reply.serialize(), R"({"query_id": "q-7", "sequence_id": 41, "final": true, )"
                                 R"("payload": {"fields": ["x"], "data": []}})");
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, PackedReply,
    ::testing::Values(ReplyCase{"short", R"({"fields": ["success"], "data": [[true]]})", false},
                      ReplyCase{"rows", rows_payload(1), true},
                      ReplyCase{"escaped_text",
                                R"({"fields": ["t"], "data": [[")" + std::string(400, 'z') +
                                    R"(\u00e9\ud83d\ude00\n"]]})",
                                true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PackedReply, RequestPayloadIsLeftAlone) {
    Message request;
    request.parse_raw_data(R"({"query_id": 3, "agent_id": 1, "payload": {"method": "query", )"
                           R"("sql": ")" +
                           std::string(600, 's') + R"("}})");
    const std::string before = request.serialize();
    request.pack_payload();
    EXPECT_EQ(request.serialize(), before);
    EXPECT_EQ(request.get_payload_method(), "query");
}

}  // namespace
}  // namespace courier::test
