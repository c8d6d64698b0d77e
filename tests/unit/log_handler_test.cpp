#include "service/log_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config_fixtures.h"
#include "queue_drain.h"
#include "service/errors.h"
#include "test_util.h"

namespace courier {
namespace {

using test::QueueDrain;
using test::TempConfig;

// The most bytes of the file that one piece carries.
constexpr std::size_t kPiece = 51200;

class LogHandlerTest : public ::testing::Test {
protected:
    void write_log(std::string_view text) {
        test::write_file(conf.config().get_log_path("agent"), text);
    }
    MessagePtr request() {
        return test::parse_request(R"({"query_id": "L1", "payload": {"method": "log"}})");
    }
    // Runs the handler with a reader taking replies as they come.
    QueueDrain::Result transfer() { return drain.run(handler, request()); }

    // The text each piece carries, decoded.
    static std::vector<std::string> texts(const std::vector<MessagePtr>& replies) {
        std::vector<std::string> out;
        for (const auto& r : replies)
            if (r->has_payload()) out.push_back(test::payload_data(r));
        return out;
    }
    static std::string joined(const std::vector<MessagePtr>& replies) {
        std::string all;
        for (const auto& t : texts(replies)) all += t;
        return all;
    }

    TempConfig conf{"[DEFAULT]\ndebug = no\n"};
    LogHandler handler{conf.config()};
    QueueDrain drain;
};

// Every reply but the last is a non-final piece; the last is a final message without data.
void expect_stream_shape(const std::vector<MessagePtr>& replies, std::size_t pieces) {
    ASSERT_EQ(replies.size(), pieces + 1);
    for (std::size_t i = 0; i < pieces; ++i) {
        EXPECT_FALSE(replies[i]->is_final()) << i;
        EXPECT_TRUE(replies[i]->has_payload()) << i;
        EXPECT_EQ(replies[i]->get_query_id(), QueryId("L1"));
    }
    EXPECT_TRUE(replies.back()->is_final());
    EXPECT_FALSE(replies.back()->has_payload());
    EXPECT_EQ(replies.back()->get_query_id(), QueryId("L1"));
}

TEST_F(LogHandlerTest, PiecesByFileSize) {
    EXPECT_EQ(handler.method(), "log");
    struct Case {
        std::size_t size;
        std::vector<std::size_t> pieces;
    };
    const std::vector<Case> cases = {
        {0, {}},
        {10, {10}},
        {kPiece, {kPiece}},
        {kPiece + 1, {kPiece, 1}},
        {3 * kPiece + 7, {kPiece, kPiece, kPiece, 7}},
    };
    for (const auto& c : cases) {
        std::string file;
        for (std::size_t i = 0; i < c.size; ++i) file.push_back(static_cast<char>('a' + i % 26));
        write_log(file);
        auto result = transfer();
        ASSERT_FALSE(result.failure) << c.size;
        expect_stream_shape(result.replies, c.pieces.size());
        auto t = texts(result.replies);
        ASSERT_EQ(t.size(), c.pieces.size());
        for (std::size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i].size(), c.pieces[i]) << c.size;
        EXPECT_EQ(joined(result.replies), file) << c.size;
    }
}

TEST_F(LogHandlerTest, PiecesAndFinalHaveLowPriority) {
    write_log("line one\r\nline two\r\n");
    // No reader here: the order in which the queue gives them back shows the priorities.
    drain.queue().put(Queue::PRIORITY_LOW, Message::create_final("earlier-low"));
    drain.queue().put(Queue::PRIORITY_MED, Message::create_final("med"));
    handler.handle(request(), drain.queue());
    auto out = drain.take_all();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0]->get_query_id(), QueryId("med"));
    EXPECT_EQ(out[1]->get_query_id(), QueryId("earlier-low"));
    // Line ends appear escaped in the payload text.
    EXPECT_EQ(out[2]->get_payload_raw(), R"({"data": "line one\r\nline two\r\n"})");
    EXPECT_TRUE(out[3]->is_final());
}

TEST_F(LogHandlerTest, CharacterCutAtBorderGoesWholeIntoNextPiece) {
    const std::string clef = "\xf0\x9d\x84\x9e";  // four bytes
    const std::string euro = "\xe2\x82\xac";      // three bytes
    std::vector<std::string> files;
    // The character starts 1, 2 or 3 bytes before the border, or right on it.
    for (std::size_t before = 0; before <= 3; ++before)
        files.push_back(std::string(kPiece - before, 'a') + clef + "tail\r\n");
    files.push_back(std::string(kPiece - 1, 'a') + "\xc3\xa9" + "z");
    // Borders cut many characters.
    std::string euros;
    while (euros.size() < 3 * kPiece) euros += euro;
    files.push_back(euros);

    for (const auto& file : files) {
        write_log(file);
        auto result = transfer();
        ASSERT_FALSE(result.failure) << file.size();
        ASSERT_GE(result.replies.size(), 2u);
        EXPECT_TRUE(result.replies.back()->is_final());
        EXPECT_EQ(joined(result.replies), file) << file.size();
        for (const auto& t : texts(result.replies)) EXPECT_LE(t.size(), kPiece);
    }
}

TEST_F(LogHandlerTest, NonUtf8FailsAfterTheEarlierPieces) {
    struct Case {
        const char* name;
        std::string file;
        std::size_t good_pieces;
    };
    const std::vector<Case> cases = {
        {"invalid byte in second piece",
         std::string(kPiece, 'a') + std::string(100, 'b') + "\xff" + "c", 1},
        {"latin-1 in first piece", "caf\xe9\r\n", 0},
        {"lead byte at the border without its continuation",
         std::string(kPiece - 1, 'a') + "\xc3" + "bcd", 1},
        {"file ends inside a character", std::string(kPiece, 'a') + "x\xe2\x82", 1},
    };
    for (const auto& c : cases) {
        write_log(c.file);
        auto result = transfer();
        EXPECT_TRUE(result.failure) << c.name;
        ASSERT_EQ(result.replies.size(), c.good_pieces) << c.name;
        for (const auto& r : result.replies) EXPECT_FALSE(r->is_final()) << c.name;
    }
}

TEST_F(LogHandlerTest, MissingFileFailsBeforeAnyReply) {
    auto result = transfer();
    EXPECT_TRUE(result.failure);
    EXPECT_TRUE(result.replies.empty());
}

// The link closes during the transfer: it stops, and its last reply, after the pieces
// already queued, tells the server it was given up (not a failure of the handler).
TEST_F(LogHandlerTest, ClosedLinkStopsTheTransferWithAnAbandonedReply) {
    write_log(std::string(5 * kPiece, 'a'));
    // A queue of one keeps the handler at most a piece or two ahead of the reader; the link
    // closes as the first piece is taken.
    QueueDrain small(1);
    auto result = small.run([&](Queue& q) { handler.handle(request(), q); },
                            [&](const MessagePtr&) { small.queue().set_closed(); });
    EXPECT_FALSE(result.failure);
    ASSERT_GE(result.replies.size(), 2u);
    EXPECT_LE(result.replies.size(), 4u);
    const MessagePtr& last = result.replies.back();
    EXPECT_TRUE(last->is_final());
    ASSERT_TRUE(last->get_error().has_value());
    EXPECT_EQ(last->get_error()->code, REQUEST_ABANDONED);
    for (std::size_t i = 0; i + 1 < result.replies.size(); ++i) {
        EXPECT_FALSE(result.replies[i]->is_final());
        EXPECT_FALSE(result.replies[i]->get_error().has_value());
    }
}

// A log file cut short while it is being sent (rewritten by an administrator, say): the
// transfer sends what the file still holds and ends with its final message. The queue of
// one keeps the handler at most three pieces ahead when the first is taken, so every
// size here is reached the same way whatever the threads do.
TEST_F(LogHandlerTest, FileThatShrinksDuringTheTransferEndsAtItsNewEnd) {
    struct Case {
        std::size_t cut_to;
        std::size_t pieces;
    } cases[] = {{3 * kPiece + kPiece / 2, 4}, {3 * kPiece, 3}, {4 * kPiece + 1, 5}};
    std::string text;
    for (int line = 0; text.size() < 6 * kPiece; ++line)
        text += "2026-01-01 00:00:00 INFO     client      line " + std::to_string(line) + "\r\n";
    text.resize(6 * kPiece);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cut_to);
        write_log(text);
        QueueDrain small(1);
        bool cut = false;
        auto result = small.run([&](Queue& q) { handler.handle(request(), q); },
                                [&](const MessagePtr&) {
                                    if (cut) return;
                                    std::filesystem::resize_file(
                                        conf.config().get_log_path("agent"), c.cut_to);
                                    cut = true;
                                });
        EXPECT_FALSE(result.failure);
        expect_stream_shape(result.replies, c.pieces);
        EXPECT_EQ(joined(result.replies), text.substr(0, c.cut_to));
    }
}

}  // namespace
}  // namespace courier
