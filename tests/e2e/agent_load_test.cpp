// The agent under load, end to end: a server that stops reading while ten long queries
// stream still gets its ping answered.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "child_process.h"
#include "db_fixtures.h"
#include "sample_install.h"
#include "tls_test_server.h"
#include "test_util.h"

namespace courier::test {
namespace {

using namespace std::chrono_literals;


std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Ten queries of 20 MB each fill the socket buffers, the response queue and every worker
// they may hold while the server reads nothing. A ping sent then is answered before any
// of the queries has ended: its worker is not one the queries could take, and its pong
// takes the first place that frees up in the queue.
TEST(AgentLoadTest, PingIsAnsweredWhileTenQueriesAreBlockedOnAFullQueue) {
    if (!std::getenv("COURIER_ODBC_SQLITE")) GTEST_SKIP() << "database environment not set";
    TestDatabase db(DbFlavour::Sqlite);
    SampleInstall install;
    TlsTestServer server(install.certs().server_cert, install.certs().server_key);
    const auto& source = db.config();
    install.write_config("[DEFAULT]\ndebug = true\nretry_timeout = 1\nupdate_wait = true\n"
                         "status_port = " + std::to_string(free_port()) + "\nstatus_key = e2e-status-key\n[server]\n"
                         "host = 127.0.0.1\nport = " + std::to_string(server.port()) +
                         "\n[db1]\nid = 1\npassword = source-secret-1\ndb_database = " +
                         *source.database + "\n");
    ChildProcess::Options o;
    o.set_env = install.env();
    o.set_env.emplace_back("ODBCSYSINI", std::getenv("COURIER_ODBC_SQLITE"));
    ChildProcess agent(install.agent_exe().string(), {}, o);

    auto conn = server.accept(20s);
    ASSERT_TRUE(conn) << agent.stderr_text();
    ASSERT_TRUE(conn->read_line(20s));  // the authorization line
    conn->write_line("[1, true]");
    conn->write_line(R"({"query_id": 0, "payload": {"prev_sequence": 0}})");
    conn->pause_reading();

    // 10,000 rows of 2,000 characters per query: 100 replies of 200 kB each.
    const std::string sql =
        "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 10000) "
        "SELECT n, hex(zeroblob(1000)) AS pad FROM c";
    for (int i = 0; i < 10; ++i) {
        conn->write_line("{\"query_id\": \"q" + std::to_string(i) +
                         "\", \"agent_id\": 1, \"payload\": {\"method\": \"query\", \"sql\": " +
                         nlohmann::json(sql).dump() + "}}");
    }
    // Blocked: replies stop being taken for sending while queries run.
    auto log = [&] { return install.read_log("agent"); };
    std::size_t sent = 0;
    int still = 0;
    for (int i = 0; i < 600 && still < 10; ++i) {
        std::this_thread::sleep_for(100ms);
        const std::size_t now = count_of(log(), "sending query id q");
        still = (now == sent && now > 0) ? still + 1 : 0;
        sent = now;
    }
    ASSERT_EQ(still, 10) << "the sender never stopped\n" << log();
    ASSERT_GE(count_of(log(), "executed sql, query_id: q"), 9u) << log();
    ASSERT_EQ(count_of(log(), "finished request q"), 0u) << "a query ended early: too small?";

    conn->write_line(R"({"query_id": "p", "payload": {"method": "ping"}})");
    // The ping is taken by a worker and its pong waits for the first free place.
    for (int i = 0; i < 200 && log().find("received method 'ping' qid: p") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count_of(log(), "finished request q"), 0u);

    conn->resume_reading();
    int finals_before_pong = 0;
    bool pong = false;
    while (!pong) {
        auto line = conn->read_line(60s);
        ASSERT_TRUE(line) << "no pong\n" << log();
        if (line->size() == 1) {
            conn->write_line("k");
            continue;
        }
        auto reply = nlohmann::json::parse(*line);
        if (reply["query_id"] == "p") {
            pong = true;
            EXPECT_EQ(reply["payload"], nlohmann::json::parse(R"(["pong"])"));
        } else if (reply.value("final", false)) {
            ++finals_before_pong;
        }
    }
    EXPECT_EQ(finals_before_pong, 0) << "a query ended before the ping was answered";

    agent.signal(SIGINT);
    conn->close();
    const auto status = agent.wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << agent.stderr_text();
}

}  // namespace
}  // namespace courier::test
