/*
 * Feeds raw request lines to a PingHandler and compares the replies it queues with exact
 * serialized text. The fixture parses each line into a Message, the handler puts its answer on a
 * shared Queue, and a helper drains that queue by running a coroutine on the fixture's own
 * io_context. No other thread is involved, so a reply must be queued before the drain starts.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "service/request_handlers.h"

namespace courier {
namespace {

namespace asio = boost::asio;

// GoogleTest builds a new fixture for each test, so queue counts and the closed state never carry
// over from one test to the next.
class PingHandlerTest : public ::testing::Test {
protected:
    MessagePtr request(const char* line) {
        auto m = std::make_shared<Message>();
        m->parse_raw_data(line);
        return m;
    }

    // Takes only the messages waiting at the call: the count is read before the coroutine starts,
    // so async_get is not awaited on an empty queue. The lambda's references to locals stay valid
    // because run() finishes the work before this returns.
    std::vector<MessagePtr> replies() {
        std::vector<MessagePtr> out;
        auto n = q.size();
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (std::size_t i = 0; i < n; ++i) out.push_back(co_await q.async_get());
            },
            asio::detached);
        // An io_context that ran out of work stays stopped, so without this a second drain in the
        // same test would return nothing.
        io.restart();
        io.run();
        return out;
    }

    asio::io_context io;
    Queue q{io.get_executor(), 10};
    PingHandler handler;
};

TEST_F(PingHandlerTest, AnswersPongFinalAtHighPriority) {
    EXPECT_EQ(handler.method(), "ping");
    for (const char* line :
         {R"({"query_id": "p1", "payload": {"method": "ping"}})",
          R"({"query_id": "p1", "payload": {"method": "ping", "do_timeout": null}})"}) {
        // A low-priority reply already waiting must be overtaken.
        q.put(Queue::PRIORITY_LOW, Message::create_final("other"));
        auto req = request(line);
        handler.handle(req, q);
        auto out = replies();
        ASSERT_EQ(out.size(), 2u) << line;
        // A non-zero number shows that serialize() writes the id set on the reply; left unset it
        // is 0, as in the next test.
        out[0]->set_sequence_id(5);
        EXPECT_EQ(out[0]->serialize(),
                  R"({"query_id": "p1", "sequence_id": 5, "final": true, "payload": ["pong"]})")
            << line;
        // The request itself is untouched.
        EXPECT_FALSE(req->is_final());
        EXPECT_EQ(req->get_payload_method(), "ping");
    }
}

TEST_F(PingHandlerTest, IntegerQueryIdIsEchoedAsInteger) {
    handler.handle(request(R"({"query_id": 8, "payload": {"method": "ping"}})"), q);
    auto out = replies();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->serialize(),
              R"({"query_id": 8, "sequence_id": 0, "final": true, "payload": ["pong"]})");
}

TEST_F(PingHandlerTest, NoReplyWhenAskedToTimeOutWithAnyValue) {
    // Falsy values count as well: "do_timeout": 0 silences the reply just as true does, while
    // null, tried in the first test, still gets a pong.
    for (const char* value : {"false", "0", "\"\"", "true", "[]", "{}", "\"yes\""}) {
        auto line = std::string(R"({"query_id": 1, "payload": {"method": "ping", "do_timeout": )") +
                    value + "}}";
        handler.handle(request(line.c_str()), q);
        EXPECT_EQ(q.size(), 0u) << value;
    }
    EXPECT_EQ(q.count_messages(), 0u);
}

// A ping run after the link dropped is given up with a final REQUEST_ABANDONED reply, low
// priority, so that the server is not left waiting; one that asked to go unanswered still
// gets nothing.
TEST_F(PingHandlerTest, ClosedQueueAnswersAbandonedUnlessAskedToTimeOut) {
    q.set_closed();
    handler.handle(request(R"({"query_id": 1, "payload": {"method": "ping"}})"), q);
    auto out = replies();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->serialize(),
              R"({"query_id": 1, "sequence_id": 0, "final": true, "error": {"code": 2, )"
              R"("text": "request abandoned at a link drop; it may be sent again"}})");
    handler.handle(request(R"({"query_id": 2, "payload": {"method": "ping", "do_timeout": true}})"), q);
    // The abandoned reply was already taken out, yet the count is 1: count_messages() does not
    // fall when messages are drained, unlike size().
    EXPECT_EQ(q.count_messages(), 1u);
    q.clear_closed();
    handler.handle(request(R"({"query_id": 1, "payload": {"method": "ping"}})"), q);
    EXPECT_EQ(q.count_messages(), 2u);
}

TEST_F(PingHandlerTest, UsableThroughTheBaseContract) {
    std::unique_ptr<BaseHandler> base = std::make_unique<PingHandler>();
    EXPECT_EQ(base->method(), "ping");
    base->handle(request(R"({"query_id": 1, "payload": {"method": "ping"}})"), q);
    EXPECT_EQ(q.size(), 1u);
}

}  // namespace
}  // namespace courier
