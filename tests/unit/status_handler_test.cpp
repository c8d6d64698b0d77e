/*
 * Calls the status handler directly, without a server or network, and checks the JSON reply it
 * puts on a queue. A test sets values on the fake agent, rewrites the log file or fills the queue,
 * then runs the handler and drains the replies. Settings come from a temporary configuration,
 * which also decides where the log file lies. Replies are parsed into ordered JSON because the
 * order of members is part of what is checked. Failures must leave the handler as exceptions with
 * the queue untouched.
 */
#include "service/status_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "config_fixtures.h"
#include "fake_agent_facade.h"
#include "queue_drain.h"
#include "test_util.h"

namespace courier {
namespace {

using nlohmann::ordered_json;
using test::FakeAgentFacade;
using test::QueueDrain;
using test::TempConfig;

// Section 7 stands before 3 so that file order and sorted order differ. The sections also cover
// the ways a value can be missing: db3 has no user and no database, while db9 has a password key
// with nothing after it, which is reported as "" and not as null.
constexpr const char* kIni =
    "[DEFAULT]\n"
    "update_interval = 7200\n"
    "[db7]\n"
    "id = 7\n"
    "password = server-pw\n"
    "db_host = sql7\n"
    "db_user = sa\n"
    "db_password = 12345678\n"
    "db_database = sales\n"
    "[db3]\n"
    "id = 3\n"
    "password = other\n"
    "db_host = sql3\n"
    "db_password = p\xc3\xa4sswort\n"
    "[db9]\n"
    "id = 9\n"
    "password = x\n"
    "db_password =\n";

class StatusHandlerTest : public ::testing::Test {
protected:
    StatusHandlerTest() : app(conf.config()) {
        // Defaults that let a plain report succeed. The log file is part of this: without one the
        // handler throws, as the failure test below shows.
        app.message_stats = {{"ping", 4}, {"query", 3},          {"status", 2},
                             {"log", 0},  {"monitor_status", 0}, {"ctrdbg", 1}};
        write_log("first line\r\n");
    }

    std::string log_path() { return conf.config().get_log_path("agent"); }
    void write_log(std::string_view text) { test::write_file(log_path(), text); }

    // Runs the handler and returns the one reply.
    MessagePtr report() {
        // The reply is already in the queue when handle() returns, so it can be taken at once.
        // Taking it also leaves the queue empty for a second report in the same test.
        handler.handle(
            test::parse_request(R"({"query_id": "s1", "payload": {"method": "status"}})"),
            drain.queue());
        auto out = drain.take_all();
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? nullptr : out.back();
    }
    ordered_json report_json() {
        auto r = report();
        // Without a reply this yields a null JSON value, so the test fails on its comparisons
        // instead of dereferencing a null pointer.
        return r ? ordered_json::parse(r->get_payload_raw()) : ordered_json();
    }

    // Order matters: app is built from conf, and handler from app, so conf must be constructed
    // first and destroyed last.
    TempConfig conf{kIni};
    FakeAgentFacade app;
    StatusHandler handler{app};
    QueueDrain drain;
};

// Lists keys in document order, which ordered_json keeps; the default nlohmann::json would return
// them sorted and hide a wrong order.
std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

TEST_F(StatusHandlerTest, ReportHasEveryMemberInOrderAndGoesFirst) {
    app.run_time = 100;
    app.connected_time = 40;
    app.qty_connections = 2;
    app.qty_messages = 10;
    app.qty_active_queries = 1;
    app.current_sequence_id = 77;
    app.network_stats = {{"bytes_sent", 1234}, {"bytes_recd", 99}};
    app.version = "2.3.4";
    app.tasks = {{"connect", "pending"}, {"keep_alive", "finished"}};

    // Two replies already waiting at lower priority must be overtaken.
    drain.queue().put(Queue::PRIORITY_LOW, Message::create_final("row"));
    drain.queue().put(Queue::PRIORITY_MED, Message::create_final("err"));
    // Not report(), which expects exactly one message in the queue; here there are three.
    handler.handle(test::parse_request(R"({"query_id": "s1", "payload": {"method": "status"}})"),
                   drain.queue());
    auto out = drain.take_all();
    // ASSERT, because out[0] below is undefined on an empty vector.
    ASSERT_EQ(out.size(), 3u);
    auto reply = out[0];
    EXPECT_EQ(reply->get_query_id(), QueryId("s1"));
    EXPECT_TRUE(reply->is_final());
    EXPECT_EQ(handler.method(), "status");

    auto r = ordered_json::parse(reply->get_payload_raw());
    EXPECT_EQ(keys_of(r),
              (std::vector<std::string>{"run_time", "database", "connected_time", "qty_connections",
                                        "update_check", "qty_messages", "active_queries",
                                        "current_sequence_id", "message_stats", "network_stats",
                                        "version", "host", "pid", "mem", "cpu", "response_queue",
                                        "log", "time", "tasks"}));
    EXPECT_EQ(r["run_time"], 100);
    EXPECT_EQ(r["connected_time"], 40);
    EXPECT_EQ(r["qty_connections"], 2);
    EXPECT_EQ(r["qty_messages"], 10);
    EXPECT_EQ(r["active_queries"], 1);
    EXPECT_EQ(r["current_sequence_id"], 77);
    // dump() writes without spaces whatever the reply's own spacing was, so this compares members,
    // order and values but not the exact text.
    EXPECT_EQ(r["network_stats"].dump(), R"({"bytes_sent":1234,"bytes_recd":99})");
    EXPECT_EQ(r["version"], "2.3.4");
    // Comparing the whole list also proves that the version was asked for just once per report.
    EXPECT_EQ(app.version_requests, std::vector<std::string>{"agent"});

    EXPECT_EQ(
        keys_of(r["update_check"]),
        (std::vector<std::string>{"updating", "restart_code", "since_last_check", "frequency"}));
    EXPECT_EQ(r["update_check"]["updating"], "monitor");
    // Taken from update_interval in kIni.
    EXPECT_EQ(r["update_check"]["frequency"], 7200);

    EXPECT_EQ(keys_of(r["host"]),
              (std::vector<std::string>{"windows_version", "cpu", "physical_memory",
                                        "logical_processors"}));
    EXPECT_TRUE(r["host"]["windows_version"].is_string());
    EXPECT_FALSE(r["host"]["windows_version"].get<std::string>().empty());
    EXPECT_TRUE(r["host"]["cpu"].is_string());
    EXPECT_GT(r["host"]["physical_memory"].get<std::int64_t>(), 0);
    EXPECT_GE(r["host"]["logical_processors"].get<std::int64_t>(), 1);

    EXPECT_EQ(r["pid"], static_cast<std::int64_t>(::getpid()));
    EXPECT_GT(r["mem"].get<std::int64_t>(), 0);
    EXPECT_EQ(keys_of(r["cpu"]), (std::vector<std::string>{"user", "system", "threads"}));
    // The parser yields a float only for text with a fraction or exponent, so a zero must be sent
    // as 0.0 and not as 0.
    EXPECT_TRUE(r["cpu"]["user"].is_number_float());
    EXPECT_TRUE(r["cpu"]["system"].is_number_float());
    EXPECT_GE(r["cpu"]["threads"].get<std::int64_t>(), 1);

    // The queue held the two earlier replies when the report was built.
    EXPECT_EQ(r["response_queue"].dump(), R"({"size":2,"count":2})");

    EXPECT_EQ(keys_of(r["log"]), (std::vector<std::string>{"path", "size", "lines"}));
    EXPECT_EQ(r["log"]["path"], log_path());

    EXPECT_TRUE(std::regex_match(r["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4})")))
        << r["time"];
    // The pairs are turned round: the task {"connect", "pending"} is reported as
    // ["pending","connect"].
    EXPECT_EQ(r["tasks"].dump(),
              R"({"qty_tasks":2,"detail":[["pending","connect"],["finished","keep_alive"]]})");
}

TEST_F(StatusHandlerTest, MessageStatsKeepRegistrationOrder) {
    // Not alphabetical: a sorted map would show up here.
    app.message_stats = {{"ping", 1},           {"query", 2},  {"status", 3}, {"log", 4},
                         {"monitor_status", 5}, {"ctrdbg", 6}, {"random", 7}, {"force_resume", 8}};
    auto r = report_json();
    EXPECT_EQ(r["message_stats"].dump(),
              R"({"ping":1,"query":2,"status":3,"log":4,"monitor_status":5,"ctrdbg":6,)"
              R"("random":7,"force_resume":8})");
}

TEST_F(StatusHandlerTest, DataSourcesInFileOrderWithPasswordsMaskedInTheReportOnly) {
    // Uses report() and not report_json(), since parsing would lose the spacing that is compared
    // below.
    auto reply = report();
    ASSERT_TRUE(reply);
    const auto raw = reply->get_payload_raw();
    // The exact text: integer keys quoted, file order (7 before 3), absent values null,
    // one asterisk per character (the umlaut is one character of two bytes).
    EXPECT_NE(raw.find(R"("database": {"7": {"name": "7", "host": "sql7", "user": "sa", )"
                       R"("password": "********", "database": "sales"}, )"
                       R"("3": {"name": "3", "host": "sql3", "user": null, )"
                       R"("password": "********", "database": null}, )"
                       R"("9": {"name": "9", "host": null, "user": null, "password": "", )"
                       R"("database": null}})"),
              std::string::npos)
        << raw;

    // The configuration still holds the real passwords, also for the next report.
    auto records = conf.config().get_db_configs();
    ASSERT_EQ(records.size(), 3u);
    // Eight characters in eight bytes, while the next password has eight characters in nine bytes.
    // Both are masked with eight asterisks, so counting bytes would give nine for the second.
    EXPECT_EQ(records[0].second.password, "12345678");
    EXPECT_EQ(records[1].second.password, "p\xc3\xa4sswort");
    EXPECT_EQ(records[2].second.password, "");
    auto again = report_json();
    EXPECT_EQ(again["database"]["7"]["password"], "********");
}

TEST_F(StatusHandlerTest, UpdateStateBeforeAndAfterTheFirstCheck) {
    auto before = report_json();
    EXPECT_EQ(before["update_check"]["since_last_check"], "never");
    EXPECT_TRUE(before["update_check"]["restart_code"].is_null());

    app.last_update_time = 12.5;
    app.restart_code = "r-42";
    // The time is passed through unchanged as a number; "never" stands in for it while it is
    // unset.
    auto after = report_json();
    EXPECT_EQ(after["update_check"]["since_last_check"], 12.5);
    EXPECT_EQ(after["update_check"]["restart_code"], "r-42");

    // The code is passed on in the form the document gave it.
    app.restart_code = 3;
    EXPECT_EQ(report_json()["update_check"]["restart_code"], 3);
}

TEST_F(StatusHandlerTest, ResponseQueueCountNeverFalls) {
    // Numbers as they stand while the report is built, before its own reply is put.
    auto first = report_json();
    EXPECT_EQ(first["response_queue"].dump(), R"({"size":0,"count":0})");
    // The first report has been taken out again; the count keeps it.
    auto second = report_json();
    EXPECT_EQ(second["response_queue"].dump(), R"({"size":0,"count":1})");
}

// Works out the expected tail independently of the handler: take the last 20480 bytes, then drop
// everything up to and including the first line feed. For "one\ntwo" the window is the whole text,
// the line feed is at 3, and "two" remains.
std::string expected_tail(const std::string& file) {
    // min() keeps the unsigned subtraction from wrapping when the file is shorter than the window.
    auto window = file.substr(file.size() - std::min<std::size_t>(file.size(), 20480));
    auto lf = window.find('\n');
    return lf == std::string::npos ? "" : window.substr(lf + 1);
}

TEST_F(StatusHandlerTest, LogTail) {
    std::string long_log;
    // Stops at the first size of 50000 or more, well over twice the window, so most of the file
    // must be left out.
    for (int i = 0; long_log.size() < 50000; ++i)
        long_log += "2024-01-01 00:00:00 INFO     client      line " + std::to_string(i) + "\r\n";
    // A 100-byte first line followed by 20-byte lines. 20480 / 20 = 1024 lines fill the window
    // exactly, so it begins at offset 100, and the expected text begins one dropped line later, at
    // 120. Neighbouring lines use different letters, so a result that is off by one line does not
    // match.
    std::string aligned = std::string(99, 'h') + "\n";
    for (int i = 0; aligned.size() < 100 + 20480; ++i)
        aligned += std::string(19, 'a' + i % 26) + "\n";
    // If the sizes were changed and no longer lined up, the case would silently stop testing a
    // window that starts at a line.
    ASSERT_EQ(aligned.size(), 100u + 20480u);

    struct Case {
        const char* name;
        std::string file;
        std::string lines;
    };
    const std::vector<Case> cases = {
        {"short file loses its first line", "one\r\ntwo\r\nthree\r\n", "two\r\nthree\r\n"},
        {"last line without line end", "one\ntwo\nthree", "two\nthree"},
        {"empty file", "", ""},
        {"single line", "only line\r\n", ""},
        {"no line feed in the window", "head\n" + std::string(30000, 'x'), ""},
        {"long file cut mid-line", long_log, expected_tail(long_log)},
        // The window starts right after a line feed: its first line is still dropped.
        {"window starts at a line", aligned, aligned.substr(100 + 20)},
        {"non-ASCII kept", "a\n\xc3\xa9t\xc3\xa9\r\n", "\xc3\xa9t\xc3\xa9\r\n"},
    };
    for (const auto& c : cases) {
        write_log(c.file);
        auto r = report_json();
        // The size is that of the whole file, even where the tail holds less.
        EXPECT_EQ(r["log"]["size"], c.file.size()) << c.name;
        EXPECT_EQ(r["log"]["lines"], c.lines) << c.name;
    }
}

TEST_F(StatusHandlerTest, FailuresLeaveHandleWithoutReply) {
    auto request = test::parse_request(R"({"query_id": 1, "payload": {"method": "status"}})");

    // The bytes 0xff and 0xfe never occur in valid UTF-8. They are on the second line because the
    // first is dropped from the tail and would not reach the reply. The space after \xfe also ends
    // the escape, which would otherwise take in the letters "bad" as hex digits.
    write_log("one\n\xff\xfe bad\n");
    EXPECT_ANY_THROW(handler.handle(request, drain.queue()));
    EXPECT_EQ(drain.queue().count_messages(), 0u);

    std::filesystem::remove(log_path());
    EXPECT_ANY_THROW(handler.handle(request, drain.queue()));
    EXPECT_EQ(drain.queue().count_messages(), 0u);

    // Puts back a readable log, so that the empty version is the one remaining cause of failure.
    write_log("one\n");
    app.version = "";  // no version file
    EXPECT_ANY_THROW(handler.handle(request, drain.queue()));
    EXPECT_EQ(drain.queue().count_messages(), 0u);

    // Nothing was left behind: the next request is served.
    app.version = "1.0.0";
    handler.handle(request, drain.queue());
    // A total of 1 shows that the three failed calls added nothing to the count either.
    EXPECT_EQ(drain.queue().count_messages(), 1u);
}

}  // namespace
}  // namespace courier
