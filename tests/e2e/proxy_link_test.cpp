// The agent, its update check and courierctl diagnose through a real HTTP proxy
// (Debian's squid on loopback): open and with Basic authentication, and each way in
// which the proxy opens no tunnel.
//
// The devserver and the version host listen on 127.0.0.1 under names that only squid
// resolves (from its own hosts file), since loopback destinations never go through
// a proxy. Their certificates are issued for those names.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <chrono>
#include <map>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "db_fixtures.h"
#include "https_test_server.h"
#include "sample_install.h"
#include "squid_proxy.h"
#include "test_certs.h"
#include "test_util.h"

namespace courier::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Each wait gets its own 20 s; the limit is not shared across a test, so a test with many steps
// can run far longer than this before it fails.
constexpr auto kWait = 20s;
const std::string SERVER_NAME = "courier-server.test";
const std::string VERSION_NAME = "courier-version.test";
const std::string PROXY_USER = "svc-courier";
const std::string PROXY_PASSWORD = "pr0xy-Pass-4711";


// Builds one request line by plain concatenation, without escaping, so the arguments must already
// be valid inside JSON strings. `extra` goes inside the payload after the method and has to begin
// with a comma. For example, qid q1, method query, an extra of `, "sql": "SELECT 1"` and agent 1
// give {"query_id": "q1", "agent_id": 1, "payload": {"method": "query", "sql": "SELECT 1"}}.
std::string request(const std::string& qid, const std::string& method,
                    const std::string& extra = "", std::optional<int> agent_id = std::nullopt) {
    std::string line = "{\"query_id\": \"" + qid + "\"";
    if (agent_id) line += ", \"agent_id\": " + std::to_string(*agent_id);
    line += ", \"payload\": {\"method\": \"" + method + "\"" + extra + "}}";
    return line;
}

// The helpers depend on an order: start_devserver first, because it learns the server port, then
// start_squid, which has to be told that port, then config, which writes both into config.ini, and
// start_agent or courierctl last. A test that runs several passes drops the proxy and removes the
// agent log between them.
class ProxyLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!SquidProxy::installed()) {
            // FAIL ends SetUp at once, and gtest then does not run the test body, so a machine
            // without the tools shows a failure and not a skipped test.
            FAIL() << "squid, basic_ncsa_auth or htpasswd missing (scripts/install-deps.sh)";
        }
        const auto& ca = install_.certs();
        const auto names = install_.root() / "names";
        std::filesystem::create_directories(names);
        // The file stem is what start_devserver takes as cert_name: "server" is signed by the CA
        // of the installation, "inspected" below carries the same DNS name but is signed by the
        // untrusted one.
        issue_server_cert(ca.ca_cert, ca.ca_key, {"DNS:" + SERVER_NAME}, names / "server.pem",
                          names / "server.key");
        issue_server_cert(ca.ca_cert, ca.ca_key, {"DNS:" + VERSION_NAME}, names / "version.pem",
                          names / "version.key");
        // The stand-in of a TLS-inspecting proxy: the right name, another CA.
        issue_server_cert(ca.untrusted_ca_cert, ca.untrusted_ca_key, {"DNS:" + SERVER_NAME},
                          names / "inspected.pem", names / "inspected.key");
        // One version host serves all passes of a test, so its request count keeps growing; a pass
        // has to compare with the count taken before its agent started.
        version_ = std::make_unique<HttpsTestServer>(names / "version.pem", names / "version.key");
        version_->set_reply("/api/agent/version",
                            {200, R"({"agent": {"version": "1.0.0", "restart_code": 1},)"
                                  R"( "monitor": {"version": "1.2.0", "restart_code": 1}})"});
    }

    // Replaces a devserver left from an earlier pass and stores the port of the new one in
    // server_port_. The function must return void, because ASSERT_TRUE leaves it with a plain
    // return.
    void start_devserver(const std::string& cert_name, std::vector<std::string> extra = {}) {
        const auto names = install_.root() / "names";
        // Port 0 lets the system choose a free port, which is why the port has to be read back
        // from the "listening" line below.
        std::vector<std::string> args = {"--cert",   (names / (cert_name + ".pem")).string(),
                                         "--key",    (names / (cert_name + ".key")).string(),
                                         "--listen", "127.0.0.1:0",
                                         "--keep-running"};
        args.insert(args.end(), extra.begin(), extra.end());
        devserver_.emplace(COURIER_BIN_DIR "/courier-devserver", args);
        auto line = devserver_->read_until_prefix("listening ", kWait);
        ASSERT_TRUE(line) << devserver_->stderr_text();
        // The port is the text after the last space, so a line that ends in " 40123" gives 40123.
        server_port_ = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(' ') + 1)));
    }

    // Only CONNECT targets on `ports` are meant to get a tunnel; leaving the server's port out is
    // how a test provokes a refusal. The returned reference is valid until the next start_squid or
    // squid_.reset().
    SquidProxy& start_squid(bool with_login, std::vector<std::uint16_t> ports) {
        SquidProxy::Options o;
        o.allowed_ports = std::move(ports);
        if (with_login) o.login = std::make_pair(PROXY_USER, PROXY_PASSWORD);
        o.loopback_names = {SERVER_NAME, VERSION_NAME};
        // The counter gives each proxy a directory of its own (squid1, squid2 and so on), so a
        // later pass does not start among the files of an earlier one.
        squid_.emplace(install_.root() / ("squid" + std::to_string(++squids_)), o);
        return *squid_;
    }

    // `proxy_lines` go to the [server] section.
    std::string config(const std::string& proxy_lines, const std::string& sources = "") {
        // Reads server_port_ and the port of version_, so the devserver must be up before this is
        // called. `proxy_lines` and `sources` must end with a newline when not empty, or the next
        // section header would be glued to the last value. Empty `sources` still gives one data
        // source, db1. The retry_timeout of 1 keeps the tests that wait for a second attempt
        // short.
        return "[DEFAULT]\ndebug = true\nretry_timeout = 1\nupdate_wait = false\n"
               "status_port = " + std::to_string(status_port_) +
               "\nstatus_key = proxy-status-key-1234\nversion_url = https://" + VERSION_NAME +
               ":" + std::to_string(version_->port()) + "/api/agent/version\n[server]\nhost = " +
               SERVER_NAME + "\nport = " + std::to_string(server_port_) + "\n" + proxy_lines +
               (sources.empty() ? "[db1]\nid = 1\npassword = source-secret-1\n" : sources);
    }

    // The user name is the same in each use; only the password varies, which lets a test send a
    // wrong one for a user the proxy knows.
    std::string login_lines(const std::string& password = PROXY_PASSWORD) {
        return "proxy_user = " + PROXY_USER + "\nproxy_password = " + password + "\n";
    }

    // Starts the agent with the environment of the installation plus `env`. The caller owns the
    // process and ends it before the next one starts, since the agents of a test share the install
    // directory, the log file and the status port.
    std::unique_ptr<ChildProcess> start_agent(
        std::vector<std::pair<std::string, std::string>> env = {}) {
        ChildProcess::Options o;
        o.set_env = install_.env();
        if (const char* sysini = std::getenv("COURIER_ODBC_SQLITE"))
            o.set_env.emplace_back("ODBCSYSINI", sysini);
        // Added last, after the variables of the installation.
        o.set_env.insert(o.set_env.end(), env.begin(), env.end());
        // Proxy variables of the machine that runs the tests would otherwise reach the agent and
        // change its route.
        o.unset_env = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"};
        for (const auto& [name, value] : env) {
            // A variable the test sets itself must not be unset as well. With https_proxy in
            // `env`, the list keeps HTTPS_PROXY, http_proxy and HTTP_PROXY.
            std::erase(o.unset_env, name);
        }
        return std::make_unique<ChildProcess>(install_.agent_exe().string(),
                                              std::vector<std::string>{}, o);
    }

    // Looks for a line the devserver sent whose query_id is the number 0. The requests of these
    // tests carry string ids, as in {"query_id": "p1", so they cannot match.
    bool authorized(std::chrono::milliseconds wait = kWait) {
        return devserver_
            ->read_until([](std::string_view l) { return l.starts_with("> {\"query_id\": 0"); },
                         wait)
            .has_value();
    }

    // Returns the last reply to one query: the partial replies of a streamed result have no true
    // "final" and are passed over. Gives nullopt when none arrives within kWait.
    std::optional<json> reply(const std::string& qid) {
        auto line = devserver_->read_until(
            [&](std::string_view l) {
                if (!l.starts_with("< ")) return false;
                // With exceptions off, text that is not JSON becomes a discarded value, for which
                // is_object() is false, so such a line is skipped and does not end the test.
                // substr(2) cuts off the "< " mark.
                auto j = json::parse(l.substr(2), nullptr, false);
                return j.is_object() && j.contains("sequence_id") && j.value("query_id", "") == qid &&
                       j.value("final", false);
            },
            kWait);
        if (!line) return std::nullopt;
        return json::parse(line->substr(2));
    }

    // An absent file counts as an empty log, because polling can begin before the agent has
    // created it and the tests delete it between passes.
    std::string agent_log() {
        return std::filesystem::exists(install_.log_path("agent")) ? install_.read_log("agent")
                                                                    : std::string();
    }

    // Counts occurrences, not lines: a line that holds the text twice adds two.
    int log_count(const std::string& text) {
        const std::string log = agent_log();
        int n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    // Reads the whole log again every 50 ms. `times` is a total since the file began, not a number
    // of new entries, so text logged before the call counts too. That is why the log has to be
    // removed before the next pass.
    bool wait_for_log(const std::string& text, int times = 1, std::chrono::milliseconds wait = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log_count(text) >= times) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    struct Ctl {
        // Stays -1 in meaning for a run that gave no exit status within the time limit, so it
        // never looks like success.
        int status = -1;
        std::string out;
        std::string err;
    };
    // Runs courierctl to its end, for at most 90 s, and returns its exit status with both outputs.
    // The https proxy variables are unset, so config.ini alone decides which proxy it uses.
    Ctl courierctl(std::vector<std::string> args) {
        ChildProcess::Options o;
        o.set_env = install_.env();
        if (const char* sysini = std::getenv("COURIER_ODBC_SQLITE"))
            o.set_env.emplace_back("ODBCSYSINI", sysini);
        o.unset_env = {"https_proxy", "HTTPS_PROXY"};
        // This value stands in for an inherited LSAN_OPTIONS, so leak_options has to carry over
        // the shared suppressions itself.
        o.set_env.emplace_back("LSAN_OPTIONS", leak_options());
        ChildProcess ctl(COURIER_BIN_DIR "/courierctl", args, o);
        Ctl out;
        out.status = ctl.wait(90s).value_or(-1);
        out.out = ctl.transcript();
        out.err = ctl.stderr_text();
        return out;
    }

    // courierctl leaves its checks' threads detached, so a thread may still be ending
    // with the process; what OpenSSL keeps per thread then shows as leaked under the
    // leak checker. Those reports are left out for courierctl, on top of the shared
    // suppressions.
    std::string leak_options() {
        const auto file = install_.root() / "lsan-courierctl.supp";
        std::string text = "leak:libcrypto.so\nleak:libssl.so\n";
        if (const char* base = std::getenv("LSAN_OPTIONS")) {
            const std::string inherited(base);
            const auto at = inherited.find("suppressions=");
            if (at != std::string::npos) {
                const auto end = inherited.find(':', at);
                const auto path = inherited.substr(
                    at + 13, end == std::string::npos ? std::string::npos : end - at - 13);
                if (std::filesystem::exists(path)) text += read_file(path);
            }
        }
        // The file is written afresh on each call, so repeated runs do not pile up entries.
        write_file(file, text);
        return "print_suppressions=0:suppressions=" + file.string();
    }

    // The check of that id in a diagnose report.
    json diagnose_check(const std::string& id) {
        // Runs a complete diagnose for each call and looks at its report, not at its exit status.
        // The raw output is also collected in diagnose_text_, which the tests search for the
        // password at their end.
        const auto r = courierctl({"diagnose", "--json", "--install", install_.install_dir().string()});
        diagnose_text_ += r.out;
        const auto report = json::parse(r.out, nullptr, false);
        // Neither this object nor the "missing" one below has an "outcome", so the caller's
        // comparison fails and its message shows the raw output or the id that was not found.
        if (report.is_discarded()) return {{"unparsed", r.out}};
        for (const auto& c : report["checks"]) {
            if (c["id"] == id) return c;
        }
        return {{"missing", id}};
    }

    // Declared first and therefore destroyed last: the directory outlives the servers and the
    // proxy below, whose certificates and files lie in it.
    SampleInstall install_;
    std::unique_ptr<HttpsTestServer> version_;
    std::optional<ChildProcess> devserver_;
    std::optional<SquidProxy> squid_;
    int squids_ = 0;
    // Zero until start_devserver has run; each new devserver overwrites it.
    std::uint16_t server_port_ = 0;
    std::uint16_t status_port_ = free_port();
    std::string diagnose_text_;
};

// Through squid from the agent's own setting (open, then with a login) and from the
// environment variable: the link, a ping, a query streamed in several replies across
// a dropped link, and the update check's version document.
TEST_F(ProxyLinkTest, LinkQueryResumeAndUpdateCheckGoThroughTheProxy) {
    // Without the SQLite driver the test still covers the link and its resumption, with pings in
    // place of the query.
    const bool have_db = std::getenv("COURIER_ODBC_SQLITE") != nullptr;
    std::optional<TestDatabase> db;
    std::string sources;
    if (have_db) {
        db.emplace(DbFlavour::Sqlite);
        db->make_numbers("numbers", 450);
        sources = "[db1]\nid = 1\npassword = source-secret-1\n";
        if (db->config().host) sources += "db_host = " + *db->config().host + "\n";
        if (db->config().database) sources += "db_database = " + *db->config().database + "\n";
    }
    enum class From { config_open, config_login, environment };
    for (const From from : {From::config_open, From::config_login, From::environment}) {
        // True for the environment pass too: there the proxy also demands a login, which comes
        // from the URL.
        const bool login = from != From::config_open;
        SCOPED_TRACE(from == From::config_open    ? "config.ini, open proxy"
                     : from == From::config_login ? "config.ini, Basic login"
                                                  : "https_proxy with a login");
        // The server drops the link once, after the third reply it receives.
        start_devserver("server", {"--drop-after", "3", "--max-drops", "1"});
        auto& squid = start_squid(login, {server_port_, version_->port()});
        std::vector<std::pair<std::string, std::string>> env;
        if (from == From::environment) {
            // No proxy setting in config.ini, so the link can only reach the proxy through the
            // variable.
            install_.write_config(config("", sources));
            env.emplace_back("https_proxy", "http://" + PROXY_USER + ":" + PROXY_PASSWORD +
                                                "@127.0.0.1:" + std::to_string(squid.port()));
        } else {
            install_.write_config(
                config("proxy = " + squid.url() + "\n" + (login ? login_lines() : ""), sources));
        }
        // Taken before the agent starts, so that a fetch made by an earlier pass is not mistaken
        // for one of this pass.
        const int versions_before = version_->count("/api/agent/version");
        auto agent = start_agent(env);
        ASSERT_TRUE(authorized()) << devserver_->transcript() << agent_log();

        devserver_->write_line(request("p1", "ping"));
        auto pong = reply("p1");
        ASSERT_TRUE(pong) << devserver_->transcript();
        EXPECT_EQ((*pong)["payload"], json::parse("[\"pong\"]"));

        if (have_db) {
            // 450 rows come in several replies; the drop falls among them.
            devserver_->write_line(
                request("q1", "query", ", \"sql\": \"SELECT n FROM numbers ORDER BY n\"", 1));
            // Returns only when the final part has arrived, so the query must have survived the
            // dropped link.
            auto done = reply("q1");
            ASSERT_TRUE(done) << devserver_->transcript();
            EXPECT_FALSE(done->contains("error")) << *done;
        } else {
            // With p1 already answered, p2 to p4 bring the replies to at least four, which takes
            // the link past the drop after the third.
            for (int i = 2; i <= 4; ++i) {
                const std::string qid = "p" + std::to_string(i);
                devserver_->write_line(request(qid, "ping"));
                ASSERT_TRUE(reply(qid)) << devserver_->transcript();
            }
        }
        // The drop made a second link, through the proxy again.
        const std::string connected = "Connected to " + SERVER_NAME + ":" +
                                      std::to_string(server_port_) + " via " + squid.url();
        // Two entries mean the first link and the one after the drop. The devserver drops once at
        // most, so the second link stays up for the requests that follow.
        ASSERT_TRUE(wait_for_log(connected, 2)) << agent_log();
        EXPECT_TRUE(wait_for_log("Going to resend")) << agent_log();
        devserver_->write_line(request("p9", "ping"));
        EXPECT_TRUE(reply("p9")) << devserver_->transcript();

        // The update check 2 s after the start read the version document through it.
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (version_->count("/api/agent/version") == versions_before &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_GT(version_->count("/api/agent/version"), versions_before);
        EXPECT_TRUE(wait_for_log("version response string")) << agent_log();

        // The status report names no proxy password.
        devserver_->write_line(request("s1", "status"));
        auto status = reply("s1");
        ASSERT_TRUE(status);
        // The whole reply is searched as text, so a password in whatever field would be found.
        EXPECT_EQ(status->dump().find(PROXY_PASSWORD), std::string::npos);

        agent->signal(SIGINT);
        // An exit status of 0 shows an orderly stop on SIGINT; the log is read again only
        // afterwards, when the agent writes no more.
        EXPECT_EQ(agent->wait(10s), std::optional<int>(0)) << agent->stderr_text();
        const std::string log = agent_log();
        // In the environment pass the agent was given a URL with user and password, yet the line
        // must show the plain URL.
        EXPECT_NE(log.find("outbound connections go through the proxy " + squid.url()),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find(PROXY_PASSWORD), std::string::npos);
        const std::string tunnel = "TCP_TUNNEL/200";
        // squid logs a tunnel when it closes.
        const std::string target = "CONNECT " + SERVER_NAME + ":" + std::to_string(server_port_);
        // Waits up to 100 times 50 ms, about 5 s, for both tunnels to the server to be logged.
        for (int i = 0; i < 100 && squid.access_lines(target).size() < 2; ++i) {
            std::this_thread::sleep_for(50ms);
        }
        const auto links = squid.access_lines(target);
        ASSERT_GE(links.size(), 2u) << squid.access_log();
        for (const auto& line : links) {
            EXPECT_NE(line.find(tunnel), std::string::npos) << line;
            if (login) {
                // The spaces on both sides make the name match as a field of its own and not as
                // part of a longer word.
                EXPECT_NE(line.find(" " + PROXY_USER + " "), std::string::npos) << line;
            }
        }
        // Exactly one tunnel: a second fetch of the version document in the same run would fail
        // here.
        EXPECT_EQ(squid.access_lines("CONNECT " + VERSION_NAME).size(), 1u) << squid.access_log();

        // The next pass counts "Connected to" lines from the start of the file, so the old log
        // must go.
        std::filesystem::remove(install_.log_path("agent"));
        squid_.reset();
        devserver_.reset();
    }
}

// Each way in which the proxy opens no tunnel: one named line per attempt at the level
// of "unable to connect", retried after retry_timeout, no link; diagnose names it too.
TEST_F(ProxyLinkTest, RefusedTunnelsAreNamedInTheLogAndByDiagnose) {
    // One devserver serves all cases, so the server port stays the same while the proxy changes.
    start_devserver("server");
    // `login` says whether the proxy demands one, while `password` is what the agent is given; an
    // empty password writes no login lines at all. The two flags choose whether the server's port
    // is on the proxy's list and whether a proxy runs at all.
    struct Case {
        std::string name;
        bool login;
        bool server_port_allowed;
        bool squid_listens;
        std::string password;
        std::string line;      // after "through proxy URL, Error: "
        std::string diagnose;  // part of the proxy check's problem
    };
    const std::vector<Case> cases = {
        {"wrong password", true, true, true, "not-the-password",
         "the proxy refused the user name and password of " + PROXY_USER +
             " (status 407 Proxy Authentication Required, offers Basic)",
         "407"},
        {"no login set", true, true, true, "",
         "the proxy asks for authentication and no proxy user is set (status 407",
         "no proxy user is set"},
        {"destination refused", false, false, true, "",
         "the proxy refused the tunnel (status 403 Forbidden)", "403 Forbidden"},
        {"nothing listening", false, true, false, "", "cannot reach the proxy: Connection refused",
         "cannot reach the proxy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A free port with nothing started on it serves the "nothing listening" case; the other
        // cases overwrite the URL.
        std::string proxy_url = "http://127.0.0.1:" + std::to_string(free_port());
        if (c.squid_listens) {
            // The version host is allowed in each case with a proxy, so "destination refused"
            // blocks the link to the server alone.
            std::vector<std::uint16_t> ports = {version_->port()};
            if (c.server_port_allowed) ports.push_back(server_port_);
            proxy_url = start_squid(c.login, ports).url();
        }
        std::string lines = "proxy = " + proxy_url + "\n";
        if (!c.password.empty()) lines += login_lines(c.password);
        install_.write_config(config(lines));
        auto agent = start_agent();
        const std::string expected = "unable to connect to " + SERVER_NAME + ":" +
                                     std::to_string(server_port_) + " through proxy " +
                                     proxy_url + ", Error: " + c.line;
        // Twice: the attempt is retried after retry_timeout (1 s).
        EXPECT_TRUE(wait_for_log(expected, 2)) << agent_log();
        EXPECT_NE(agent_log().find(" INFO "), std::string::npos);
        // A short wait is enough, because two failed attempts are already in the log; the full
        // kWait would be spent in each case for something that must not happen.
        EXPECT_FALSE(authorized(200ms)) << devserver_->transcript();
        // The update check, 2 s after the start, meets the same refusal on its way to the
        // version host, except where only the server's port is refused.
        if (c.server_port_allowed || !c.squid_listens) {
            const std::string update_line =
                "unable to connect to https://" + VERSION_NAME + ":" +
                std::to_string(version_->port()) + "/api/agent/version through proxy " +
                proxy_url + ", Error: " + c.line;
            EXPECT_TRUE(wait_for_log(update_line)) << agent_log();
        }
        EXPECT_EQ(log_count("Connected to"), 0) << agent_log();
        agent->signal(SIGINT);
        EXPECT_EQ(agent->wait(10s), std::optional<int>(0)) << agent->stderr_text();

        // Runs after the agent has stopped but before the proxy is reset, so diagnose meets the
        // same refusal with the same config.ini.
        const auto check = diagnose_check("server.proxy");
        EXPECT_EQ(check.value("outcome", ""), "FAIL") << check.dump(2);
        EXPECT_NE(check.value("problem", "").find(c.diagnose), std::string::npos) << check.dump(2);
        EXPECT_FALSE(check.value("advice", "").empty()) << check.dump(2);
        std::filesystem::remove(install_.log_path("agent"));
        squid_.reset();
    }
    EXPECT_EQ(diagnose_text_.find(PROXY_PASSWORD), std::string::npos);
}

// Diagnose through a working proxy: each step passes; a server whose certificate comes
// from another CA (what a TLS-inspecting proxy shows) gives the inspection hint with the
// issuer's name. The bundle holds no proxy password.
TEST_F(ProxyLinkTest, DiagnoseThroughTheProxyAndTheInspectionHint) {
    // A data source that logs in, as in a working installation (the SQLite driver leaks
    // on a failed login, which the leak checker would count against courierctl).
    std::string sources = "[db1]\nid = 1\npassword = source-secret-1\n";
    std::optional<TestDatabase> db;
    if (std::getenv("COURIER_ODBC_SQLITE")) {
        db.emplace(DbFlavour::Sqlite);
        if (db->config().host) sources += "db_host = " + *db->config().host + "\n";
        if (db->config().database) sources += "db_database = " + *db->config().database + "\n";
    }
    for (const std::string cert : {"server", "inspected"}) {
        SCOPED_TRACE(cert);
        start_devserver(cert);
        auto& squid = start_squid(true, {server_port_, version_->port()});
        install_.write_config(config("proxy = " + squid.url() + "\n" + login_lines(), sources));
        // Calls courierctl directly and not through diagnose_check, since several checks and their
        // order have to come from one report.
        const auto r =
            courierctl({"diagnose", "--json", "--install", install_.install_dir().string()});
        diagnose_text_ += r.out;
        const auto report = json::parse(r.out, nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << r.out;
        std::map<std::string, json> checks;
        // The map sorts by id and so loses the order of the report, which this list keeps.
        std::vector<std::string> order;
        for (const auto& c : report["checks"]) {
            checks[c["id"]] = c;
            order.push_back(c["id"]);
        }
        // The proxy step sits between name resolution and TLS.
        const auto at = [&](const std::string& id) {
            // An id that is not in the report gets the position after the last one. If
            // server.proxy were missing, the comparison with server.tls below would fail.
            return std::find(order.begin(), order.end(), id) - order.begin();
        };
        EXPECT_LT(at("server.resolve"), at("server.proxy"));
        EXPECT_LT(at("server.proxy"), at("server.tls"));
        EXPECT_EQ(checks["server.resolve"]["outcome"], "PASS") << checks["server.resolve"];
        EXPECT_EQ(checks["server.proxy"]["outcome"], "PASS") << checks["server.proxy"];
        EXPECT_NE(checks["server.proxy"].value("note", "").find("opened a tunnel"),
                  std::string::npos);
        // Holds in both passes: only the devserver's certificate is swapped, the version host
        // keeps the one from the trusted CA.
        EXPECT_EQ(checks["version_host"]["outcome"], "PASS") << checks["version_host"];
        if (cert == "server") {
            EXPECT_EQ(checks["server.tls"]["outcome"], "PASS") << checks["server.tls"];
        } else {
            // The proxy step has passed just above, so the failure belongs to the certificate seen
            // inside the tunnel and not to the proxy.
            EXPECT_EQ(checks["server.tls"]["outcome"], "FAIL") << checks["server.tls"];
            const std::string problem = checks["server.tls"].value("problem", "");
            EXPECT_NE(problem.find("may be inspecting TLS"), std::string::npos) << problem;
            EXPECT_NE(problem.find("Untrusted Test CA"), std::string::npos) << problem;
        }
        squid_.reset();
        devserver_.reset();
    }
    EXPECT_EQ(diagnose_text_.find(PROXY_PASSWORD), std::string::npos);

    // The support bundle: the password is neither in its config.ini nor anywhere else.
    const auto archive = install_.root() / "bundle" / "support.tar.gz";
    std::filesystem::create_directories(archive.parent_path());
    const auto made = courierctl({"bundle", "--install", install_.install_dir().string(),
                                  "--output", archive.string()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const auto extracted = install_.root() / "bundle" / "x";
    std::filesystem::create_directories(extracted);
    ChildProcess tar("/bin/tar", {"-xzf", archive.string(), "-C", extracted.string()});
    ASSERT_EQ(tar.wait(kWait), 0) << tar.stderr_text();
    // Counted so that an empty archive cannot pass: the search loop would then find no password
    // simply because it read nothing.
    int files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(extracted)) {
        if (!e.is_regular_file()) continue;
        ++files;
        EXPECT_EQ(read_file(e.path()).find(PROXY_PASSWORD), std::string::npos) << e.path();
    }
    EXPECT_GT(files, 3);
    // The user setting must still be there, which shows that the bundled file is the one with the
    // login and that the password was left out of it.
    EXPECT_NE(read_file(extracted / "courier-support" / "config.ini").find("proxy_user"),
              std::string::npos);
}

}  // namespace
}  // namespace courier::test
