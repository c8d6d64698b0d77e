#include "service/query_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>
#include <vector>

#include "db_fixtures.h"
#include "queue_drain.h"
#include "service/database.h"
#include "service/errors.h"
#include "service/logging_config.h"

namespace courier {
namespace {

using test::QueuedReply;

constexpr int HIGH = Queue::PRIORITY_HIGH;
constexpr int MED = Queue::PRIORITY_MED;
constexpr int LOW = Queue::PRIORITY_LOW;

// The default agent id 1 matches the one database that QueryTest configures; another id or nullopt
// leads to the "unable to connect" reply. The payload must be a JSON object (or null), because
// adding "method" by key throws on other JSON types. The query id is fixed at "q-1", which the
// tests look for in replies and log lines.
MessagePtr request(const nlohmann::json& payload, std::optional<std::int64_t> agent_id = 1,
                   bool debug = false) {
    nlohmann::ordered_json p = payload;
    p["method"] = "query";
    return Message::create_request(QueryId("q-1"), p.dump(), agent_id, debug);
}

// Parsing throws on text that is not JSON, so callers check first that a reply carries data.
// Spacing is lost here; tests that care about the exact text compare get_payload_raw() instead.
nlohmann::json payload_of(const QueuedReply& r) {
    return nlohmann::json::parse(r.message->get_payload_raw());
}

// Every query test runs on both drivers and both ways of reading rows: in blocks of bound
// column arrays (where the driver and the result allow it) and row by row.
using QueryParam = std::tuple<test::DbFlavour, FetchPath>;

class QueryTest : public ::testing::TestWithParam<QueryParam> {
  protected:
    // The first half of the parameter picks the database; the second half, the fetch path, takes
    // effect later in handler().
    void SetUp() override { session_.set_up(std::get<0>(GetParam())); }
    void TearDown() override { session_.tear_down(); }
    bool delegated() const { return session_.delegated(); }
    test::TestDatabase& db() { return session_.db(); }

    // Built on first use, because db().config() needs the session that SetUp opens. Later calls in
    // the same test get the same handler, so its connections are shared by the statements of that
    // test.
    QueryHandler& handler() {
        if (!handler_) {
            auto connections = std::make_shared<DatabaseConnections>(DbConfigs{{1, db().config()}});
            FetchOptions options;
            // A block of one row selects reading row by row; for FetchPath::Block the default
            // block size stays in force.
            if (std::get<1>(GetParam()) == FetchPath::Row) options.block_rows = 1;
            connections->set_fetch_options(std::move(options));
            handler_ = std::make_unique<QueryHandler>(std::move(connections));
        }
        return *handler_;
    }
    // With closed set, the handler gets a queue that takes no more replies. Tests that expect an
    // exception call run_handler directly, to pass a place for it.
    std::vector<QueuedReply> run(const nlohmann::json& payload, bool closed = false) {
        return test::run_handler(handler(), request(payload), closed);
    }
    // Runs a query expected to answer with one final reply and returns its payload text.
    std::string single_payload(const std::string& sql) {
        // EXPECT is used because ASSERT can't return from a function with a result. The empty
        // string returned when there is no reply avoids indexing an empty vector and makes the
        // caller's comparison fail as well.
        const auto replies = run({{"sql", sql}});
        EXPECT_EQ(replies.size(), 1u) << sql;
        if (replies.empty()) return {};
        EXPECT_TRUE(replies[0].message->is_final());
        return replies[0].message->get_payload_raw();
    }

  private:
    test::DbSession session_;
    std::unique_ptr<QueryHandler> handler_;
};

TEST_P(QueryTest, RowsAreSentHundredToAReply) {
    COURIER_DB_TEST();
    // rows -> expected replies: number of rows, or -1 for a final message without data
    struct Case {
        int rows;
        std::vector<int> replies;
    };
    // With 100 rows the full reply goes out without the final mark, so a closing message without
    // data has to follow: {100, -1}. With 250 rows the last 50 don't fill a reply, and that short
    // reply is itself the final one. An empty result still gives one reply, with an empty data
    // list.
    const Case cases[] = {
        {0, {0}}, {1, {1}}, {99, {99}}, {100, {100, -1}}, {250, {100, 100, 50}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        const std::string table = "n" + std::to_string(c.rows);
        db().make_numbers(table, c.rows);
        const auto replies = run({{"sql", "SELECT n FROM " + table + " ORDER BY n"}});
        ASSERT_EQ(replies.size(), c.replies.size());
        // Runs on across the replies, so a lost, repeated or reordered row shows up even at a
        // boundary. For 250 rows the replies cover 1-100, 101-200 and 201-250, and next ends at
        // 251.
        int next = 1;
        for (std::size_t i = 0; i < replies.size(); ++i) {
            const auto& r = replies[i];
            EXPECT_EQ(r.priority, LOW);
            EXPECT_EQ(r.message->get_query_id(), QueryId("q-1"));
            EXPECT_EQ(r.message->is_final(), i + 1 == replies.size());
            EXPECT_FALSE(r.message->get_error().has_value());
            // The closing message has no payload to parse, so the data checks below are skipped.
            if (c.replies[i] < 0) {
                EXPECT_FALSE(r.message->has_payload());
                continue;
            }
            const auto p = payload_of(r);
            // Compares the start of the raw text, since parsing would hide a change in key order
            // or in the blanks after colons and commas.
            EXPECT_EQ(r.message->get_payload_raw().rfind("{\"fields\": [\"n\"], \"data\": [", 0),
                      0u);
            ASSERT_EQ(p["data"].size(), static_cast<std::size_t>(c.replies[i]));
            for (const auto& row : p["data"]) EXPECT_EQ(row, nlohmann::json::array({next++}));
        }
        EXPECT_EQ(next, c.rows + 1);
    }
}

// The names must survive in upper and lower case, with a blank inside and with "Id" twice. A
// payload keyed by column name would lose the duplicate; the separate list of fields keeps it.
TEST_P(QueryTest, EmptyResultKeepsFieldNamesAsReported) {
    COURIER_DB_TEST();
    db().make_numbers("t", 0);
    EXPECT_EQ(single_payload("SELECT n AS \"Id\", n AS \"x y\", n AS \"Id\" FROM t"),
              R"({"fields": ["Id", "x y", "Id"], "data": []})");
}

TEST_P(QueryTest, UpdateIsCommittedAndAnsweredOnce) {
    COURIER_DB_TEST();
    db().make_numbers("t", 3);
    // The rows start as 1, 2, 3 and become 11, 12, 13; the second statement then doubles the 11,
    // which leaves 12, 13, 22. The parameter 11 goes with both statements, so the first must also
    // succeed with a value it has no marker for. The odd spelling shows that UPDATE is recognised
    // whatever its case.
    for (const char* sql : {"update t set n = n + 10", "UpDaTe t SET n = n * 2 WHERE n = ?"}) {
        SCOPED_TRACE(sql);
        const auto replies = test::run_handler(
            handler(), request({{"sql", sql}, {"params", nlohmann::json::array({11})}}));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].priority, MED);
        // Unlike the last reply to a SELECT, the answer to an UPDATE doesn't carry the final mark.
        EXPECT_FALSE(replies[0].message->is_final());
        EXPECT_EQ(replies[0].message->get_payload_raw(),
                  R"({"fields": ["success"], "data": [[true]]})");
    }
    // Seen from another connection.
    EXPECT_EQ(db().column("SELECT n FROM t ORDER BY n"),
              (std::vector<std::optional<std::string>>{"12", "13", "22"}));
}

// A query that finds the link dropped once its statement has run gives it up, and says
// so in one final reply that follows the replies it queued before: the server would
// otherwise wait for ever for a final reply. An UPDATE given up is not committed.
TEST_P(QueryTest, ClosedQueueAfterTheStatementAnswersAbandoned) {
    COURIER_DB_TEST();
    db().make_numbers("t", 5);
    struct Case {
        const char* sql;
        const char* text;
    } cases[] = {
        {"UPDATE t SET n = 5",
         "request abandoned at a link drop, nothing committed; it may be sent again"},
        {"SELECT n FROM t", "request abandoned at a link drop; it may be sent again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const auto replies = run({{"sql", c.sql}}, /*closed=*/true);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].priority, LOW);
        EXPECT_TRUE(replies[0].message->is_final());
        ASSERT_TRUE(replies[0].message->get_error().has_value());
        EXPECT_EQ(replies[0].message->get_error()->code, REQUEST_ABANDONED);
        EXPECT_EQ(replies[0].message->get_error()->text, c.text);
        EXPECT_EQ(replies[0].message->get_query_id(), QueryId("q-1"));
    }
    EXPECT_EQ(db().column("SELECT n FROM t ORDER BY n"),
              (std::vector<std::optional<std::string>>{"1", "2", "3", "4", "5"}));
}

// The link drops while rows stream: the rows already queued stay, in order, and the last
// reply is the abandoned one, final, so the server knows the result stopped there.
TEST_P(QueryTest, LinkDropDuringTheRowsEndsWithAbandonedAfterTheQueuedRows) {
    COURIER_DB_TEST();
    db().make_numbers("t", 1000);
    test::QueueDrain small(1);
    auto result = small.run(
        [&](Queue& q) { handler().handle(request({{"sql", "SELECT n FROM t ORDER BY n"}}), q); },
        [&](const MessagePtr&) { small.queue().set_closed(); });
    EXPECT_FALSE(result.failure);
    ASSERT_GE(result.replies.size(), 2u);
    ASSERT_LT(result.replies.size(), 11u);  // stopped well before the end of the rows
    const MessagePtr& last = result.replies.back();
    EXPECT_TRUE(last->is_final());
    ASSERT_TRUE(last->get_error().has_value());
    EXPECT_EQ(last->get_error()->code, REQUEST_ABANDONED);
    std::int64_t next = 1;
    for (std::size_t i = 0; i + 1 < result.replies.size(); ++i) {
        const auto& r = result.replies[i];
        EXPECT_FALSE(r->is_final());
        EXPECT_FALSE(r->get_error().has_value());
        const auto payload = nlohmann::json::parse(r->get_payload_raw());
        for (const auto& row : payload["data"]) EXPECT_EQ(row[0].get<std::int64_t>(), next++);
    }
    EXPECT_EQ(next, static_cast<std::int64_t>(result.replies.size() - 1) * 100 + 1);
}

TEST_P(QueryTest, StatementsWithoutRowsFailAndAreNotKept) {
    COURIER_DB_TEST();
    db().make_numbers("t", 1);
    // An INSERT, and an UPDATE not recognised because of its leading blank.
    for (const char* sql : {"INSERT INTO t VALUES (42)", " UPDATE t SET n = 7"}) {
        SCOPED_TRACE(sql);
        // Receives the exception that leaves the handler. These statements yield no result set, so
        // they end in an exception with no reply, not even an error reply.
        std::exception_ptr failure;
        const auto replies = test::run_handler(handler(), request({{"sql", sql}}), false, &failure);
        EXPECT_TRUE(replies.empty());
        EXPECT_TRUE(failure);
    }
    // Still the single row 1: neither the inserted 42 nor the updated 7 was committed, although
    // the database had been given both statements.
    EXPECT_EQ(db().column("SELECT n FROM t"), (std::vector<std::optional<std::string>>{"1"}));
}

TEST_P(QueryTest, RequestErrors) {
    COURIER_DB_TEST();
    struct Case {
        std::optional<std::int64_t> agent_id;
        nlohmann::json payload;
        int code;
        std::string text;
    };
    // The first case lacks both a known agent and an sql text and must report the database, so the
    // agent is checked before the payload. The others show that null, an empty text, false, 0 and
    // an empty list count as a missing sql property.
    const Case cases[] = {
        {2, nlohmann::json::object(), DATABASE_UNAVAILABLE, "unable to connect to db"},
        {std::nullopt, {{"sql", "SELECT 1"}}, DATABASE_UNAVAILABLE, "unable to connect to db"},
        {1, nlohmann::json::object(), INVALID_REQUEST, "Missing required \"sql\" property"},
        {1, {{"sql", nullptr}}, INVALID_REQUEST, "Missing required \"sql\" property"},
        {1, {{"sql", ""}}, INVALID_REQUEST, "Missing required \"sql\" property"},
        {1, {{"sql", false}}, INVALID_REQUEST, "Missing required \"sql\" property"},
        {1, {{"sql", 0}}, INVALID_REQUEST, "Missing required \"sql\" property"},
        {1,
         {{"sql", nlohmann::json::array()}},
         INVALID_REQUEST,
         "Missing required \"sql\" property"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        const auto replies = test::run_handler(handler(), request(c.payload, c.agent_id));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].priority, MED);
        EXPECT_TRUE(replies[0].message->is_final());
        ASSERT_TRUE(replies[0].message->get_error().has_value());
        EXPECT_EQ(replies[0].message->get_error()->code, c.code);
        EXPECT_EQ(replies[0].message->get_error()->text, c.text);
    }
    std::exception_ptr failure;
    // 5 is neither empty nor text, so it passes the check for a missing property and fails later,
    // by an exception and without a reply.
    EXPECT_TRUE(test::run_handler(handler(), request({{"sql", 5}}), false, &failure).empty());
    EXPECT_TRUE(failure) << "an sql value that is not text";
}

TEST_P(QueryTest, DatabaseErrorOvertakesWaitingRows) {
    COURIER_DB_TEST();
    auto waiting_row = Message::create_request(QueryId("earlier"), "");
    // Two rows of an earlier query already wait at LOW. Both entries share one message object,
    // which the checks below recognise by its pointer.
    const std::vector<QueuedReply> waiting = {{LOW, waiting_row}, {LOW, waiting_row}};
    const auto replies = test::run_handler_after(
        handler(), request({{"sql", "SELEKT broken FROM nowhere"}}), waiting);
    ASSERT_EQ(replies.size(), 3u);
    // The error is queued last but at MED, so it comes out before the LOW rows, which keep their
    // places behind it.
    EXPECT_EQ(replies[0].priority, MED);
    ASSERT_TRUE(replies[0].message->get_error().has_value());
    EXPECT_EQ(replies[0].message->get_error()->code, DATABASE_ERROR);
    // Just the start is compared, because the rest of the text comes from the driver and differs
    // between databases.
    EXPECT_TRUE(replies[0].message->get_error()->text.starts_with("database error: ["))
        << replies[0].message->get_error()->text;
    EXPECT_EQ(replies[1].message, waiting_row);
    EXPECT_EQ(replies[2].message, waiting_row);
}

TEST_P(QueryTest, ParametersAreBoundInOrder) {
    COURIER_DB_TEST();
    db().exec("CREATE TABLE t (s VARCHAR(20), n INTEGER)");
    db().exec("INSERT INTO t VALUES ('a', 5), ('b', 5), ('b', 6)");
    struct Case {
        nlohmann::json params;
        std::string sql;
        std::string data;
    };
    const Case cases[] = {
        {nlohmann::json::array({"b", 5}), "SELECT s, n FROM t WHERE s = ? AND n = ?",
         R"([["b", 5]])"},
        {nlohmann::json::array(), "SELECT COUNT(*) AS c FROM t", R"([[3]])"},
        {nullptr, "SELECT COUNT(*) AS c FROM t", R"([[3]])"},
        {"b", "SELECT COUNT(*) AS c FROM t WHERE s = ?", R"([[2]])"},
        {nlohmann::json::array({nullptr}), "SELECT COUNT(*) AS c FROM t WHERE s = ?", R"([[0]])"},
        {nlohmann::json::array({"é😀"}), "SELECT ? AS v", R"([["\u00e9\ud83d\ude00"]])"},
        {nlohmann::json::array({5.5}), "SELECT COUNT(*) AS c FROM t WHERE n * 1.0 > ?", R"([[1]])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        std::string sql = c.sql;
        // A lone marker in a select list gives the other database no column to take a type from,
        // so the cast names one.
        if (!db().is_sqlite() && sql == "SELECT ? AS v") sql = "SELECT CAST(? AS TEXT) AS v";
        const auto replies = run({{"sql", sql}, {"params", c.params}});
        ASSERT_EQ(replies.size(), 1u);
        ASSERT_FALSE(replies[0].message->get_error().has_value())
            << replies[0].message->get_error()->text;
        const auto text = replies[0].message->get_payload_raw();
        // The searched text is 8 characters long, so adding 8 lands on the first character of the
        // data. The rest runs to the end of the payload, which is why the object's closing brace
        // is added to the expected text.
        EXPECT_EQ(text.substr(text.find("\"data\": ") + 8), c.data + "}");
    }
}

// true and false are bound as the bits 1 and 0, not as the same bit.
TEST_P(QueryTest, BooleanParametersMatchABitColumn) {
    COURIER_DB_TEST();
    db().exec(std::string("CREATE TABLE b (name VARCHAR(10), flag ") +
              (db().is_sqlite() ? "BIT" : "BOOLEAN") + ")");
    db().exec("INSERT INTO b VALUES ('yes', '1'), ('no', '0')");
    const std::pair<bool, std::string> cases[] = {{true, R"([["yes"]])"}, {false, R"([["no"]])"}};
    for (const auto& [flag, data] : cases) {
        SCOPED_TRACE(flag);
        const auto replies = run({{"sql", "SELECT name FROM b WHERE flag = ?"},
                                  {"params", nlohmann::json::array({flag})}});
        ASSERT_EQ(replies.size(), 1u);
        ASSERT_FALSE(replies[0].message->get_error().has_value())
            << replies[0].message->get_error()->text;
        const auto text = replies[0].message->get_payload_raw();
        EXPECT_EQ(text.substr(text.find("\"data\": ") + 8), data + "}");
    }
}

// One value of a column type, and how it must arrive.
struct ValueCase {
    // The type and the literal are pasted into SQL as they stand, so text literals carry their own
    // quotes. The json text is pasted into the expected payload, so it has to match in form too:
    // 12.50 as a number and "12.50" as a string are different results.
    const char* column_type;
    const char* literal;
    const char* json;
};

TEST_P(QueryTest, ValuesAreConverted) {
    COURIER_DB_TEST();
    std::vector<ValueCase> cases;
    if (db().is_sqlite()) {
        cases = {
            {"INTEGER", "42", "42"},
            {"BIGINT", "-9007199254740993", "-9007199254740993"},
            {"REAL", "0.5", "0.5"},
            {"FLOAT", "2.0", "2.0"},
            {"REAL", "0.00001", "1e-05"},
            {"BIT", "1", "true"},
            {"BIT", "0", "false"},
            // No exact decimals in SQLite: the driver hands over text of the stored number.
            {"DECIMAL(12,2)", "'12.50'", "\"12.5\""},
            {"DATETIME", "'2024-02-29 13:04:05'", "\"2024-02-29 13:04:05\""},
            {"DATETIME", "'2024-02-29 13:04:05.123'", "\"2024-02-29 13:04:05.123000\""},
            {"DATETIME", "'0099-01-02 03:04:05'", "\"0099-01-02 03:04:05\""},
            {"DATETIME", "'9999-12-31 23:59:59'", "\"9999-12-31 23:59:59\""},
            {"TEXT", "'é中😀\"\\'", R"("\u00e9\u4e2d\ud83d\ude00\"\\")"},
            {"VARCHAR(10)", "NULL", "null"},
            {"DATETIME", "NULL", "null"},
        };
    } else {
        cases = {
            {"INTEGER", "42", "42"},
            {"BIGINT", "-9007199254740993", "-9007199254740993"},
            {"SMALLINT", "-7", "-7"},
            {"DOUBLE PRECISION", "0.5", "0.5"},
            {"DOUBLE PRECISION", "1.5e16", "1.5e+16"},
            {"NUMERIC(12,2)", "12.50", "\"12.50\""},
            {"NUMERIC(12,4)", "-0.0100", "\"-0.0100\""},
            {"NUMERIC(20,10)", "0.0000000123", "\"1.23E-8\""},
            {"NUMERIC(6,2)", "100", "\"100.00\""},
            {"TIMESTAMP", "'2024-02-29 13:04:05'", "\"2024-02-29 13:04:05\""},
            {"TIMESTAMP", "'2024-02-29 13:04:05.123'", "\"2024-02-29 13:04:05.123000\""},
            {"TIMESTAMP", "'2024-02-29 13:04:05.000001'", "\"2024-02-29 13:04:05.000001\""},
            {"TIMESTAMP", "'0099-01-02 03:04:05'", "\"0099-01-02 03:04:05\""},
            {"TIMESTAMP", "'9999-12-31 23:59:59'", "\"9999-12-31 23:59:59\""},
            // With the fixed connection string the driver sends booleans as text.
            {"BOOLEAN", "true", "\"1\""},
            {"TEXT", "'é中😀\"\\'", R"("\u00e9\u4e2d\ud83d\ude00\"\\")"},
            {"VARCHAR(10)", "NULL", "null"},
            {"BYTEA", "NULL", "null"},
        };
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(std::string(c.column_type) + " " + c.literal);
        std::string table = "v";  // in steps: g++ 12 -O3 misreads "v" + std::to_string(i)
        table += std::to_string(i);
        db().exec("CREATE TABLE " + table + " (v " + c.column_type + ")");
        db().exec("INSERT INTO " + table + " VALUES (" + c.literal + ")");
        EXPECT_EQ(single_payload("SELECT v FROM " + table),
                  std::string(R"({"fields": ["v"], "data": [[)") + c.json + "]]}");
    }
}

TEST_P(QueryTest, ValuesWithoutJsonFormEndTheRequestAfterEarlierReplies) {
    COURIER_DB_TEST();
    std::vector<std::pair<const char*, const char*>> cases;  // column type, literal
    if (db().is_sqlite())
        cases = {{"BLOB", "X'00ff'"}, {"DATE", "'2024-01-02'"}, {"TIME", "'10:11:12'"}};
    else
        cases = {{"BYTEA", "'\\x00ff'"}, {"DATE", "'2024-01-02'"}, {"TIME", "'10:11:12'"}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        const std::string table = "b" + std::to_string(i);
        // Row 120 falls in the second group of a hundred. The first reply, rows 1 to 100, has gone
        // out by the time the value is met; rows 101 to 119 are read but never sent.
        db().make_numbers(table, 150);
        db().exec("ALTER TABLE " + table + " ADD COLUMN v " + cases[i].first);
        // The other rows keep NULL in v, which does have a JSON form, so nothing fails before row
        // 120.
        db().exec("UPDATE " + table + " SET v = " + cases[i].second + " WHERE n = 120");
        std::exception_ptr failure;
        const auto replies = test::run_handler(
            handler(), request({{"sql", "SELECT n, v FROM " + table + " ORDER BY n"}}), false,
            &failure);
        // Has to stop the test, since rethrowing an empty exception_ptr is undefined behaviour.
        ASSERT_TRUE(failure);
        try {
            // UnsupportedValueError is the expected outcome and its catch block is empty on
            // purpose; another exception type fails the test with its message.
            std::rethrow_exception(failure);
        } catch (const UnsupportedValueError&) {
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unexpected failure: " << e.what();
        }
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(payload_of(replies[0])["data"].size(), 100u);
        EXPECT_EQ(payload_of(replies[0])["data"][0], nlohmann::json::array({1, nullptr}));
        // The request breaks off after this reply, so it must not look like the end of the result.
        EXPECT_FALSE(replies[0].message->is_final());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Db, QueryTest,
    ::testing::Combine(test::all_flavours(), ::testing::Values(FetchPath::Block, FetchPath::Row)),
    [](const ::testing::TestParamInfo<QueryParam>& info) {
        // The fetch path has to be part of the name: gtest wants unique test names, and each
        // database appears once per path.
        return test::flavour_name(std::get<0>(info.param)) +
               (std::get<1>(info.param) == FetchPath::Block ? "_Block" : "_Row");
    });

// Debug escalation of the "qry_hndlr" logger needs no database: an unconfigured id is
// answered without one.
class QueryDebugLevel : public ::testing::Test {
  protected:
    // Logger levels belong to the process, not to the fixture, so a level left by one test would
    // leak into the next.
    void SetUp() override { logging::reset(); }
    void TearDown() override { logging::reset(); }
    // Without configured databases each request here ends quickly in the "unable to connect"
    // reply, yet passes through the code that changes and restores the level.
    QueryHandler handler{std::make_shared<DatabaseConnections>(DbConfigs{})};
};

TEST_F(QueryDebugLevel, DebugRequestLowersLevelWhileItRunsThenRestoresIt) {
    std::vector<std::string> lines;
    std::mutex m;
    const int id = logging::add_handler([&](const logging::Record& r, const std::string&) {
        // A log handler may be called from whichever thread logs, so the shared list is guarded.
        // It also filters by logger name, as lines from other loggers reach it too.
        std::lock_guard lock(m);
        if (r.logger == "qry_hndlr") lines.emplace_back(r.message);
    });
    auto& log = logging::get_logger("qry_hndlr");
    logging::set_root_level(logging::Level::Warning);
    test::run_handler(handler, request({{"sql", "SELECT 1"}}, 9, /*debug=*/true));
    logging::remove_handler(id);
    EXPECT_EQ(log.effective_level(), logging::Level::Warning);
    // Must hold before lines[1] is read: the change of level, the payload and the return to the
    // old level make at least three lines.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "Changed from logging level 30 to 10");
    EXPECT_TRUE(lines[1].starts_with("query_id: q-1, payload: {")) << lines[1];
    EXPECT_EQ(lines.back(), "reverting to log level 30");
    // A request without the flag logs nothing at debug level.
    lines.clear();
    test::run_handler(handler, request({{"sql", "SELECT 1"}}, 9, false));
    EXPECT_TRUE(lines.empty());
}

TEST_F(QueryDebugLevel, OverlappingDebugRequestsRestoreTheLevelWhenTheLastEnds) {
    logging::set_root_level(logging::Level::Info);
    auto& log = logging::get_logger("qry_hndlr");
    std::mutex m;
    std::vector<std::string> lines;
    const int id = logging::add_handler([&](const logging::Record& r, const std::string&) {
        std::lock_guard lock(m);
        if (r.logger == "qry_hndlr") lines.emplace_back(r.message);
    });
    auto debug_request = [](const char* query_id) {
        // Agent 1 isn't configured in this fixture, so the request is answered with an error. The
        // caller's query id lets the log lines of the two requests be told apart.
        return Message::create_request(QueryId(query_id), R"({"method": "query", "sql": "SELECT 1"})",
                                       1, true);
    };
    // The gate: a full queue holds the first request in its reply's put, while its debug
    // level is in force, until the test makes room.
    test::QueueDrain gate(1);
    // Takes the only slot, so the first request can't queue its reply and stays inside handle().
    gate.queue().put_nowait(Queue::PRIORITY_LOW, Message::create_request(QueryId("filler"), "{}"));
    // Needs a thread of its own because this call blocks until the gate is opened below.
    std::thread first([&] { handler.handle(debug_request("first"), gate.queue()); });
    // Waits for the put to block instead of assuming a delay. After 60000 rounds of at least 1 ms,
    // about a minute, it gives up, so a broken handler can't hang the test.
    for (int i = 0; i < 60000 && gate.queue().blocked_puts() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // FAIL returns from the test, and destroying a std::thread that is still joinable ends the
    // process. So the queue is emptied first, which lets the blocked put go through, and the
    // thread is joined.
    if (gate.queue().blocked_puts() != 1) {
        gate.take_all();
        first.join();
        logging::remove_handler(id);
        FAIL() << "the first request never waited for room";
    }
    EXPECT_EQ(log.effective_level(), logging::Level::Debug);

    // A second debug request starts and ends while the first still runs: the level stays
    // at debug for the first one's lines.
    test::run_handler(handler, debug_request("second"));
    // If each request simply put back the level it had found or a fixed one when it ended, the
    // second could have switched the first back to Info here.
    EXPECT_EQ(log.effective_level(), logging::Level::Debug);
    EXPECT_TRUE(log.is_enabled_for(logging::Level::Debug));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "reverting to log level 20"), 0);
    }

    // The first one ends: its level is put back.
    EXPECT_EQ(gate.take_all().size(), 1u);
    // Joined before the log handler is removed, because the last line about reverting is written
    // as the first request ends and would otherwise be missed. After the join the list can also be
    // read without the lock.
    first.join();
    logging::remove_handler(id);
    EXPECT_EQ(log.effective_level(), logging::Level::Info);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Changed from logging level 20 to 10");
    // Two requests with the flag, but one change and one return: the second found the level
    // already lowered and must not report a change of its own.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Changed from logging level 20 to 10"), 1);
    EXPECT_EQ(lines.back(), "reverting to log level 20");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "reverting to log level 20"), 1);
    for (const char* query_id : {"first", "second"}) {
        const std::string text = fmt::format("query_id: {}, payload: ", query_id);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.starts_with(text); }),
                  1)
            << query_id;
    }
}

// Many overlapping requests, some with the flag and some without: whatever their order,
// the level the first one found is back once the last one has ended, and every request
// with the flag logged at debug level.
TEST_F(QueryDebugLevel, ManyOverlappingRequestsEndAtTheLevelTheyFound) {
    logging::set_root_level(logging::Level::Info);
    auto& log = logging::get_logger("qry_hndlr");
    // Atomic because the eight threads call the log handler at the same time; a count is enough
    // here, so no lock or list is needed.
    std::atomic<int> payload_lines{0};
    const int id = logging::add_handler([&](const logging::Record& r, const std::string&) {
        if (r.logger == "qry_hndlr" && std::string_view(r.message).starts_with("query_id: "))
            ++payload_lines;
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The thread number is captured by value, since the loop changes i while the threads run.
        // The rest is taken by reference, which holds because the threads are joined before those
        // variables go away.
        threads.emplace_back([&, i] {
            // The sum i + k alternates the flag within a thread and shifts it between neighbours,
            // so requests with and without it overlap. Of 8 times 50 requests, 25 per thread have
            // it, 200 together.
            for (int k = 0; k < 50; ++k)
                test::run_handler(handler, request({{"sql", "SELECT 1"}}, 9, (i + k) % 2 == 0));
        });
    }
    for (auto& t : threads) t.join();
    logging::remove_handler(id);
    // 200 requests had the flag; a request without it may log too while another one has
    // lowered the level.
    EXPECT_GE(payload_lines.load(), 200);
    // Info again proves that no overlap left the level at Debug, as would happen if a request took
    // the lowered level for the original one and restored that last.
    EXPECT_EQ(log.effective_level(), logging::Level::Info);
}

}  // namespace
}  // namespace courier
