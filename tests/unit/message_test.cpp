/*
 * Checks how a Message reads a JSON line and writes one back. Tables of lines go through
 * parse_raw_data(), and the getters or a MessageParseError tell the outcome; replies and requests
 * built by the factories are compared with the exact text of serialize(), so key order and spacing
 * count too. Some lines are written back and parsed again to show that both directions agree, and
 * the copy tests change one copy and look at the rest. Tests share no state: each builds its own
 * messages.
 */
#include "service/errors.h"
#include "service/message.h"
#include "test_util.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace courier {
namespace {

// One accepted line and what the getters give for it. An empty agent_id or method means that the
// line held no usable value; debug has no such third state and reads as false when it is absent.
struct ParsedCase {
    const char* line;
    QueryId query_id;
    std::optional<std::int64_t> agent_id;
    bool debug;
    std::optional<std::string> method;
};

class MessageParsesTest : public ::testing::TestWithParam<ParsedCase> {};

TEST_P(MessageParsesTest, FieldsAreRead) {
    const auto& c = GetParam();
    Message m;
    // ASSERT ends the case when the line is refused, as the getters would then say nothing about
    // it. The line is added to each message because gtest names these cases by their index.
    ASSERT_NO_THROW(m.parse_raw_data(c.line)) << c.line;
    EXPECT_EQ(m.get_query_id(), c.query_id) << c.line;
    EXPECT_EQ(m.get_agent_id(), c.agent_id) << c.line;
    EXPECT_EQ(m.get_agent_debug(), c.debug) << c.line;
    EXPECT_EQ(m.get_payload_method(), c.method) << c.line;
    EXPECT_FALSE(m.is_reply()) << c.line;
}

// The id keeps its JSON type: "q-17" gives a text id, 42 an integer one, and the empty string is
// still an id. An agent_id of null reads like a missing key. 9223372036854775807 is the largest
// signed 64-bit integer and is accepted; the next one up is in the table of refused lines.
INSTANTIATE_TEST_SUITE_P(
    Lines, MessageParsesTest,
    ::testing::Values(
        ParsedCase{
            R"({"query_id": "q-17", "agent_id": 1, "payload": {"method": "query", "sql": "SELECT 1"}})",
            "q-17", 1, false, "query"},
        ParsedCase{R"({"query_id": 42, "payload": {"method": "ping"}})", 42, std::nullopt, false,
                   "ping"},
        ParsedCase{
            R"({"query_id": -3, "agent_id": null, "debug": true, "payload": {"method": "log"}})",
            -3, std::nullopt, true, "log"},
        // Any key order, white space, unknown keys.
        ParsedCase{"{ \"payload\" : {\"x\":1, \"method\":\"status\"},\n\"extra\": [1,2], "
                   "\"debug\": false, \"query_id\": \"\" }",
                   "", std::nullopt, false, "status"},
        // The greeting carries no method.
        ParsedCase{R"({"query_id": 0, "payload": {"prev_sequence": 120}})", 0, std::nullopt, false,
                   std::nullopt},
        // No payload at all, or a method that is not text.
        ParsedCase{R"({"query_id": "a"})", "a", std::nullopt, false, std::nullopt},
        ParsedCase{R"({"query_id": "a", "payload": {"method": 5}})", "a", std::nullopt, false,
                   std::nullopt},
        // An agent id or debug flag of another type counts as absent.
        ParsedCase{R"({"query_id": 1, "agent_id": "7", "debug": 1, "payload": {}})", 1,
                   std::nullopt, false, std::nullopt},
        ParsedCase{R"({"query_id": 9223372036854775807, "agent_id": 2.5})",
                   std::int64_t{9223372036854775807}, std::nullopt, false, std::nullopt},
        // Non-ASCII text in ids arrives decoded.
        ParsedCase{R"({"query_id": "\u00e9t\u00e9"})", "\xc3\xa9t\xc3\xa9", std::nullopt, false,
                   std::nullopt}));

class MessageDoesNotParseTest : public ::testing::TestWithParam<const char*> {};

TEST_P(MessageDoesNotParseTest, Throws) {
    EXPECT_THROW(Message().parse_raw_data(GetParam()), MessageParseError);
}

// Refused are text that is not exactly one JSON value, JSON that is not an object, an id that is
// missing or neither text nor integer, and a payload that is there but is not an object, null
// included. 1.0 fails although its value is whole, so the JSON type decides. 9223372036854775808
// is one more than a signed 64-bit integer holds, and the byte \xff makes its string invalid
// UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Lines, MessageDoesNotParseTest,
    ::testing::Values("", "k", "not json", R"({"query_id": 1)", R"([1, 2])", R"("text")", "42",
                      "null", R"({"payload": {"method": "ping"}})", R"({"query_id": null})",
                      R"({"query_id": 1.5})", R"({"query_id": 1.0})", R"({"query_id": true})",
                      R"({"query_id": ["a"]})", R"({"query_id": {}})",
                      R"({"query_id": 9223372036854775808})",
                      R"({"query_id": 1, "payload": ["pong"]})",
                      R"({"query_id": 1, "payload": "x"})", R"({"query_id": 1, "payload": null})",
                      "{\"query_id\": \"\xff\"}", R"({"query_id": 1} trailing)"));

// A line nested deeper than 256 levels is refused like one that is not JSON; up to
// that depth it is read. The envelope and the payload are two of the levels.
TEST(MessageParseTest, NestingDeeperThanTheLimitIsNotJson) {
    // The arrays sit inside two objects: line(254) has 254 + 2 = 256 levels and is read, line(255)
    // has 257 and is refused.
    const auto line = [](std::size_t levels) {
        return R"({"query_id": 1, "payload": {"method": "ping", "v": )" +
               test::nested_arrays(levels) + "}}";
    };
    Message m;
    ASSERT_NO_THROW(m.parse_raw_data(line(254)));
    EXPECT_EQ(m.get_payload_value("v"), nlohmann::json::parse(test::nested_arrays(254)));
    // However deep the input, the refusal has to arrive as the same exception, even at 30000
    // levels.
    for (std::size_t levels : {255, 1000, 30000}) {
        SCOPED_TRACE(levels);
        EXPECT_THROW(Message().parse_raw_data(line(levels)), MessageParseError);
    }
}

// The second line is valid JSON whose id is a fraction. After the throw the getters still give the
// values of the first line, so a parse takes effect as a whole or not at all.
TEST(MessageParseTest, FailedParseLeavesEnvelopeUnchanged) {
    Message m;
    m.parse_raw_data(R"({"query_id": "keep", "agent_id": 3, "payload": {"method": "ping"}})");
    EXPECT_THROW(m.parse_raw_data(R"({"query_id": 1.5})"), MessageParseError);
    EXPECT_EQ(m.get_query_id(), QueryId("keep"));
    EXPECT_EQ(m.get_agent_id(), 3);
    EXPECT_EQ(m.get_payload_method(), "ping");
}

TEST(MessagePayloadTest, ValuesKeepTheirJsonTypeAndMissingIsNull) {
    Message m;
    m.parse_raw_data(
        R"({"query_id": 1, "payload": {"method": "query", "sql": "SELECT ?", "params": [10, "a", null],)"
        R"( "prev_sequence": 120, "do_timeout": false, "debug": true, "o": {"k": 1.5}}})");
    EXPECT_EQ(m.get_payload_value("sql"), "SELECT ?");
    EXPECT_EQ(m.get_payload_value("params"), nlohmann::json::parse(R"([10, "a", null])"));
    EXPECT_EQ(m.get_payload_value("prev_sequence"), 120);
    EXPECT_EQ(m.get_payload_value("do_timeout"), false);
    // An explicit false has to stay apart from null, or a caller that looks for an absent option
    // with is_null() would take it for a missing one.
    EXPECT_FALSE(m.get_payload_value("do_timeout").is_null());
    EXPECT_EQ(m.get_payload_value("debug"), true);
    EXPECT_EQ(m.get_payload_value("o"), nlohmann::json::parse(R"({"k": 1.5})"));
    EXPECT_TRUE(m.get_payload_value("missing").is_null());

    // Without a payload the lookup gives null instead of throwing, and the raw text is the empty
    // string rather than "{}".
    Message bare;
    bare.parse_raw_data(R"({"query_id": 1})");
    EXPECT_TRUE(bare.get_payload_value("sql").is_null());
    EXPECT_EQ(bare.get_payload_raw(), "");
}

TEST(MessagePayloadTest, RawPayloadOfRequestKeepsMemberOrderInWriterForm) {
    Message m;
    m.parse_raw_data(R"({"query_id": 1, "payload": {"method":"query","z":1,"a":"\u00e9"}})");
    EXPECT_EQ(m.get_payload_raw(), R"({"method": "query", "z": 1, "a": "\u00e9"})");
}

// A reply and the full line expected for it; name only labels a failed check.
struct SerializeCase {
    const char* name;
    MessagePtr message;
    const char* expected;
};

// Changes the message it is given and returns the same pointer, so that a table entry can build
// its message in one expression. The payload is JSON text and has to appear unchanged in the line.
MessagePtr with_payload(MessagePtr m, std::int64_t seq, const char* payload) {
    m->set_sequence_id(seq);
    m->set_payload_raw(payload);
    return m;
}

MessagePtr with_seq(MessagePtr m, std::int64_t seq) {
    m->set_sequence_id(seq);
    return m;
}

TEST(MessageSerializeTest, RepliesInWireOrder) {
    const SerializeCase cases[] = {
        {"row chunk",
         with_payload(std::make_shared<Message>(QueryId("q-17"), false), 42,
                      R"({"fields": ["id", "name"], "data": [[11, "a"]]})"),
         R"({"query_id": "q-17", "sequence_id": 42, "final": false, "payload": {"fields": ["id", "name"], "data": [[11, "a"]]}})"},
        {"integer id", with_payload(std::make_shared<Message>(QueryId(7), true), 1, R"(["pong"])"),
         R"({"query_id": 7, "sequence_id": 1, "final": true, "payload": ["pong"]})"},
        {"final without payload", with_seq(Message::create_final("q-17"), 44),
         R"({"query_id": "q-17", "sequence_id": 44, "final": true})"},
        {"not yet numbered", Message::create_final(0),
         R"({"query_id": 0, "sequence_id": 0, "final": true})"},
        {"error", with_seq(Message::create_error("q-17", DATABASE_ERROR, "database error: x"), 43),
         R"({"query_id": "q-17", "sequence_id": 43, "final": true, "error": {"code": 50, "text": "database error: x"}})"},
        {"error text escaped",
         Message::create_error(-5, INVALID_REQUEST, "Missing required \"sql\" property\n\xc3\xa9"),
         R"({"query_id": -5, "sequence_id": 0, "final": true, "error": {"code": 20, "text": "Missing required \"sql\" property\n\u00e9"}})"},
        {"error text not UTF-8",
         Message::create_error(1, GENERIC_ERROR,
                               "Error: a\xff"
                               "b"),
         R"({"query_id": 1, "sequence_id": 0, "final": true, "error": {"code": 0, "text": "Error: a\ufffdb"}})"},
        {"query id escaped", Message::create_final(QueryId("a\"b\\c/\xc3\xa9")),
         R"({"query_id": "a\"b\\c/\u00e9", "sequence_id": 0, "final": true})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.message->serialize(), c.expected) << c.name;
        EXPECT_TRUE(c.message->is_reply()) << c.name;
    }
}

// A request leaves out what it does not have: no agent_id, a debug of false and an empty payload
// string all drop their key.
TEST(MessageSerializeTest, RequestsInWireOrder) {
    EXPECT_EQ(
        Message::create_request("q-17", R"({"method": "query", "sql": "SELECT 1"})", 1)
            ->serialize(),
        R"({"query_id": "q-17", "agent_id": 1, "payload": {"method": "query", "sql": "SELECT 1"}})");
    EXPECT_EQ(Message::create_request(3, R"({"method": "ping"})", std::nullopt, true)->serialize(),
              R"({"query_id": 3, "debug": true, "payload": {"method": "ping"}})");
    EXPECT_EQ(Message::create_request(0, "")->serialize(), R"({"query_id": 0})");

    // A parsed request writes itself back (unknown keys dropped).
    Message m;
    m.parse_raw_data(
        R"({"payload": {"method": "query"}, "debug": false, "x": 1, "agent_id": 2, "query_id": "q"})");
    EXPECT_EQ(m.serialize(), R"({"query_id": "q", "agent_id": 2, "payload": {"method": "query"}})");
    // Writing a parsed request and parsing that again must change nothing more, so the first
    // output is already the settled form.
    Message back;
    back.parse_raw_data(m.serialize());
    EXPECT_EQ(back.serialize(), m.serialize());
}

TEST(MessageSerializeTest, RepliesParseBackForThePeer) {
    auto reply = Message::create_error("q", DATABASE_UNAVAILABLE, "unable to connect to db");
    reply->set_sequence_id(9);
    Message back;
    back.parse_raw_data(reply->serialize());
    EXPECT_TRUE(back.is_reply());
    EXPECT_TRUE(back.is_final());
    EXPECT_EQ(back.get_sequence_id(), 9);
    ASSERT_TRUE(back.get_error());
    EXPECT_EQ(*back.get_error(), (MessageError{DATABASE_UNAVAILABLE, "unable to connect to db"}));

    auto chunk = with_payload(std::make_shared<Message>(QueryId(5), false), 10, R"(["pong"])");
    // The same object is parsed into a second time. The error and the final flag of the first
    // reply must be gone, or the chunk would look like a failed last reply.
    back.parse_raw_data(chunk->serialize());
    EXPECT_FALSE(back.is_final());
    EXPECT_FALSE(back.get_error());
    EXPECT_EQ(back.serialize(), chunk->serialize());
}

// A copy takes over the query id, agent id, debug flag and payload, but starts as a reply that is
// not final and has sequence id 0.
TEST(MessageCopyTest, CopyIsAnIndependentReplyToTheSameRequest) {
    Message request;
    request.parse_raw_data(
        R"({"query_id": "q-1", "agent_id": 4, "debug": true, "payload": {"method": "query", "sql": "S"}})");
    const std::string before = request.serialize();

    auto a = request.copy();
    auto b = request.copy();
    EXPECT_EQ(a->get_query_id(), QueryId("q-1"));
    EXPECT_FALSE(a->is_final());
    EXPECT_EQ(a->get_agent_id(), 4);
    EXPECT_TRUE(a->get_agent_debug());
    EXPECT_EQ(a->get_payload_value("sql"), "S");

    a->set_is_final(true);
    a->set_payload_raw(R"({"fields": []})");
    a->set_sequence_id(12);
    // The copy still holds agent_id and debug, as checked above, yet a reply does not write them.
    EXPECT_EQ(
        a->serialize(),
        R"({"query_id": "q-1", "sequence_id": 12, "final": true, "payload": {"fields": []}})");

    // Neither the request nor the other copy saw any of it.
    EXPECT_EQ(request.serialize(), before);
    EXPECT_FALSE(request.is_reply());
    EXPECT_FALSE(b->is_final());
    EXPECT_EQ(b->get_sequence_id(), 0);
    EXPECT_EQ(b->get_payload_value("sql"), "S");

    // A copy of a copy is fresh too.
    auto c = a->copy();
    // The source was final with sequence id 12. Both go back to their start values, while the
    // payload it had been given is carried over.
    EXPECT_FALSE(c->is_final());
    EXPECT_EQ(c->get_sequence_id(), 0);
    EXPECT_EQ(c->get_payload_raw(), R"({"fields": []})");
}

// The error stays with the reply it was made for, and the final flag that came with it is not
// copied either.
TEST(MessageCopyTest, CopyOfErrorReplyHasNoError) {
    auto err = Message::create_error(1, GENERIC_ERROR, "x");
    auto c = err->copy();
    EXPECT_FALSE(c->get_error());
    EXPECT_EQ(c->serialize(), R"({"query_id": 1, "sequence_id": 0, "final": false})");
}

// In a log the text id "17" and the integer 17 look the same, as both print without quotes;
// comparison and the JSON form keep them apart.
TEST(QueryIdTest, PrintsForLogsAndKeepsItsJsonForm) {
    EXPECT_EQ(QueryId(17).to_string(), "17");
    EXPECT_EQ(QueryId("q-17").to_string(), "q-17");
    EXPECT_EQ(fmt::format("qid: {}", QueryId("q-17")), "qid: q-17");
    EXPECT_EQ(fmt::format("qid: {}", QueryId(-2)), "qid: -2");
    // "17" and 17 are different requests.
    EXPECT_NE(QueryId("17"), QueryId(17));

    // append_json() adds to the string and does not clear it, so both forms can be collected in
    // one buffer.
    std::string out;
    QueryId("17").append_json(out);
    out += ' ';
    QueryId(17).append_json(out);
    EXPECT_EQ(out, R"("17" 17)");
}

}  // namespace
}  // namespace courier
