// The agent end to end against the development server: handshake, requests and
// replies, counters, configuration read once, the monitor relay, interrupts, and the
// resend of replies across dropped links.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "db_fixtures.h"
#include "sample_install.h"
#include "test_util.h"

namespace courier::test {
namespace {

// Ordered, so that member order can be checked.
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;


// The devserver as a child: the script goes to its stdin, replies are read from its
// "< LINE" output.
class DevServer {
public:
    DevServer(const SampleInstall& install, std::vector<std::string> extra) {
        std::vector<std::string> args = {"--cert",        install.certs().server_cert.string(),
                                         "--key",         install.certs().server_key.string(),
                                         "--listen",      "127.0.0.1:0",
                                         "--keep-running"};
        args.insert(args.end(), extra.begin(), extra.end());
        proc_.emplace(COURIER_BIN_DIR "/courier-devserver", args);
        auto line = proc_->read_until_prefix("listening ", kWait);
        if (!line) throw std::runtime_error("devserver did not listen: " + proc_->stderr_text());
        port_ = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(' ') + 1)));
    }

    std::uint16_t port() const { return port_; }
    ChildProcess& proc() { return *proc_; }

    void send(const std::string& line) { ASSERT_TRUE(proc_->write_line(line)); }

    // The next reply (a received line with a sequence id) for `qid`, final or not.
    std::optional<json> reply(const std::string& qid, bool final_only = true,
                              std::chrono::milliseconds timeout = kWait) {
        auto line = proc_->read_until(
            [&](std::string_view l) {
                auto j = parse(l);
                return j && j->contains("sequence_id") && (*j)["query_id"] == qid &&
                       (!final_only || j->value("final", false));
            },
            timeout);
        if (!line) return std::nullopt;
        return parse(*line);
    }

    // Waits for the agent to connect and pass the handshake.
    bool wait_authorized() {
        return proc_
            ->read_until([](std::string_view l) { return l.starts_with("> {\"query_id\": 0"); },
                         kWait)
            .has_value();
    }

    static std::optional<json> parse(std::string_view l) {
        if (!l.starts_with("< ")) return std::nullopt;
        auto j = json::parse(l.substr(2), nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("query_id")) return std::nullopt;
        return j;
    }

private:
    std::optional<ChildProcess> proc_;
    std::uint16_t port_ = 0;
};

std::string request(const std::string& qid, const std::string& method,
                    const std::string& extra = "", std::optional<int> agent_id = std::nullopt) {
    std::string line = "{\"query_id\": \"" + qid + "\"";
    if (agent_id) line += ", \"agent_id\": " + std::to_string(*agent_id);
    line += ", \"payload\": {\"method\": \"" + method + "\"" + extra + "}}";
    return line;
}

std::string db_section(int n, const DbConfig& db) {
    std::string s = "[db" + std::to_string(n) + "]\nid = " + std::to_string(n) +
                    "\npassword = source-secret-" + std::to_string(n) + "\n";
    if (db.host) s += "db_host = " + *db.host + "\n";
    if (db.user) s += "db_user = " + *db.user + "\n";
    if (db.password) s += "db_password = " + *db.password + "\n";
    if (db.database) s += "db_database = " + *db.database + "\n";
    return s;
}

class AgentServerTest : public ::testing::Test {
protected:
    std::string base_config(bool debug, std::uint16_t port) {
        return "[DEFAULT]\ndebug = " + std::string(debug ? "true" : "false") +
               "\nretry_timeout = 1\nupdate_wait = true\nstatus_port = " +
               std::to_string(status_port_) +
               "\nstatus_key = e2e-status-key\n[server]\nhost = "
               "127.0.0.1\nport = " +
               std::to_string(port) + "\n";
    }
    std::unique_ptr<ChildProcess> start_agent() {
        ChildProcess::Options o;
        o.set_env = install_.env();
        if (const char* sysini = std::getenv("COURIER_ODBC_SQLITE"))
            o.set_env.emplace_back("ODBCSYSINI", sysini);
        return std::make_unique<ChildProcess>(install_.agent_exe().string(),
                                              std::vector<std::string>{}, o);
    }
    std::unique_ptr<ChildProcess> start_monitor() {
        ChildProcess::Options o;
        o.set_env = install_.env();
        return std::make_unique<ChildProcess>(install_.monitor_exe().string(),
                                              std::vector<std::string>{}, o);
    }
    bool wait_for_log(const std::string& app, const std::string& text,
                      std::chrono::milliseconds timeout = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(install_.log_path(app)) &&
                install_.read_log(app).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    SampleInstall install_;
    std::uint16_t status_port_ = free_port();
};

TEST_F(AgentServerTest, PingStatusCountsAndUnknownMethodInBothModes) {
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug on" : "debug off");
        DevServer server(install_, {});
        install_.write_config(base_config(debug, server.port()) +
                              "[db1]\nid = 1\npassword = source-secret-1\n");
        auto agent = start_agent();
        ASSERT_TRUE(server.wait_authorized()) << server.proc().transcript();

        server.send(request("p1", "ping"));
        auto pong = server.reply("p1");
        ASSERT_TRUE(pong) << server.proc().transcript();
        EXPECT_EQ((*pong)["payload"], json::parse("[\"pong\"]"));

        // The status request is counted before its handler runs, so it shows as 1.
        server.send(request("s1", "status"));
        auto status = server.reply("s1");
        ASSERT_TRUE(status) << server.proc().transcript();
        const json& stats = (*status)["payload"]["message_stats"];
        std::vector<std::string> keys;
        for (const auto& item : stats.items()) keys.push_back(item.key());
        std::vector<std::string> expected = {"ping", "query",          "status",
                                             "log",  "monitor_status", "ctrdbg"};
        if (debug) expected.insert(expected.end(), {"random", "force_resume"});
        EXPECT_EQ(keys, expected) << stats;
        EXPECT_EQ(stats["ping"], 1);
        EXPECT_EQ(stats["status"], 1);
        for (const char* zero : {"query", "log", "monitor_status", "ctrdbg"})
            EXPECT_EQ(stats[zero], 0) << zero;

        server.send(request("r1", "random"));
        auto rnd = server.reply("r1");
        ASSERT_TRUE(rnd) << server.proc().transcript();
        if (debug) {
            EXPECT_FALSE(rnd->contains("error")) << *rnd;
        } else {
            ASSERT_TRUE(rnd->contains("error")) << *rnd;
            EXPECT_EQ((*rnd)["error"]["code"], 1);
            EXPECT_EQ((*rnd)["error"]["text"], "invalid method random");
        }

        agent->signal(SIGINT);
        EXPECT_EQ(agent->wait(10s), std::optional<int>(0)) << agent->stderr_text();
        std::filesystem::remove(install_.log_path("agent"));
    }
}

// The configuration is read once: a data source added while the agent runs is unknown
// to it until the next start.
// The server refuses the agent's only data source: the agent stops its link for good at
// once, with no other attempt after the retry timeout (1 s here).
TEST_F(AgentServerTest, OnlySourceRefusedStopsTheLinkForGood) {
    DevServer server(install_, {"--refuse", "1"});
    install_.write_config(base_config(true, server.port()) +
                          "[db1]\nid = 1\npassword = source-secret-1\n");
    auto agent = start_agent();
    ASSERT_TRUE(wait_for_log("agent", "Not going to attempt to reconnect"))
        << server.proc().transcript();
    std::this_thread::sleep_for(2500ms);
    const std::string log = install_.read_log("agent");
    auto count = [&log](const std::string& text) {
        int n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Connected to "), 1) << log;
    EXPECT_EQ(count("Not going to attempt to reconnect"), 1) << log;
    EXPECT_EQ(count("will reconnect after"), 0) << log;
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait(10s), std::optional<int>(0)) << agent->stderr_text();
}

TEST_F(AgentServerTest, DataSourceAddedAfterStartIsServedOnlyAfterRestart) {
    if (!std::getenv("COURIER_ODBC_SQLITE")) GTEST_SKIP() << "database environment not set";
    TestDatabase db1(DbFlavour::Sqlite);
    TestDatabase db2(DbFlavour::Sqlite);
    DevServer server(install_, {});
    const std::string config = base_config(false, server.port()) + db_section(1, db1.config());
    install_.write_config(config);
    auto agent = start_agent();
    ASSERT_TRUE(server.wait_authorized()) << server.proc().transcript();

    server.send(request("q1", "query", ", \"sql\": \"SELECT 1 AS one\"", 1));
    auto ok = server.reply("q1");
    ASSERT_TRUE(ok) << server.proc().transcript();
    EXPECT_FALSE(ok->contains("error")) << *ok;

    install_.write_config(config + db_section(2, db2.config()));
    server.send(request("q2", "query", ", \"sql\": \"SELECT 1 AS one\"", 2));
    auto missing = server.reply("q2");
    ASSERT_TRUE(missing) << server.proc().transcript();
    ASSERT_TRUE(missing->contains("error")) << *missing;
    EXPECT_EQ((*missing)["error"]["code"], 51);
    EXPECT_EQ((*missing)["error"]["text"], "unable to connect to db");

    agent->signal(SIGINT);
    ASSERT_EQ(agent->wait(10s), std::optional<int>(0)) << agent->stderr_text();
    agent = start_agent();
    ASSERT_TRUE(server.wait_authorized()) << server.proc().transcript();
    server.send(request("q3", "query", ", \"sql\": \"SELECT 1 AS one\"", 2));
    auto served = server.reply("q3");
    ASSERT_TRUE(served) << server.proc().transcript();
    EXPECT_FALSE(served->contains("error")) << *served;
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait(10s), std::optional<int>(0)) << agent->stderr_text();
}

TEST_F(AgentServerTest, MonitorStatusIsRelayedAndTimesOutWithoutMonitor) {
    DevServer server(install_, {});
    install_.write_config(base_config(false, server.port()) +
                          "[db1]\nid = 1\npassword = source-secret-1\n");
    auto agent = start_agent();
    ASSERT_TRUE(server.wait_authorized()) << server.proc().transcript();
    auto monitor = start_monitor();
    ASSERT_TRUE(wait_for_log("monitor", "starting")) << monitor->stderr_text();

    // The monitor connects to the endpoint on its own schedule; ask until it answers.
    std::optional<json> relayed;
    for (int i = 0; i < 10 && !relayed; ++i) {
        // Appended rather than "m" + to_string(i): g++ 12 at -O3 warns falsely on the latter.
        std::string qid = "m";
        qid += std::to_string(i);
        server.send(request(qid, "monitor_status"));
        auto reply = server.reply(qid);
        ASSERT_TRUE(reply) << server.proc().transcript();
        ASSERT_TRUE(reply->contains("payload")) << *reply;
        if (!(*reply)["payload"].contains("timeout")) relayed = (*reply)["payload"];
    }
    ASSERT_TRUE(relayed) << install_.read_log("monitor");
    EXPECT_EQ((*relayed)["update_check"]["updating"], "agent") << *relayed;
    const std::string path = (*relayed)["log"]["path"];
    EXPECT_TRUE(path.ends_with("monitor.log")) << path;

    monitor->signal(SIGINT);
    ASSERT_EQ(monitor->wait(10s), std::optional<int>(0)) << monitor->stderr_text();
    server.send(request("m-off", "monitor_status"));
    auto timeout = server.reply("m-off", true, 30s);
    ASSERT_TRUE(timeout) << server.proc().transcript();
    EXPECT_EQ((*timeout)["payload"], json::parse(R"({"timeout": "monitor may not be running"})"));

    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait(10s), std::optional<int>(0)) << agent->stderr_text();
}

// A server that stops reading leaves the sender waiting for the drain and the workers
// waiting on the full queue; an interrupt must still end the agent in order.
TEST_F(AgentServerTest, InterruptWithWorkersBlockedOnFullQueue) {
    DevServer server(install_, {});
    install_.write_config(base_config(true, server.port()) +
                          "[db1]\nid = 1\npassword = source-secret-1\n");
    auto agent = start_agent();
    ASSERT_TRUE(server.wait_authorized()) << server.proc().transcript();
    // Each reply of "random" is about 31 kB: ten requests are far more than the socket
    // buffers hold, so once the server stops reading the queue fills and stays full.
    constexpr int kRequests = 10;
    for (int i = 0; i < kRequests; ++i) server.send(request("blk" + std::to_string(i), "random"));
    ASSERT_TRUE(server.proc().read_until(
        [](std::string_view l) { return l.starts_with("> ") && l.find("blk9") != l.npos; }, kWait));
    server.proc().signal(SIGSTOP);
    std::this_thread::sleep_for(1500ms);
    int finished = 0;
    const std::string before = install_.read_log("agent");
    for (int i = 0; i < kRequests; ++i)
        if (before.find("finished request blk" + std::to_string(i) + "\r\n") != std::string::npos)
            ++finished;
    EXPECT_LT(finished, kRequests) << "no worker was left blocked";

    agent->signal(SIGINT);
    auto status = agent->wait(10s);
    server.proc().signal(SIGKILL);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << agent->stderr_text();
    const std::string log = install_.read_log("agent");
    // The blocked workers were released and every task ended on its cancellation; none
    // was dropped when the grace ran out.
    EXPECT_EQ(log.find("tasks not finished"), std::string::npos) << log;
    auto closing = log.find("application closing");
    auto shutdown = log.find("application shutdown");
    ASSERT_NE(closing, std::string::npos) << log;
    ASSERT_NE(shutdown, std::string::npos) << log;
    EXPECT_LT(closing, shutdown);
}

// A worker that nothing releases must not hold up the end of the agent: one inside a
// database call waiting on a lock that another process keeps, one in "force_resume"
// waiting on the event loop after it has stopped. The interrupt gives "closing",
// "shutdown" and status 0 while the worker is still stuck.
TEST_F(AgentServerTest, InterruptEndsWhileWorkersAreStuck) {
    if (!std::getenv("COURIER_ODBC_SQLITE")) GTEST_SKIP() << "database environment not set";
    struct Case {
        const char* name;
        // Leaves a worker stuck; returns false (with a failure) when it could not.
        std::function<bool(DevServer&, TestDatabase&)> stick;
    };
    // Holds an exclusive lock on the database until the test ends.
    std::unique_ptr<ChildProcess> locker;
    const Case cases[] = {
        {"query waiting on a database lock",
         [&](DevServer& server, TestDatabase& db) {
             locker = std::make_unique<ChildProcess>(
                 "/usr/bin/sqlite3", std::vector<std::string>{*db.config().database});
             EXPECT_TRUE(locker->write_line("CREATE TABLE held (n INTEGER);"));
             EXPECT_TRUE(locker->write_line("BEGIN EXCLUSIVE;"));
             EXPECT_TRUE(locker->write_line("INSERT INTO held VALUES (1);"));
             EXPECT_TRUE(locker->write_line(".print locked"));
             if (!locker->read_until_prefix("locked", kWait)) {
                 ADD_FAILURE() << "no lock: " << locker->stderr_text();
                 return false;
             }
             server.send(request("held", "query", ", \"sql\": \"SELECT n FROM held\"", 1));
             if (!wait_for_log("agent", "query_id: held, payload")) {
                 ADD_FAILURE() << "the query did not start";
                 return false;
             }
             // The handler goes on into the driver, which waits for the lock.
             std::this_thread::sleep_for(300ms);
             return true;
         }},
        {"force_resume waiting on the stopped loop",
         [&](DevServer& server, TestDatabase&) {
             server.send(request("fr", "force_resume"));
             // Reply 1 is out: the worker is in its pause and then asks the loop to
             // restart the link, which the interrupt has stopped by then.
             auto reply = server.proc().read_until(
                 [](std::string_view l) {
                     auto j = DevServer::parse(l);
                     return j && (*j)["query_id"] == "fr" && j->contains("payload") &&
                            (*j)["payload"].is_object() && (*j)["payload"].value("id", -1) == 1;
                 },
                 kWait);
             if (!reply) ADD_FAILURE() << server.proc().transcript();
             return reply.has_value();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDatabase db(DbFlavour::Sqlite);
        DevServer server(install_, {});
        install_.write_config(base_config(true, server.port()) + db_section(1, db.config()));
        std::filesystem::remove(install_.log_path("agent"));
        auto agent = start_agent();
        ASSERT_TRUE(server.wait_authorized()) << server.proc().transcript();
        ASSERT_TRUE(c.stick(server, db));

        agent->signal(SIGINT);
        const auto status = agent->wait(10s);
        ASSERT_TRUE(status.has_value()) << "still running\n" << install_.read_log("agent");
        EXPECT_EQ(*status, 0) << agent->stderr_text();
        const std::string log = install_.read_log("agent");
        const auto closing = log.find("DEBUG    application closing\r\n");
        const auto shutdown = log.find("INFO     application shutdown\r\n");
        ASSERT_NE(closing, std::string::npos) << log;
        ASSERT_NE(shutdown, std::string::npos) << log;
        EXPECT_LT(closing, shutdown);
        if (locker) {
            EXPECT_TRUE(locker->running()) << "the lock was released early";
        }
        locker.reset();
    }
}

// Links dropped at random points while replies stream: every reply reaches the server
// exactly once (beyond the copies a resend may bring) and every request gets its final
// reply. COURIER_FAULT_REQUESTS and COURIER_FAULT_SEED make a larger run of the same
// check (scripts/bench.sh uses them); the default keeps the test suite quick.
TEST_F(AgentServerTest, RandomDropsLoseAndDuplicateNothing) {
    const char* size = std::getenv("COURIER_FAULT_REQUESTS");
    const char* seed = std::getenv("COURIER_FAULT_SEED");
    const int kRandom = size ? std::max(1, std::atoi(size)) : 12;
    DevServer server(install_, {"--quiet", "--drop-random", "50:250",
                                "--seed", seed ? seed : "4242"});
    install_.write_config(base_config(true, server.port()) +
                          "[db1]\nid = 1\npassword = source-secret-1\n");
    auto agent = start_agent();
    for (int i = 0; i < kRandom; ++i) server.send(request("rnd" + std::to_string(i), "random"));
    for (int i = 0; i < 3; ++i) server.send(request("fr" + std::to_string(i), "force_resume"));
    server.send("!waitcomplete");
    server.send("!quit");
    // Each drop costs the one-second retry timeout; about one drop per 150 replies.
    const auto limit = 120s + kRandom * 2s;
    auto report = server.proc().read_until_prefix("report-json ", limit);
    ASSERT_TRUE(report) << server.proc().transcript() << install_.read_log("agent");
    json r = json::parse(report->substr(std::string("report-json ").size()));
    const json& totals = r["totals"];
    std::cout << "fault-injection totals: " << totals.dump() << std::endl;  // for bench.sh
    // The link's story, for a failure: greetings, resends and drops.
    std::string story;
    {
        std::istringstream log(install_.read_log("agent"));
        for (std::string line; std::getline(log, line);)
            if (line.find("resen") != line.npos || line.find("previous sequence") != line.npos ||
                line.find("disconnect") != line.npos || line.find("resume") != line.npos)
                story += line + "\n";
    }
    EXPECT_EQ(totals["duplicates"], 0) << totals;
    EXPECT_EQ(totals["gaps"], 0) << totals << "\n" << story;
    EXPECT_EQ(totals["final_replies"], kRandom + 3) << totals;
    EXPECT_GE(totals["replies"].get<int>(), kRandom * 100 + 3 * 10) << totals;
    EXPECT_GE(totals["drops"].get<int>(), 2) << totals;
    for (const auto& item : r["queries"].items()) {
        const std::string& qid = item.key();
        const json& q = item.value();
        // A final reply may arrive twice when the server asks again from below it.
        EXPECT_TRUE(q["final"].get<bool>()) << qid << " " << q;
        EXPECT_EQ(q["duplicates"], 0) << qid << " " << q;
        EXPECT_EQ(q["gaps"], 0) << qid << " " << q;
        EXPECT_EQ(q["errors"], 0) << qid << " " << q;
    }
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait(10s), std::optional<int>(0)) << agent->stderr_text();
}

json read_report(DevServer& server, std::chrono::seconds limit) {
    auto line = server.proc().read_until_prefix("report-json ", limit);
    if (!line) return json();
    return json::parse(line->substr(std::string("report-json ").size()));
}

// What the server made of each query it sent: the replies of every query id in the
// transcript ("< " lines), each sequence id once, in sequence id order.
std::map<std::string, std::vector<json>> replies_by_query(const std::string& transcript) {
    std::map<std::string, std::map<std::int64_t, json>> seen;
    std::istringstream lines(transcript);
    for (std::string line; std::getline(lines, line);) {
        auto j = DevServer::parse(line);
        if (!j || !j->contains("sequence_id") || !(*j)["query_id"].is_string()) continue;
        seen[(*j)["query_id"].get<std::string>()].emplace((*j)["sequence_id"].get<std::int64_t>(),
                                                         *j);
    }
    std::map<std::string, std::vector<json>> out;
    for (auto& [qid, by_seq] : seen)
        for (auto& [seq, reply] : by_seq) out[qid].push_back(std::move(reply));
    return out;
}

// Links dropped at random while ten streamed queries run, with drops close together:
// every request ends with its final reply or with REQUEST_ABANDONED, and a server that
// sends the abandoned ones (and any that ended with loss) again under a new id gets every
// query's rows, all of them, in order, once. Nothing is lost or duplicated.
TEST_F(AgentServerTest, StreamsCutByDropsAreAbandonedAndCompleteWhenSentAgain) {
    if (!std::getenv("COURIER_ODBC_SQLITE")) GTEST_SKIP() << "database environment not set";
    constexpr int kRows = 1500;  // 15 replies of 100 rows and a bare final one
    constexpr int kStreams = 10;
    TestDatabase db(DbFlavour::Sqlite);
    db.make_numbers("t", kRows);
    DevServer server(install_, {"--drop-random", "3:25", "--seed", "2027", "--max-drops", "25",
                                "--resend-abandoned", "--unanswered-after", "3"});
    // Debug mode: the agent's log names every request it reads.
    install_.write_config(base_config(true, server.port()) + db_section(1, db.config()));
    auto agent = start_agent();
    const std::string sql = ", \"sql\": \"SELECT n, 'row ' || n AS label FROM t ORDER BY n\"";
    for (int i = 0; i < kStreams; ++i) {
        server.send(request("s" + std::to_string(i), "query", sql, 1));
        server.send(request("p" + std::to_string(i), "ping"));
        if (i % 3 == 2) server.send("!drop");  // a drop of its own, between reply counts
    }
    server.send("!waitcomplete");
    server.send("!quit");
    json r = read_report(server, 120s);
    if (r.is_null()) {
        // The server's events, without the request and reply lines.
        std::istringstream lines(server.proc().transcript());
        std::string events;
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("# ")) events += line + "\n";
        if (const char* keep = std::getenv("COURIER_KEEP_TRANSCRIPT")) {
            std::ofstream(keep) << server.proc().transcript();
            std::ofstream(std::string(keep) + ".agent.log") << install_.read_log("agent");
        }
        FAIL() << events << server.proc().stderr_text();
    }
    const json& totals = r["totals"];
    std::cout << "stream-drop totals: " << totals.dump() << std::endl;
    EXPECT_EQ(totals["duplicates"], 0) << totals;
    EXPECT_EQ(totals["gaps"], 0) << totals;
    EXPECT_EQ(totals["lost"], 0) << totals;
    EXPECT_GE(totals["drops"].get<int>(), 5) << totals;

    std::map<std::string, json> queries;
    for (const auto& q : r["queries"]) queries[q["query_id"].get<std::string>()] = q;
    // Every request sent ended: its final reply came, and it is over by the rules; or no
    // reply at all came (written just before a drop, lost unread) and it was sent again.
    const std::string log = install_.read_log("agent");
    for (const auto& [qid, q] : queries) {
        EXPECT_TRUE(q["sent"].get<bool>()) << qid << " " << q;
        if (q["count"] == 0 && q["retried_as"].is_string()) {
            EXPECT_EQ(log.find("qid: " + qid + "\n"), std::string::npos)
                << qid << " was read by the agent and never answered";
            continue;
        }
        EXPECT_TRUE(q["final"].get<bool>()) << qid << " " << q;
        EXPECT_TRUE(q["complete"].get<bool>()) << qid << " " << q;
        EXPECT_EQ(q["duplicates"], 0) << qid << " " << q;
        EXPECT_EQ(q["errors"].get<int>() > 0, q["abandoned"].get<bool>()) << qid << " " << q;
    }
    const auto replies = replies_by_query(server.proc().transcript());
    // The only error replies are the abandoned ones.
    for (const auto& [qid, list] : replies)
        for (const json& reply : list)
            if (reply.contains("error")) {
                EXPECT_EQ(reply["error"]["code"], 2) << reply;
            }
    for (int i = 0; i < kStreams; ++i) {
        std::string qid = "s" + std::to_string(i);
        SCOPED_TRACE(qid);
        // The last repetition holds the result.
        while (queries.count(qid) && queries[qid]["retried_as"].is_string())
            qid = queries[qid]["retried_as"].get<std::string>();
        ASSERT_TRUE(queries.count(qid)) << qid;
        const json& q = queries[qid];
        EXPECT_FALSE(q["abandoned"].get<bool>()) << q;
        EXPECT_FALSE(q["ended_with_loss"].get<bool>()) << q;
        ASSERT_TRUE(replies.count(qid)) << qid;
        int next = 1;
        for (const json& reply : replies.at(qid)) {
            if (!reply.contains("payload")) continue;  // the bare final message
            for (const json& row : reply["payload"]["data"]) {
                EXPECT_EQ(row[0], next) << reply.dump().substr(0, 200);
                EXPECT_EQ(row[1], "row " + std::to_string(next));
                ++next;
            }
        }
        EXPECT_EQ(next, kRows + 1) << qid;
    }
    for (int i = 0; i < kStreams; ++i) {
        std::string qid = "p" + std::to_string(i);
        while (queries.count(qid) && queries[qid]["retried_as"].is_string())
            qid = queries[qid]["retried_as"].get<std::string>();
        ASSERT_TRUE(replies.count(qid)) << qid;
        EXPECT_EQ(replies.at(qid).back()["payload"], json::parse(R"(["pong"])")) << qid;
    }
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait(10s), std::optional<int>(0)) << agent->stderr_text();
}

// How often the agent's log holds `text`.
std::size_t count_in(const std::string& log, const std::string& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

struct ResendDropCase {
    const char* name;
    std::vector<std::string> options;
    bool loses;  // the server's rules lose replies in this scenario
};

void PrintTo(const ResendDropCase& c, std::ostream* os) { *os << c.name; }

class AgentResendDrop : public AgentServerTest,
                        public ::testing::WithParamInterface<ResendDropCase> {};

// The first link loses 50 replies that the agent had numbered, and the next link
// drops after the newest 10 of their resend: the server holds 1-20 and the newest
// ten, not the ones between. Greeting with the contiguous id brings all of them back;
// greeting with the highest id received (the naive rule) loses them.
TEST_P(AgentResendDrop, DropInTheMiddleOfAResend) {
    const ResendDropCase& c = GetParam();
    std::vector<std::string> options = {"--quiet", "--ignore-replies", "20:50",
                                        "--drop-in-resend", "10"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    DevServer server(install_, options);
    install_.write_config(base_config(true, server.port()) +
                          "[db1]\nid = 1\npassword = source-secret-1\n");
    auto agent = start_agent();
    server.send(request("rnd", "random"));
    server.send("!waitall");
    server.send("!quit");
    json r = read_report(server, 120s);
    ASSERT_FALSE(r.is_null()) << server.proc().transcript() << install_.read_log("agent");
    const json& totals = r["totals"];
    const std::string log = install_.read_log("agent");
    if (c.loses) {
        // Greeting with the highest id, the agent may have nothing to resend, so the drop
        // inside a resend need not come.
        EXPECT_GE(totals["drops"].get<int>(), 1) << totals;
    } else {
        EXPECT_EQ(totals["drops"], 2) << totals;
        // Link 2 resent at least the 50 ignored replies; the drop came inside that.
        EXPECT_GE(count_in(log, "Going to resend "), 1u) << log;
    }
    ASSERT_EQ(r["queries"].size(), 1u) << r;
    const json& q = r["queries"][0];
    EXPECT_TRUE(q["final"].get<bool>()) << q;
    EXPECT_EQ(totals["duplicates"], 0) << totals;
    if (c.loses) {
        EXPECT_GE(totals["gaps"].get<int>(), 40) << totals;
    } else {
        EXPECT_EQ(totals["gaps"], 0) << totals;
        EXPECT_EQ(totals["lost"], 0) << totals;
        EXPECT_EQ(q["gaps"], 0) << q;
        EXPECT_TRUE(q["complete"].get<bool>()) << q;
        EXPECT_EQ(q["min"], 1) << q;
        EXPECT_EQ(q["max"], 100) << q;  // 99 data replies and the bare final one
        // Link 3 asked again from 20: a second resend.
        EXPECT_GE(count_in(log, "Going to resend "), 2u) << log;
    }
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait(10s), std::optional<int>(0)) << agent->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    Rules, AgentResendDrop,
    ::testing::Values(ResendDropCase{"ContiguousGreeting", {}, false},
                      ResendDropCase{"HighestGreeting",
                                     {"--greet-highest", "--final-ends-request"},
                                     true}),
    [](const auto& info) { return std::string(info.param.name); });

struct RestartCase {
    const char* name;
    std::vector<std::string> options;
    int duplicates;  // replies of the new process thrown away
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class AgentRestartBetweenLinks : public AgentServerTest,
                                 public ::testing::WithParamInterface<RestartCase> {};

// The agent is restarted between two links, and the new process's first link drops
// with 34 replies the server never read (greeting 8: the server holds 1-8 of the old
// process). The new process numbers on above the greeting (9-42), so the resend on its
// next link, 42 down to 9, is its own; no id is filed under the wrong process and
// nothing is lost. A server that guesses restarts from ids gets the same, since no id
// falls at or below a greeting any more.
TEST_P(AgentRestartBetweenLinks, NewProcessNumbersOnAboveWhatTheServerHolds) {
    const RestartCase& c = GetParam();
    constexpr int kBefore = 8;
    constexpr int kUnread = 34;
    std::vector<std::string> options = {"--ignore-replies",
                                        std::to_string(kBefore) + ":" + std::to_string(kUnread)};
    options.insert(options.end(), c.options.begin(), c.options.end());
    DevServer server(install_, options);
    install_.write_config(base_config(false, server.port()) +
                          "[db1]\nid = 1\npassword = source-secret-1\n");
    auto agent = start_agent();
    ASSERT_TRUE(server.wait_authorized()) << server.proc().transcript();
    for (int i = 0; i < kBefore; ++i) {
        const std::string qid = "old" + std::to_string(i);
        server.send(request(qid, "ping"));
        auto pong = server.reply(qid);
        ASSERT_TRUE(pong) << server.proc().transcript();
        EXPECT_EQ((*pong)["sequence_id"], i + 1);
    }
    agent->signal(SIGINT);
    ASSERT_EQ(agent->wait(10s), std::optional<int>(0)) << agent->stderr_text();

    agent = start_agent();
    const std::string greeting =
        "> {\"query_id\": 0, \"payload\": {\"prev_sequence\": " + std::to_string(kBefore) + "}}";
    ASSERT_TRUE(server.proc().read_until([&](std::string_view l) { return l == greeting; }, kWait))
        << server.proc().transcript();
    for (int i = 0; i < kUnread; ++i) server.send(request("new" + std::to_string(i), "ping"));
    server.send("!waitcomplete");
    server.send("!quit");
    json r = read_report(server, 60s);
    ASSERT_FALSE(r.is_null()) << server.proc().transcript();
    const std::string log = install_.read_log("agent");
    EXPECT_NE(log.find("Server holds sequence ID 8 above this process's last sequence ID 0; "
                       "numbering continues above it"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Going to resend " + std::to_string(kUnread) + " messages"),
              std::string::npos)
        << log;
    const json& totals = r["totals"];
    EXPECT_EQ(totals["duplicates"], c.duplicates) << totals;
    EXPECT_EQ(totals["gaps"], 0) << totals;
    EXPECT_EQ(totals["lost"], 0) << totals;
    EXPECT_EQ(totals["restarts"], 0) << totals;
    EXPECT_EQ(totals["max_sequence"], kBefore + kUnread) << totals;
    EXPECT_EQ(totals["final_replies"], kBefore + kUnread) << totals;
    for (const auto& q : r["queries"]) {
        EXPECT_TRUE(q["complete"].get<bool>()) << q;
        EXPECT_EQ(q["count"], 1) << q;
        EXPECT_EQ(q["process"], 1) << q;
        // Each pong of the new process carries an id above the old process's.
        if (q["query_id"].get<std::string>().starts_with("new")) {
            EXPECT_GT(q["min"], kBefore) << q;
        }
    }
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait(10s), std::optional<int>(0)) << agent->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Rules, AgentRestartBetweenLinks,
                         ::testing::Values(RestartCase{"Default", {}, 0},
                                           RestartCase{"DetectRestarts", {"--detect-restarts"}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace courier::test
