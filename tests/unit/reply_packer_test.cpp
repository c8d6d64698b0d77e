// Written replies are packed for the resend cache on a thread of their own; the results
// come back to the loop, and the backlog waiting for that thread stays bounded.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/message.h"
#include "service/reply_cache.h"
#include "service/reply_packer.h"

namespace courier::test {
namespace {

namespace asio = boost::asio;

// A reply whose payload (a JSON string of `bytes` characters) packs well.
MessagePtr packable(int n, std::size_t bytes = 20000) {
    auto reply = std::make_shared<Message>(QueryId(std::string("p") + std::to_string(n)), false);
    std::string text = "\"";
    while (text.size() < bytes) text += "row " + std::to_string(n) + " of the packer test; ";
    text += '"';
    reply->set_payload_raw(std::move(text));
    return reply;
}

// Runs the loop until `done` holds, at most a few seconds.
template <typename Pred>
bool run_until(asio::io_context& loop, Pred done, int rounds = 500) {
    for (int i = 0; i < rounds && !done(); ++i) {
        // An idle loop returns at once; the packing thread may still be at work.
        if (loop.run_for(std::chrono::milliseconds(10)) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        loop.restart();
    }
    return done();
}

TEST(ReplyPacker, PackedPayloadsComeBackOnTheLoopUnchangedInContent) {
    asio::io_context loop;
    const auto loop_thread = std::this_thread::get_id();
    std::vector<MessagePtr> landed;
    ReplyPacker packer(loop.get_executor(), [&](const MessagePtr& reply) {
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);
        landed.push_back(reply);
    });
    std::vector<MessagePtr> replies;
    std::vector<std::string> texts;
    for (int n = 0; n < 20; ++n) {
        replies.push_back(packable(n));
        texts.push_back(replies.back()->get_payload_raw());
        ASSERT_TRUE(packer.submit(replies.back()));
        // Nothing changes under the loop's feet: the payload is swapped on the loop only.
        EXPECT_EQ(replies.back()->payload_stored_size(), texts.back().size());
    }
    packer.flush();
    ASSERT_TRUE(run_until(loop, [&] { return landed.size() == replies.size(); }));
    EXPECT_EQ(packer.waiting(), 0u);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(landed[i], replies[i]);  // in the order submitted
        EXPECT_LT(replies[i]->payload_stored_size() * 4, texts[i].size());
        EXPECT_EQ(replies[i]->get_payload_raw(), texts[i]);
    }
}

TEST(ReplyPacker, RepliesAreHandedOverInBatches) {
    asio::io_context loop;
    int landed = 0;
    ReplyPacker packer(loop.get_executor(), [&](const MessagePtr&) { ++landed; });
    for (std::size_t n = 0; n + 1 < ReplyPacker::BATCH; ++n)
        ASSERT_TRUE(packer.submit(packable(static_cast<int>(n))));
    // Short of a batch, nothing has gone to the packing thread yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(run_until(loop, [&] { return landed > 0; }, 5));
    ASSERT_TRUE(packer.submit(packable(100)));  // a full batch goes at once
    ASSERT_TRUE(run_until(loop, [&] { return landed == static_cast<int>(ReplyPacker::BATCH); }));
    ASSERT_TRUE(packer.submit(packable(101)));
    packer.flush();  // and a partial one when asked
    ASSERT_TRUE(run_until(loop, [&] { return landed == static_cast<int>(ReplyPacker::BATCH) + 1; }));
}

TEST(ReplyPacker, FullBacklogOrOversizedReplyIsLeftToTheCaller) {
    asio::io_context loop;  // not run until the end: no result comes back meanwhile
    int landed = 0;
    ReplyPacker packer(loop.get_executor(), [&](const MessagePtr&) { ++landed; });

    // Nothing worth packing is taken as done.
    auto tiny = std::make_shared<Message>(QueryId("t"), false);
    tiny->set_payload_raw("[1, 2]");
    EXPECT_TRUE(packer.submit(tiny));
    EXPECT_EQ(packer.waiting(), 0u);

    EXPECT_FALSE(packer.submit(packable(0, ReplyPacker::TEXT_BYTES + 10)));
    std::size_t taken = 0;
    while (packer.submit(packable(static_cast<int>(taken)))) ++taken;
    EXPECT_EQ(taken, ReplyPacker::JOBS);

    // Bytes bound: a few large replies fill it before the count does.
    asio::io_context loop2;
    ReplyPacker by_bytes(loop2.get_executor(), [](const MessagePtr&) {});
    const std::size_t large = ReplyPacker::TEXT_BYTES / 3;
    EXPECT_TRUE(by_bytes.submit(packable(1, large)));
    EXPECT_TRUE(by_bytes.submit(packable(2, large)));
    EXPECT_FALSE(by_bytes.submit(packable(3, large + 1000)));

    // Once the results are in, there is room again.
    packer.flush();
    ASSERT_TRUE(run_until(loop, [&] { return landed == static_cast<int>(taken); }));
    EXPECT_TRUE(packer.submit(packable(999)));
}

TEST(ReplyPacker, ResultForAPayloadReplacedMeanwhileIsNotTaken) {
    asio::io_context loop;
    int landed = 0;
    ReplyPacker packer(loop.get_executor(), [&](const MessagePtr&) { ++landed; });
    auto reply = packable(1);
    ASSERT_TRUE(packer.submit(reply));
    packer.flush();
    reply->set_payload_raw("\"" + std::string(5000, 'n') + "\"");
    ASSERT_TRUE(run_until(loop, [&] { return landed == 1; }));
    EXPECT_EQ(reply->get_payload_raw(), "\"" + std::string(5000, 'n') + "\"");
    EXPECT_EQ(reply->payload_stored_size(), 5002u);
}

TEST(ReplyPacker, NoResultArrivesAfterThePackerIsGone) {
    asio::io_context loop;
    auto landed = std::make_shared<int>(0);
    auto reply = packable(1);
    const std::string text = reply->get_payload_raw();
    {
        ReplyPacker packer(loop.get_executor(), [landed](const MessagePtr&) { ++*landed; });
        for (int n = 0; n < 10; ++n) ASSERT_TRUE(packer.submit(n == 0 ? reply : packable(n)));
        packer.flush();
    }
    loop.run();  // the results posted before the end find no packer
    EXPECT_EQ(*landed, 0);
    EXPECT_EQ(reply->get_payload_raw(), text);
}

TEST(ReplyCacheBudget, ReplyPackedLaterIsCountedAgainWhereverItStands) {
    // Three replies counted as written; the budget holds them only once the first is packed.
    auto first = packable(1, 40000);
    const std::size_t raw = first->stored_size();
    ReplyCache cache(logging::get_logger("client"), raw * 5 / 2);
    cache.push_back(first);
    cache.push_back(packable(2, 40000));
    cache.push_back(packable(3, 40000));
    EXPECT_GT(cache.stored_bytes(), cache.byte_budget());  // applied when counted again
    first->pack_payload();
    cache.recount(first);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_LE(cache.stored_bytes(), cache.byte_budget());
    // A reply the cache no longer holds changes nothing.
    const std::size_t before = cache.stored_bytes();
    auto gone = packable(4, 40000);
    gone->pack_payload();
    cache.recount(gone);
    EXPECT_EQ(cache.stored_bytes(), before);
}

TEST(ReplyCacheBudget, RepliesPackedLaterAreJudgedAsTheyWillBeHeld) {
    // Six replies handed to the packer as they are written; their results come back in
    // order while the newer ones are still unpacked. The budget holds three packed ones.
    std::vector<MessagePtr> replies;
    for (int n = 1; n <= 6; ++n) replies.push_back(packable(n, 40000));
    auto probe = packable(1, 40000);
    probe->pack_payload();
    ReplyCache cache(logging::get_logger("client"), probe->stored_size() * 7 / 2);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        replies[i]->set_sequence_id(static_cast<std::int64_t>(i) + 1);
        cache.push_back(replies[i]);
        cache.defer_newest();
    }
    for (const auto& reply : replies) {
        reply->pack_payload();
        cache.recount(reply);
    }
    std::vector<std::int64_t> kept;
    cache.for_each([&](const MessagePtr& m) { kept.push_back(m->get_sequence_id()); });
    EXPECT_EQ(kept, (std::vector<std::int64_t>{4, 5, 6}));
    EXPECT_LE(cache.stored_bytes(), cache.byte_budget());
}

}  // namespace
}  // namespace courier::test
