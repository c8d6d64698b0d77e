// courier-devserver driven as a process, with the test playing the agent over TLS.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <csignal>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_certs.h"
#include "test_util.h"

namespace courier::test {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;

// The test's side of the link: a TLS client that trusts the test CA and checks
// the server's IP address, with line reads and writes bounded in time.
class AgentSide {
public:
    AgentSide(const std::filesystem::path& ca_file, std::uint16_t port)
        : ctx_(ssl::context::tls_client), port_(port) {
        ctx_.load_verify_file(ca_file.string());
        ctx_.set_verify_mode(ssl::verify_peer);
    }

    // Empty on success, else the failure's text.
    std::string connect() {
        stream_.emplace(io_, ctx_);
        buf_.clear();
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream_->native_handle()), "127.0.0.1");
        error_code ec;
        stream_->lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
        if (ec) return ec.message();
        bool done = run([&](bool& d) {
            stream_->async_handshake(ssl::stream_base::client, [&](error_code e) {
                ec = e;
                d = true;
            });
        });
        if (!done) return "handshake timed out";
        return ec ? ec.message() : "";
    }

    // False when the link is gone; a failure shows in the reads that follow.
    bool write_line(const std::string& line) {
        std::string data = line + "\n";
        error_code ec;
        bool done = run([&](bool& d) {
            asio::async_write(*stream_, asio::buffer(data), [&](error_code e, std::size_t) {
                ec = e;
                d = true;
            });
        });
        if (!done || ec) return false;
        bytes_written_ += data.size();
        return true;
    }

    // nullopt at the end of the stream (or on time-out: see timed_out()).
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = kWait) {
        error_code ec;
        std::size_t n = 0;
        timed_out_ = !run(
            [&](bool& d) {
                asio::async_read_until(*stream_, asio::dynamic_buffer(buf_), '\n',
                                       [&](error_code e, std::size_t k) {
                                           ec = e;
                                           n = k;
                                           d = true;
                                       });
            },
            timeout);
        if (timed_out_ || ec) return std::nullopt;
        std::string line = buf_.substr(0, n - 1);
        buf_.erase(0, n);
        return line;
    }

    // True when the server closed the link (no more lines arrive).
    bool closed_by_server() {
        auto line = read_line();
        return !line && !timed_out_;
    }

    bool timed_out() const { return timed_out_; }
    std::size_t bytes_written() const { return bytes_written_; }

    // Handshake with `pairs`, returns the answers and the greeting (when sent).
    std::vector<std::string> authorize(const std::string& pairs, std::size_t count) {
        write_line(pairs);
        std::vector<std::string> answers;
        for (std::size_t i = 0; i < count; ++i) answers.push_back(read_line().value_or("<none>"));
        return answers;
    }

    // Connects, authorizes one data source and returns the greeting's value.
    std::int64_t connect_and_greet() {
        EXPECT_EQ(connect(), "");
        auto answers = authorize(R"([[1, "pw"]])", 1);
        EXPECT_EQ(answers[0], "[1, true]");
        auto greeting = read_line();
        if (!greeting) return -1;
        json g = json::parse(*greeting);
        EXPECT_EQ(g["query_id"], 0);
        last_highest = g["payload"].contains("highest_sequence")
                           ? std::optional<std::int64_t>(g["payload"]["highest_sequence"])
                           : std::nullopt;
        return g["payload"]["prev_sequence"].get<std::int64_t>();
    }
    // The last greeting's "highest_sequence", when it had one.
    std::optional<std::int64_t> last_highest;

private:
    template <typename Start>
    bool run(Start start, std::chrono::milliseconds timeout = kWait) {
        bool done = false;
        start(done);
        io_.restart();
        io_.run_for(timeout);
        if (!done) {
            error_code ignored;
            stream_->lowest_layer().cancel(ignored);
            io_.restart();
            io_.run();
        }
        return done;
    }

    asio::io_context io_;
    ssl::context ctx_;
    std::uint16_t port_;
    std::optional<ssl::stream<asio::ip::tcp::socket>> stream_;
    std::string buf_;
    bool timed_out_ = false;
    std::size_t bytes_written_ = 0;
};

std::string reply(const json& qid, int seq, bool final, const std::string& payload = "[1]") {
    return "{\"query_id\": " + qid.dump() + ", \"sequence_id\": " + std::to_string(seq) +
           ", \"final\": " + (final ? "true" : "false") + ", \"payload\": " + payload + "}";
}

// An error reply, as the agent writes it (always final).
std::string error_reply(const json& qid, int seq, int code) {
    return "{\"query_id\": " + qid.dump() + ", \"sequence_id\": " + std::to_string(seq) +
           ", \"final\": true, \"error\": {\"code\": " + std::to_string(code) +
           ", \"text\": \"x\"}}";
}

class DevServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        certs_ = new TestCerts(make_test_certs(dir_->path() / "certs"));
    }
    static void TearDownTestSuite() {
        delete certs_;
        delete dir_;
    }

    // Starts the server on a free port with `extra` options.
    void start(std::vector<std::string> extra = {}, const std::filesystem::path& cert = {},
               const std::filesystem::path& key = {}) {
        std::vector<std::string> args = {
            "--cert",   (cert.empty() ? certs_->server_cert : cert).string(),
            "--key",    (key.empty() ? certs_->server_key : key).string(),
            "--listen", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        server_.emplace(COURIER_BIN_DIR "/courier-devserver", args);
        auto first = server_->read_line(kWait);
        ASSERT_TRUE(first) << server_->stderr_text();
        ASSERT_EQ(first->rfind("listening 127.0.0.1 ", 0), 0u) << *first;
        port_ = static_cast<std::uint16_t>(std::stoi(first->substr(20)));
        ASSERT_NE(port_, 0);
    }

    AgentSide agent() { return AgentSide(certs_->ca_cert, port_); }

    // Scripts request q-1 (`method`), "!wait q-1" and then a ping q-2, which must not be
    // sent before q-1 is complete; gives the two request lines.
    std::pair<std::string, std::string> script_wait_for_first(const std::string& method) {
        const std::string r1 = R"({"query_id": "q-1", "payload": {"method": ")" + method + R"("}})";
        const std::string r2 = R"({"query_id": "q-2", "payload": {"method": "ping"}})";
        EXPECT_TRUE(server_->write_line(r1));
        EXPECT_TRUE(server_->write_line("!wait q-1"));
        EXPECT_TRUE(server_->write_line(r2));
        return {r1, r2};
    }

    bool expect_output(const std::string& line) {
        auto found = server_->read_until([&](std::string_view l) { return l == line; }, kWait);
        EXPECT_TRUE(found) << "no line '" << line << "' in:\n" << server_->transcript();
        return found.has_value();
    }

    // Ends the script and returns the report.
    json finish_and_report() {
        server_->close_stdin();
        auto line = server_->read_until_prefix("report-json ", kWait);
        EXPECT_TRUE(line) << server_->transcript() << server_->stderr_text();
        EXPECT_EQ(server_->wait(kWait), 0);
        return line ? json::parse(line->substr(12)) : json();
    }

    static json query_entry(const json& report, const json& qid) {
        for (const auto& q : report["queries"])
            if (q["query_id"] == qid) return q;
        return json();
    }

    static TempDir* dir_;
    static TestCerts* certs_;
    std::optional<ChildProcess> server_;
    std::uint16_t port_ = 0;
};

TempDir* DevServerTest::dir_ = nullptr;
TestCerts* DevServerTest::certs_ = nullptr;

struct HandshakeCase {
    const char* name;
    std::vector<std::string> options;
    std::string pairs;
    std::vector<std::string> answers;
    std::optional<std::int64_t> greeting;  // nullopt: no data source authorized
    std::string printed;                   // the handshake line as the server prints it
    // The greeting's "highest_sequence", named when the server holds more than it greets.
    std::optional<std::int64_t> highest = std::nullopt;
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class DevServerHandshake : public DevServerTest,
                           public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(DevServerHandshake, AnswersEveryPairInOrderAndGreetsOnlyWhenOneIsAuthorized) {
    const HandshakeCase& c = GetParam();
    start(c.options);
    AgentSide a = agent();
    ASSERT_EQ(a.connect(), "");
    EXPECT_EQ(a.authorize(c.pairs, c.answers.size()), c.answers);
    if (c.greeting) {
        EXPECT_EQ(a.read_line(),
                  R"({"query_id": 0, "payload": {"prev_sequence": )" + std::to_string(*c.greeting) +
                      (c.highest ? ", \"highest_sequence\": " + std::to_string(*c.highest) : "") +
                      "}}");
    }
    if (c.answers.empty()) {
        EXPECT_TRUE(a.closed_by_server());  // a handshake it cannot read ends the link
    } else {
        // Whatever comes next is the probe answer: proves no greeting was sent
        // when nothing was authorized.
        a.write_line("k");
        EXPECT_EQ(a.read_line(), "k");
    }
    expect_output("< " + c.printed);
    EXPECT_EQ(server_->transcript().find("secret"), std::string::npos) << server_->transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DevServerHandshake,
    ::testing::Values(
        HandshakeCase{
            "SourcesAndRefusal",
            {"--source", "1:secret", "--source", "2:pw:with:colons", "--source", "4:x", "--refuse",
             "4"},
            R"([[1, "secret"], [2, "pw:with:colons"], [3, "x"], [1, "wrong"], [4, "x"]])",
            {"[1, true]", "[2, true]", "[3, false]", "[1, false]", "[4, false]"},
            0,
            R"([[1, "******"], [2, "**************"], [3, "*"], [1, "*****"], [4, "*"]])"},
        HandshakeCase{"NoSourcesAuthorizesAll",
                      {},
                      R"([[7, "any"], [8, ""]])",
                      {"[7, true]", "[8, true]"},
                      0,
                      R"([[7, "***"], [8, ""]])"},
        HandshakeCase{"RefuseWithoutSources",
                      {"--refuse", "8", "--first-greeting", "41"},
                      R"([[7, "any"], [8, ""]])",
                      {"[7, true]", "[8, false]"},
                      41,
                      R"([[7, "***"], [8, ""]])"},
        HandshakeCase{"FirstGreetingLessOffset",
                      {"--first-greeting", "41", "--greeting-offset", "50"},
                      R"([[7, "s\u00e9cr\u00e8t"]])",
                      {"[7, true]"},
                      0,
                      R"([[7, "******"]])",
                      41},
        // The escaped password on the wire matches the UTF-8 text of --source.
        HandshakeCase{"ShowSecretsPrintsTheLineAsReceived",
                      {"--show-secrets", "--source", "7:s\u00e9"},
                      R"([[7, "s\u00e9"]])",
                      {"[7, true]"},
                      0,
                      R"([[7, "s\u00e9"]])"},
        HandshakeCase{"NothingAuthorized",
                      {"--source", "1:secret"},
                      R"([[1, "nope"], [2, "secret"]])",
                      {"[1, false]", "[2, false]"},
                      std::nullopt,
                      R"([[1, "****"], [2, "******"]])"},
        HandshakeCase{"NotAListOfPairs",
                      {},
                      R"([[1, "secret", 3]])",
                      {},
                      std::nullopt,
                      "(handshake line of 18 bytes, not shown)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevServerTest, ProbeIsAnsweredUnlessDisabled) {
    for (bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "answering" : "--no-probe-answer");
        start(answer ? std::vector<std::string>{} : std::vector<std::string>{"--no-probe-answer"});
        AgentSide a = agent();
        ASSERT_EQ(a.connect_and_greet(), 0);
        a.write_line("k");
        expect_output("< k");
        // A request sent after the probe shows whether an answer came first.
        ASSERT_TRUE(server_->write_line(R"({"query_id": 5, "payload": {"method": "ping"}})"));
        if (answer) {
            EXPECT_EQ(a.read_line(), "k");
        }
        EXPECT_EQ(a.read_line(), R"({"query_id": 5, "payload": {"method": "ping"}})");
        a.write_line(reply(5, 1, true, R"(["pong"])"));
        json report = finish_and_report();  // the end of the script waits for that reply
        EXPECT_EQ(report["totals"]["probes"], 1);
    }
}

TEST_F(DevServerTest, QueuesRequestsUntilGreetedAndForwardsThemVerbatim) {
    start();
    const std::string first =
        R"({"query_id": "q-1", "agent_id": 1, "payload": {"method": "query", "sql": "SELECT 1"}})";
    const std::string second = R"({"query_id": 2, "payload": {"method": "ping"}})";
    // Sent before any agent is there; comments and blank lines are skipped.
    ASSERT_TRUE(server_->write_line("# a comment"));
    ASSERT_TRUE(server_->write_line(""));
    ASSERT_TRUE(server_->write_line(first));

    AgentSide a = agent();
    ASSERT_EQ(a.connect(), "");
    EXPECT_EQ(a.authorize(R"([[1, "pw"]])", 1)[0], "[1, true]");
    EXPECT_EQ(a.read_line(), R"({"query_id": 0, "payload": {"prev_sequence": 0}})");
    EXPECT_EQ(a.read_line(), first);
    ASSERT_TRUE(server_->write_line(second));
    EXPECT_EQ(a.read_line(), second);
    expect_output("> " + first);
    expect_output("> " + second);

    a.write_line(reply("q-1", 1, true));
    expect_output("< " + reply("q-1", 1, true));
    a.write_line(reply(2, 2, true));
    json report = finish_and_report();
    EXPECT_EQ(report["totals"]["requests_sent"], 2);
    EXPECT_EQ(report["totals"]["final_replies"], 2);
    EXPECT_EQ(query_entry(report, "q-1")["sent"], true);
    EXPECT_EQ(query_entry(report, 2)["final"], true);
}

TEST_F(DevServerTest, RequestsWaitForAnAuthorizedLink) {
    start({"--source", "1:pw"});
    AgentSide refused = agent();
    ASSERT_EQ(refused.connect(), "");
    EXPECT_EQ(refused.authorize(R"([[1, "bad"]])", 1)[0], "[1, false]");
    // Not authorized: the request waits for a link that is.
    ASSERT_TRUE(server_->write_line(R"({"query_id": 1, "payload": {"method": "ping"}})"));
    refused.write_line("k");
    EXPECT_EQ(refused.read_line(), "k");

    AgentSide a = agent();
    ASSERT_EQ(a.connect_and_greet(), 0);
    EXPECT_EQ(a.read_line(), R"({"query_id": 1, "payload": {"method": "ping"}})");
    EXPECT_TRUE(refused.closed_by_server());
}

TEST_F(DevServerTest, DropCommandClosesTheLinkAndTheNextGreetingNamesTheHighestSequence) {
    for (int offset : {0, 2}) {
        SCOPED_TRACE(offset);
        start({"--greeting-offset", std::to_string(offset)});
        AgentSide a = agent();
        ASSERT_EQ(a.connect_and_greet(), 0);
        for (int seq : {1, 3, 2}) a.write_line(reply("q", seq, false));
        expect_output("< " + reply("q", 2, false));
        ASSERT_TRUE(server_->write_line("!drop"));
        EXPECT_TRUE(a.closed_by_server());
        expect_output("# disconnected");
        EXPECT_EQ(a.connect_and_greet(), 3 - offset);
        json report = finish_and_report();  // nothing was requested: ends at once
        EXPECT_EQ(report["totals"]["connections"], 2);
        EXPECT_EQ(report["totals"]["drops"], 1);
    }
}

TEST_F(DevServerTest, NewConnectionReplacesTheCurrentOne) {
    start();
    AgentSide first = agent();
    ASSERT_EQ(first.connect_and_greet(), 0);
    first.write_line(reply(1, 1, false));
    expect_output("< " + reply(1, 1, false));
    // A connection that completes TLS but sends no handshake line (a probe) leaves
    // the link alone.
    AgentSide probe = agent();
    ASSERT_EQ(probe.connect(), "");
    first.write_line(reply(1, 2, true));
    expect_output("< " + reply(1, 2, true));
    AgentSide second = agent();
    ASSERT_EQ(second.connect_and_greet(), 2);
    EXPECT_TRUE(first.closed_by_server());
    second.write_line("k");
    EXPECT_EQ(second.read_line(), "k");
}

// The agent loses sequence id 4 and 8, and after a reconnection resends 5,
// which the server already held: one duplicate, two gaps. The bookkeeping of a
// naive server (greeting with the highest id, one agent process, a request over
// at its final reply), so that the greeting says the server holds 5.
TEST_F(DevServerTest, ReportCountsDuplicatesOfHeldRepliesAndGaps) {
    start({"--greet-highest", "--single-process", "--final-ends-request"});
    ASSERT_TRUE(server_->write_line(R"({"query_id": "q-1", "payload": {"method": "log"}})"));
    ASSERT_TRUE(server_->write_line(R"({"query_id": 7, "payload": {"method": "status"}})"));
    AgentSide a = agent();
    ASSERT_EQ(a.connect_and_greet(), 0);
    ASSERT_TRUE(a.read_line());
    ASSERT_TRUE(a.read_line());
    a.write_line(reply("q-1", 1, false));
    a.write_line(reply(7, 2, false));
    a.write_line(reply("q-1", 3, false));
    a.write_line(reply("q-1", 5, false));
    a.write_line(reply(7, 6, true));
    expect_output("< " + reply(7, 6, true));
    ASSERT_TRUE(server_->write_line("!drop"));
    EXPECT_TRUE(a.closed_by_server());

    EXPECT_EQ(a.connect_and_greet(), 6);
    a.write_line(reply("q-1", 5, false));
    a.write_line(reply("q-1", 7, false));
    a.write_line(reply("q-1", 9, true));
    const std::size_t sent_bytes = a.bytes_written();

    json report = finish_and_report();
    const json& t = report["totals"];
    EXPECT_EQ(t["replies"], 8);
    EXPECT_EQ(t["duplicates"], 1);
    EXPECT_EQ(t["gaps"], 2);
    EXPECT_EQ(t["final_replies"], 2);
    EXPECT_EQ(t["connections"], 2);
    EXPECT_EQ(t["bytes"], sent_bytes);
    EXPECT_EQ(t["malformed"], 0);

    json q1 = query_entry(report, "q-1");
    EXPECT_EQ(q1["count"], 6);
    EXPECT_EQ(q1["min"], 1);
    EXPECT_EQ(q1["max"], 9);
    EXPECT_EQ(q1["duplicates"], 1);
    EXPECT_EQ(q1["gaps"], 2);
    EXPECT_EQ(q1["missing"], json::parse("[4, 8]"));
    EXPECT_EQ(q1["final"], true);
    json q7 = query_entry(report, 7);
    EXPECT_EQ(q7["count"], 2);
    EXPECT_EQ(q7["gaps"], 1);
    EXPECT_EQ(q7["duplicates"], 0);
    EXPECT_NE(server_->transcript().find("report query \"q-1\" sent=yes count=6 min=1 max=9 "
                                         "duplicates=1 gaps=2 final=yes"),
              std::string::npos)
        << server_->transcript();
}

// With an offset the greeting asks for replies the server has: resending them
// is expected, sending one the greeting said was held, or one twice on a
// link, is not. (One agent process assumed: by default a reply at or below the
// greeting starts a new process's numbering instead.)
TEST_F(DevServerTest, ResendsAboveTheGreetingAreNotDuplicates) {
    start({"--greeting-offset", "2", "--single-process"});
    AgentSide a = agent();
    ASSERT_EQ(a.connect_and_greet(), 0);
    for (int seq : {1, 2, 3}) a.write_line(reply("q", seq, false));
    expect_output("< " + reply("q", 3, false));
    ASSERT_TRUE(server_->write_line("!drop"));
    EXPECT_TRUE(a.closed_by_server());
    EXPECT_EQ(a.connect_and_greet(), 1);
    a.write_line(reply("q", 3, false));  // resent, newest first
    a.write_line(reply("q", 2, false));
    a.write_line(reply("q", 1, false));  // held: duplicate
    a.write_line(reply("q", 4, true));
    a.write_line(reply("q", 4, true));           // twice on one link: duplicate
    expect_output("# duplicate sequence id 4");  // all read before the script ends
    json report = finish_and_report();
    EXPECT_EQ(report["totals"]["duplicates"], 2);
    EXPECT_EQ(report["totals"]["resent"], 2);
    EXPECT_EQ(report["totals"]["gaps"], 0);
    EXPECT_EQ(report["totals"]["final_replies"], 1);
}

TEST_F(DevServerTest, DropAfterRepliesIsLimitedByMaxDrops) {
    start({"--drop-after", "2", "--max-drops", "1"});
    AgentSide a = agent();
    ASSERT_EQ(a.connect_and_greet(), 0);
    a.write_line(reply(1, 1, false));
    a.write_line(reply(1, 2, false));
    EXPECT_TRUE(a.closed_by_server());
    EXPECT_EQ(a.connect_and_greet(), 2);
    for (int seq : {3, 4, 5}) a.write_line(reply(1, seq, seq == 5));
    a.write_line("k");
    EXPECT_EQ(a.read_line(), "k");
    json report = finish_and_report();
    EXPECT_EQ(report["totals"]["drops"], 1);
    EXPECT_EQ(report["totals"]["replies"], 5);
}

TEST_F(DevServerTest, RandomDropsStayWithinTheirRange) {
    start({"--drop-random", "2:3", "--seed", "7"});
    AgentSide a = agent();
    int seq = 0;
    for (int link = 0; link < 3; ++link) {
        ASSERT_EQ(a.connect_and_greet(), seq);
        int on_link = 0;
        bool closed = false;
        while (!closed && on_link < 4) {
            a.write_line(reply(1, ++seq, false));
            ++on_link;
            a.write_line("k");  // answered while the link lives
            closed = a.read_line() != "k";
        }
        EXPECT_TRUE(closed);
        EXPECT_GE(on_link, 2);
        EXPECT_LE(on_link, 3);
    }
}

struct MalformedCase {
    const char* name;
    std::vector<std::string> options;
    bool replies_printed;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class DevServerMalformed : public DevServerTest,
                           public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(DevServerMalformed, BadLinesArePrintedAndCountedAndTheLinkGoesOn) {
    start(GetParam().options);
    AgentSide a = agent();
    ASSERT_EQ(a.connect_and_greet(), 0);
    const std::vector<std::string> bad = {"not json",
                                          R"({"query_id": 1})",
                                          "[1, 2]",
                                          R"({"query_id": 1, "sequence_id": "3"})",
                                          R"({"query_id": 1.5, "sequence_id": 3})",
                                          std::string(1, '\xff') + "\xfe{}"};
    for (const auto& line : bad) a.write_line(line);
    const std::string error_reply =
        R"({"query_id": "e", "sequence_id": 1, "final": true, "error": {"code": 1, "text": "invalid method x"}})";
    // Not in the agent's key order: the cheap scan must fall back.
    const std::string reordered = R"({"final": false, "sequence_id": 2, "query_id": "e"})";
    a.write_line(error_reply);
    a.write_line(reordered);
    a.write_line("k");
    EXPECT_EQ(a.read_line(), "k");
    for (const auto& line : bad) expect_output("< " + line);
    json report = finish_and_report();
    EXPECT_EQ(report["totals"]["malformed"], bad.size());
    EXPECT_EQ(report["totals"]["replies"], 2);
    EXPECT_EQ(report["totals"]["errors"], 1);
    EXPECT_EQ(report["totals"]["final_replies"], 1);
    EXPECT_EQ(query_entry(report, "e")["count"], 2);
    EXPECT_EQ(server_->transcript().find("< " + error_reply) != std::string::npos,
              GetParam().replies_printed);
}

INSTANTIATE_TEST_SUITE_P(Modes, DevServerMalformed,
                         ::testing::Values(MalformedCase{"Printing", {}, true},
                                           MalformedCase{"CountOnly", {"--count-only"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevServerTest, WaitHoldsTheScriptUntilTheFinalReply) {
    start();
    const auto [r1, r2] = script_wait_for_first("ping");
    AgentSide a = agent();
    ASSERT_EQ(a.connect_and_greet(), 0);
    EXPECT_EQ(a.read_line(), r1);
    a.write_line(reply("q-1", 1, false));
    a.write_line("k");
    EXPECT_EQ(a.read_line(), "k");  // not q-2: the script still waits
    a.write_line(reply("q-1", 2, true));
    EXPECT_EQ(a.read_line(), r2);
}

TEST_F(DevServerTest, EndsWithAReportOnQuitSignalOrFinalCount) {
    struct Ending {
        const char* name;
        std::vector<std::string> options;
        std::function<void(ChildProcess&)> end;
    };
    const std::vector<Ending> endings = {
        {"quit", {}, [](ChildProcess& p) { ASSERT_TRUE(p.write_line("!quit")); }},
        {"SIGTERM", {}, [](ChildProcess& p) { p.signal(SIGTERM); }},
        {"SIGINT", {}, [](ChildProcess& p) { p.signal(SIGINT); }},
        {"exit-after-final", {"--exit-after-final", "1", "--quiet"}, [](ChildProcess&) {}},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        start(ending.options);
        const bool quiet = !ending.options.empty();
        AgentSide a = agent();
        ASSERT_EQ(a.connect_and_greet(), 0);
        a.write_line("k");
        EXPECT_EQ(a.read_line(), "k");
        a.write_line(reply(1, 1, true));
        if (!quiet) expect_output("< " + reply(1, 1, true));
        ending.end(*server_);
        auto line = server_->read_until_prefix("report-json ", kWait);
        ASSERT_TRUE(line) << server_->transcript();
        EXPECT_EQ(json::parse(line->substr(12))["totals"]["final_replies"], 1);
        EXPECT_EQ(server_->wait(kWait), 0);
        if (quiet) {
            // Only the "listening" line and the report.
            const std::string all = server_->transcript();
            EXPECT_EQ(all.find("\n# "), std::string::npos) << all;
            EXPECT_EQ(all.find("\n< "), std::string::npos) << all;
        }
    }
}

TEST_F(DevServerTest, RequestsFileAndPortFile) {
    TempDir tmp;
    write_file(tmp / "script.txt",
               "{\"query_id\": 1, \"payload\": {\"method\": \"ping\"}}\n!waitall\n"
               "{\"query_id\": 2, \"payload\": {\"method\": \"ping\"}}\n");
    start({"--requests", (tmp / "script.txt").string(), "--port-file", (tmp / "port").string()});
    EXPECT_EQ(read_file(tmp / "port"), std::to_string(port_) + "\n");
    AgentSide a = agent();
    ASSERT_EQ(a.connect_and_greet(), 0);
    EXPECT_EQ(a.read_line(), R"({"query_id": 1, "payload": {"method": "ping"}})");
    a.write_line(reply(1, 1, true, R"(["pong"])"));
    EXPECT_EQ(a.read_line(), R"({"query_id": 2, "payload": {"method": "ping"}})");
    a.write_line(reply(2, 2, true, R"(["pong"])"));
    // End of the file and every request answered: report and exit.
    auto line = server_->read_until_prefix("report-json ", kWait);
    ASSERT_TRUE(line) << server_->transcript();
    EXPECT_EQ(server_->wait(kWait), 0);
}

// ---- the resume rules ------------------------------------------------------

struct SentReply {
    const char* qid;
    int seq;
    bool final = false;
    int error = -1;  // an error reply with this code
};

// One link of the scripted agent: the greeting it must get, then its replies.
struct ScriptedLink {
    std::int64_t greeting;
    std::vector<SentReply> replies;
    // The greeting's "highest_sequence": named only while the server holds ids above
    // the greeting (a hole), so that a new agent process numbers on above them.
    std::optional<std::int64_t> highest = std::nullopt;
};

struct ResumeCase {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> requests;  // query ids of ping requests, sent on the first link
    std::vector<ScriptedLink> links;
    std::int64_t next_greeting;  // the greeting of one more link after them
    json totals;                 // members of the report's totals that must match
    json queries;                // per query id: members that must match
    // Query ids of the requests the server sends again, in this order.
    std::vector<std::string> sent_again = {};
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class DevServerResume : public DevServerTest, public ::testing::WithParamInterface<ResumeCase> {};

// The agent's side of each case is what the real agent does: resend newest first
// down to one above the greeting, number new replies above everything it sent,
// and start again at 1 in a new process.
TEST_P(DevServerResume, GreetingsAndReportFollowTheRules) {
    const ResumeCase& c = GetParam();
    start(c.options);
    for (const std::string& qid : c.requests)
        ASSERT_TRUE(server_->write_line(R"({"query_id": ")" + qid +
                                        R"(", "payload": {"method": "ping"}})"));
    AgentSide a = agent();
    std::vector<std::string> sent_again;
    for (std::size_t i = 0; i < c.links.size(); ++i) {
        SCOPED_TRACE("link " + std::to_string(i + 1));
        ASSERT_EQ(a.connect_and_greet(), c.links[i].greeting) << server_->transcript();
        EXPECT_EQ(a.last_highest, c.links[i].highest);
        if (i == 0) {
            for (std::size_t r = 0; r < c.requests.size(); ++r) ASSERT_TRUE(a.read_line());
        }
        for (const SentReply& r : c.links[i].replies)
            a.write_line(r.error >= 0 ? error_reply(r.qid, r.seq, r.error)
                                      : reply(r.qid, r.seq, r.final));
        // The probe's answer comes after every reply before it has been handled; requests
        // sent again may come before it.
        a.write_line("k");
        for (;;) {
            auto line = a.read_line();
            ASSERT_TRUE(line) << server_->transcript();
            if (*line == "k") break;
            sent_again.push_back(json::parse(*line)["query_id"].get<std::string>());
        }
        ASSERT_TRUE(server_->write_line("!drop"));
        ASSERT_TRUE(a.closed_by_server());
    }
    EXPECT_EQ(a.connect_and_greet(), c.next_greeting) << server_->transcript();
    EXPECT_EQ(sent_again, c.sent_again);
    // Requests sent again stay unanswered here: report what is known now.
    ASSERT_TRUE(server_->write_line("!quit"));
    json report = finish_and_report();
    for (const auto& [key, value] : c.totals.items())
        EXPECT_EQ(report["totals"][key], value) << key << "\n" << report["totals"];
    for (const auto& [qid, expected] : c.queries.items()) {
        json entry = query_entry(report, qid);
        for (const auto& [key, value] : expected.items())
            EXPECT_EQ(entry[key], value) << qid << " " << key << "\n" << entry;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DevServerResume,
    ::testing::Values(
        // Link 1 ends with replies 7-10 lost in flight; link 2 drops after the
        // newest two of the resend. The server holds 1-6 and 9-10: it must ask
        // from 6 again, and then has everything.
        ResumeCase{"DropDuringResend",
                   {},
                   {"a"},
                   {{0, {{"a", 1}, {"a", 2}, {"a", 3}, {"a", 4}, {"a", 5}, {"a", 6}}},
                    {6, {{"a", 10, true}, {"a", 9}}},
                    {6, {{"a", 10, true}, {"a", 9}, {"a", 8}, {"a", 7}}, 10}},
                   10,
                   json::parse(R"({"gaps": 0, "duplicates": 0, "lost": 0, "resent": 2,
                                   "restarts": 0, "final_replies": 1})"),
                   json::parse(R"({"a": {"complete": true, "count": 12, "gaps": 0}})")},
        // The same links to a server that greets with the highest id received:
        // the agent resends nothing above 10, and 7 and 8 never come.
        ResumeCase{"DropDuringResendGreetingTheHighest",
                   {"--greet-highest", "--final-ends-request"},
                   {"a"},
                   {{0, {{"a", 1}, {"a", 2}, {"a", 3}, {"a", 4}, {"a", 5}, {"a", 6}}},
                    {6, {{"a", 10, true}, {"a", 9}}},
                    {10, {}}},
                   10,
                   json::parse(R"({"gaps": 2, "duplicates": 0})"),
                   json::parse(R"({"a": {"complete": true, "missing": [7, 8]}})")},
        // The agent numbers on above the greeting after a restart: the new process's
        // replies follow the old ones in one numbering, and nothing needs guessing.
        ResumeCase{"AgentRestartNumbersOn",
                   {},
                   {"a", "b"},
                   {{0, {{"a", 1}, {"a", 2}, {"a", 3, true}}},
                    {3, {{"b", 4}, {"b", 5}, {"b", 6}, {"b", 7, true}}}},
                   7,
                   json::parse(R"({"gaps": 0, "duplicates": 0, "lost": 0, "restarts": 0,
                                   "final_replies": 2})"),
                   json::parse(R"({"a": {"complete": true, "process": 1},
                                   "b": {"complete": true, "count": 4, "process": 1}})")},
        // An agent that numbers from 1 in every process (an older one), to a server that
        // guesses restarts: its replies are new, "x" (sent to the old process, never
        // answered) is no longer waited for, and the next greeting names the new numbering.
        ResumeCase{"AgentRestartDetected",
                   {"--detect-restarts"},
                   {"a", "x", "b"},
                   {{0, {{"a", 1}, {"a", 2}, {"a", 3, true}}},
                    {3, {{"b", 1}, {"b", 2}, {"b", 3}, {"b", 4, true}}}},
                   4,
                   json::parse(R"({"gaps": 0, "duplicates": 0, "lost": 0, "restarts": 1,
                                   "orphaned": 1, "final_replies": 2})"),
                   json::parse(R"({"a": {"complete": true, "process": 1},
                                   "b": {"complete": true, "count": 4, "process": 2},
                                   "x": {"complete": false, "orphaned": true}})")},
        // The same to a server that assumes one numbering (the default): the new
        // process's first three replies are taken for copies of the old ones.
        ResumeCase{"AgentRestartSingleProcess",
                   {"--single-process"},
                   {"a", "b"},
                   {{0, {{"a", 1}, {"a", 2}, {"a", 3, true}}},
                    {3, {{"b", 1}, {"b", 2}, {"b", 3}, {"b", 4, true}}}},
                   4,
                   json::parse(R"({"duplicates": 3, "restarts": 0, "final_replies": 2})"),
                   json::parse(R"({"b": {"duplicates": 3}})")},
        // The agent no longer had 4-9 (more missing than it keeps): it resends
        // nothing and goes on with 10. Rising ids end the resend; 4-9 are given up
        // and the next greeting moves past them.
        ResumeCase{"AgentCouldNotResend",
                   {},
                   {"a"},
                   {{0, {{"a", 1}, {"a", 2}, {"a", 3}}}, {3, {{"a", 10}, {"a", 11, true}}}},
                   11,
                   json::parse(R"({"gaps": 6, "lost": 6, "restarts": 0, "ended_with_loss": 1})"),
                   // Its final reply lies above ids given up: some of its replies may be
                   // among them, so it is not reported as whole.
                   json::parse(R"({"a": {"complete": true, "ended_with_loss": true,
                                         "missing": [4, 5, 6, 7, 8, 9]}})")},
        // The same with --resend-abandoned: the request goes out again as a~2.
        ResumeCase{"EndedWithLossIsSentAgain",
                   {"--resend-abandoned"},
                   {"a"},
                   {{0, {{"a", 1}, {"a", 2}, {"a", 3}}}, {3, {{"a", 10}, {"a", 11, true}}}},
                   11,
                   json::parse(R"({"ended_with_loss": 1, "retried": 1})"),
                   json::parse(R"({"a": {"ended_with_loss": true, "retried_as": "a~2"},
                                   "a~2": {"retry_of": "a", "sent": true}})"),
                   {"a~2"}},
        // The agent gave the request up at a link drop: its one final reply is
        // REQUEST_ABANDONED, after the rows it had queued. Reported, and not sent again
        // unless asked for.
        ResumeCase{"Abandoned",
                   {},
                   {"a"},
                   {{0, {{"a", 1}, {"a", 2}}}, {2, {{"a", 3, true, 2}}}},
                   3,
                   json::parse(R"({"abandoned": 1, "ended_with_loss": 0, "retried": 0,
                                   "errors": 1})"),
                   json::parse(R"({"a": {"complete": true, "abandoned": true,
                                         "retried_as": null}})")},
        ResumeCase{"AbandonedIsSentAgain",
                   {"--resend-abandoned"},
                   {"a"},
                   {{0, {{"a", 1}, {"a", 2}}}, {2, {{"a", 3, true, 2}}}},
                   3,
                   json::parse(R"({"abandoned": 1, "retried": 1})"),
                   json::parse(R"({"a": {"abandoned": true, "retried_as": "a~2"},
                                   "a~2": {"retry_of": "a", "sent": true}})"),
                   {"a~2"}},
        // Another error reply is a failure of the request, not an abandoned one.
        ResumeCase{"OtherErrorIsNotAbandoned",
                   {"--resend-abandoned"},
                   {"a"},
                   {{0, {{"a", 1, true, 50}}}},
                   1,
                   json::parse(R"({"abandoned": 0, "retried": 0, "errors": 1})"),
                   json::parse(R"({"a": {"complete": true, "abandoned": false}})")},
        // A fresh server whose first link dropped before it read a reply greets 0 again,
        // which asks for nothing: the agent's replies of that link would never come. The
        // server sends every request without a final reply again, under a new id.
        ResumeCase{"GreetingZeroSendsOpenRequestsAgain",
                   {},
                   {"a", "b"},
                   {{0, {}}, {0, {{"a~2", 7, true}, {"b~2", 8, true}}}},
                   8,
                   json::parse(R"({"retried": 2, "gaps": 0, "lost": 0})"),
                   json::parse(R"({"a": {"retried_as": "a~2"}, "a~2": {"complete": true},
                                   "b~2": {"complete": true}})"),
                   {"a~2", "b~2"}},
        // An agent that was running before the server started: greeted with 0, its
        // numbering starts where the server first hears of it; nothing is lost.
        ResumeCase{"ServerStartsAfterTheAgent",
                   {},
                   {"a"},
                   {{0, {{"a", 41}, {"a", 42, true}}}},
                   42,
                   json::parse(R"({"gaps": 0, "lost": 0, "restarts": 0})"),
                   json::parse(R"({"a": {"complete": true}})")}),
    [](const auto& info) { return std::string(info.param.name); });

// A resend brings the final reply first: the script's wait ends only once the
// replies below it have arrived as well, unless the request is taken to end at
// its final reply.
TEST_F(DevServerTest, WaitEndsOnlyOnceEveryReplyBelowTheFinalOneHasArrived) {
    for (bool final_ends : {false, true}) {
        SCOPED_TRACE(final_ends ? "--final-ends-request" : "default");
        // The script waits, so the link is dropped by count rather than by "!drop".
        std::vector<std::string> options = {"--drop-after", "1", "--max-drops", "1"};
        if (final_ends) options.push_back("--final-ends-request");
        start(options);
        const auto [r1, r2] = script_wait_for_first("random");
        AgentSide a = agent();
        ASSERT_EQ(a.connect_and_greet(), 0);
        EXPECT_EQ(a.read_line(), r1);
        a.write_line(reply("q-1", 1, false));
        ASSERT_TRUE(a.closed_by_server());

        // 2-4 were lost with the link: resent newest first.
        ASSERT_EQ(a.connect_and_greet(), 1);
        a.write_line(reply("q-1", 4, true));
        if (final_ends) {
            EXPECT_EQ(a.read_line(), r2);
        } else {
            a.write_line("k");
            EXPECT_EQ(a.read_line(), "k");  // not q-2: 2 and 3 are still missing
            a.write_line(reply("q-1", 3, false));
            a.write_line("k");
            EXPECT_EQ(a.read_line(), "k");
            a.write_line(reply("q-1", 2, false));
            EXPECT_EQ(a.read_line(), r2);
            expect_output("# complete \"q-1\"");
        }
    }
}

// The agent answers an UPDATE with one reply that is not marked final: that reply
// completes the request. A statement with a leading blank is no UPDATE to the agent.
TEST_F(DevServerTest, UpdateIsCompleteAtItsOnlyReply) {
    start();
    const std::string update =
        R"({"query_id": "u", "agent_id": 1, "payload": {"method": "query", "sql": "update t set n = 1"}})";
    const std::string blank =
        R"({"query_id": "b", "agent_id": 1, "payload": {"method": "query", "sql": " UPDATE t set n = 1"}})";
    const std::string ping = R"({"query_id": "p", "payload": {"method": "ping"}})";
    for (const std::string& line :
         {update, std::string("!wait u"), blank, std::string("!wait b"), ping})
        ASSERT_TRUE(server_->write_line(line));
    AgentSide a = agent();
    ASSERT_EQ(a.connect_and_greet(), 0);
    EXPECT_EQ(a.read_line(), update);
    a.write_line(reply("u", 1, false, R"({"fields": ["success"], "data": [[true]]})"));
    EXPECT_EQ(a.read_line(), blank);
    a.write_line(reply("b", 2, false, R"({"fields": ["n"], "data": [[1]]})"));
    a.write_line("k");
    EXPECT_EQ(a.read_line(), "k");  // not the ping: "b" waits for a final reply
    a.write_line(reply("b", 3, true));
    EXPECT_EQ(a.read_line(), ping);
    a.write_line(reply("p", 4, true, R"(["pong"])"));
    json report = finish_and_report();
    EXPECT_EQ(query_entry(report, "u")["complete"], true);
    EXPECT_EQ(query_entry(report, "b")["complete"], true);
}

struct TlsCase {
    const char* name;
    std::filesystem::path TestCerts::*cert;
    std::filesystem::path TestCerts::*key;
    bool verifies;
};

void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class DevServerTls : public DevServerTest, public ::testing::WithParamInterface<TlsCase> {};

// Also checks the generated test PKI: only the certificate of the trusted CA
// for 127.0.0.1 passes the client's checks.
TEST_P(DevServerTls, ClientVerificationOfTheServerCertificate) {
    const TlsCase& c = GetParam();
    start({}, (*certs_).*c.cert, (*certs_).*c.key);
    AgentSide a = agent();
    std::string error = a.connect();
    if (c.verifies) {
        EXPECT_EQ(error, "");
        EXPECT_TRUE(server_->read_until_prefix("# connected 127.0.0.1:", kWait))
            << server_->transcript();
    } else {
        EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
        // The server survives the failed handshake.
        AgentSide b = agent();
        EXPECT_NE(b.connect(), "");
        EXPECT_TRUE(server_->running());
    }
}

INSTANTIATE_TEST_SUITE_P(Certs, DevServerTls,
                         ::testing::Values(TlsCase{"Trusted", &TestCerts::server_cert,
                                                   &TestCerts::server_key, true},
                                           TlsCase{"UntrustedCa", &TestCerts::untrusted_server_cert,
                                                   &TestCerts::untrusted_server_key, false},
                                           TlsCase{"WrongHost", &TestCerts::wrong_host_cert,
                                                   &TestCerts::wrong_host_key, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DevServerOptions, UsageErrorsExitWithStatusTwoAndHelpDocumentsEveryOption) {
    {
        ChildProcess help(COURIER_BIN_DIR "/courier-devserver", {"--help"});
        EXPECT_EQ(help.wait(kWait), 0);
        std::string text;
        while (auto line = help.read_line(kWait)) text += *line + "\n";
        for (const char* option : {"--cert",
                                   "--key",
                                   "--listen",
                                   "--port-file",
                                   "--source",
                                   "--refuse",
                                   "--first-greeting",
                                   "--greeting-offset",
                                   "--greet-contiguous",
                                   "--greet-highest",
                                   "--single-process",
                                   "--detect-restarts",
                                   "--resend-abandoned",
                                   "--unanswered-after",
                                   "--final-ends-request",
                                   "--ignore-replies",
                                   "--drop-in-resend",
                                   "--no-probe-answer",
                                   "--requests",
                                   "--keep-running",
                                   "--drop-after",
                                   "--drop-random",
                                   "--seed",
                                   "--max-drops",
                                   "--quiet",
                                   "--count-only",
                                   "--exit-after-final",
                                   "!drop",
                                   "!sleep",
                                   "!wait",
                                   "!waitall",
                                   "!waitcomplete",
                                   "!quit"})
            EXPECT_NE(text.find(option), std::string::npos) << option;
    }
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--cert", "c"},
          {"--cert", "c", "--key", "k", "--bogus"},
          {"--cert", "c", "--key", "k", "--drop-random", "5:2"},
          {"--cert", "c", "--key", "k", "--greet-highest", "--greet-contiguous"},
          {"--cert", "c", "--key", "k", "--ignore-replies", "3:0"},
          {"--cert", "c", "--key", "k", "--drop-in-resend", "0"},
          {"--cert", "c", "--key", "k", "--listen", "nowhere"}}) {
        ChildProcess bad(COURIER_BIN_DIR "/courier-devserver", args);
        EXPECT_EQ(bad.wait(kWait), 2) << args.back();
    }
    ChildProcess missing(COURIER_BIN_DIR "/courier-devserver",
                         {"--cert", "/nonexistent.pem", "--key", "/nonexistent.key"});
    EXPECT_EQ(missing.wait(kWait), 1);
}

}  // namespace
}  // namespace courier::test
