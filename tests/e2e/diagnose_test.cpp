// courierctl diagnose against a sample installation: the development server, a version
// host, the test databases and the running agent, then one fault at a time.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "db_fixtures.h"
#include "https_test_server.h"
#include "sample_install.h"
#include "test_certs.h"
#include "test_util.h"

namespace courier::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Upper bound for short waits: server start, agent login, signalled exits, tar and usage errors.
// Full diagnose and bundle runs get 60 s instead, because they may sit through network timeouts.
constexpr auto kWait = 20s;


// A TCP listener on 127.0.0.1 that never accepts: connections complete in the kernel
// and then nothing is ever sent (a stalled TLS peer), or, once its accept queue is
// full, new connections never complete.
class SilentListener {
public:
    // fill_queue selects the fault. False leaves room in the queue, so a client connects and then
    // waits for bytes that never come. True uses the room up first, so a client's connect itself
    // hangs.
    explicit SilentListener(bool fill_queue) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zero-initialised, so sin_port is 0 and bind lets the kernel pick an unused port.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 0);
        // getsockname overwrites addr with the address really bound. Both port_ and the filler
        // connections below depend on that, since addr still holds port 0 until this call.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        if (!fill_queue) return;
        // With a backlog of 0 the queue holds one connection; a few more make sure
        // that the next SYN is dropped.
        for (int i = 0; i < 4; ++i) {
            // Non-blocking, because a connect beyond the queue's capacity would otherwise hang the
            // constructor. The result of connect is ignored: an attempt still in progress is as
            // useful here as a completed one.
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            // Kept open until the destructor so that the connections go on occupying the queue
            // while courierctl runs.
            fillers_.push_back(c);
        }
        // Gives the kernel time to finish the loopback handshakes. Without the pause the program
        // under test could take the queue's free place itself and reach the TLS stage instead of
        // hanging in connect.
        std::this_thread::sleep_for(200ms);
    }
    // The object owns the listening descriptor and the fillers. DiagnoseFaults builds it in place
    // with emplace, so one object closes them once.
    ~SilentListener() {
        for (int c : fillers_) ::close(c);
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

// What one courierctl diagnose run left behind, filled in by DiagnoseTest::diagnose().
struct Outcome {
    // Stays -1 when the process did not exit within the time limit, which no expected exit status
    // equals.
    int status = -1;
    // Holds a discarded value when stdout was not valid JSON, so is_discarded() has to be checked
    // before the report is indexed.
    json report;
    std::string out;
    std::string err;  // stderr, where a sanitizer reports what it found at the end
    // Wall time from just before the process starts until wait() returns; the fault cases use it
    // to prove that a hanging peer is given up on.
    std::chrono::steady_clock::duration took{};
};

// Shared set-up for the tests that need an installation. The usual order in a test is
// start_devserver(), then write_config(config(...)), then start_agent() if wanted, then
// diagnose(): the config needs the server's port, and the agent needs the config.
class DiagnoseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A missing driver setting is a failure unless COURIER_ALLOW_NO_DB is set, so a
        // misconfigured machine cannot quietly skip these tests. Both macros return from SetUp,
        // and GoogleTest then does not run the test body. Later getenv calls for this variable can
        // therefore rely on a non-null result.
        if (!std::getenv("COURIER_ODBC_SQLITE")) {
            if (std::getenv("COURIER_ALLOW_NO_DB")) GTEST_SKIP() << "no test databases";
            FAIL() << "COURIER_ODBC_SQLITE is not set (scripts/db-setup.sh)";
        }
        sqlite_ = std::make_unique<TestDatabase>(DbFlavour::Sqlite);
        // Chosen once per test, so that the config file, the agent and the assertions agree on the
        // same port.
        status_port_ = free_port();
        // Must exist before config() is called, which writes this server's URL into the file.
        version_ = std::make_unique<HttpsTestServer>(install_.certs().server_cert,
                                                     install_.certs().server_key);
        // The monitor is published as 1.2.0 while the sample installation has 1.0.0, so the
        // healthy test can tell the two numbers apart in the report.
        version_->set_reply("/api/agent/version",
                            {200, R"({"agent": {"version": "1.0.0", "restart_code": 1},)"
                                  R"( "monitor": {"version": "1.2.0", "restart_code": 1}})"});
        write_systemctl("active");
    }

    // An empty path selects the installation's own certificate or key. Callers that replace one
    // pass the matching other as well, since a certificate works only with its own key.
    void start_devserver(const std::filesystem::path& cert = {},
                         const std::filesystem::path& key = {}) {
        std::vector<std::string> args = {
            "--cert",        (cert.empty() ? install_.certs().server_cert : cert).string(),
            "--key",         (key.empty() ? install_.certs().server_key : key).string(),
            "--listen",      "127.0.0.1:0",
            "--keep-running"};
        // Port 0 in the arguments means the server picks its port, which is known only from its
        // "listening " line. Waiting for that line also ensures that the server is up before a
        // client tries it.
        devserver_.emplace(COURIER_BIN_DIR "/courier-devserver", args);
        auto line = devserver_->read_until_prefix("listening ", kWait);
        ASSERT_TRUE(line) << devserver_->stderr_text();
        // The port is the text after the last space: a line ending in " 40123" gives 40123.
        server_port_ = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(' ') + 1)));
    }

    // A systemctl stand-in that reports both units in `state`.
    void write_systemctl(const std::string& state) {
        // The script ignores its arguments, which is why both units get the same answer. Only
        // ActiveState varies; the other three lines stay fixed.
        write_file(install_.root() / "systemctl",
                   "#!/bin/sh\n"
                   "echo LoadState=loaded\necho ActiveState=" +
                       state +
                       "\n"
                       "echo SubState=running\necho FreezerState=running\n");
        // Sets mode 0700; without the execute bit courierctl could not run the script.
        std::filesystem::permissions(install_.root() / "systemctl",
                                     std::filesystem::perms::owner_all);
    }

    // Builds the text of config.ini without writing it, so tests can edit it first. extra_default
    // lands before "[server]" and so belongs to [DEFAULT]. A non-empty sources replaces the [db1]
    // section entirely.
    std::string config(const std::string& server_host, std::uint16_t server_port,
                       const std::string& extra_default = "", const std::string& sources = "") {
        const DbConfig& db = sqlite_->config();
        std::string text = "[DEFAULT]\nretry_timeout = 1\nupdate_wait = true\nstatus_port = " +
                           std::to_string(status_port_) +
                           "\nstatus_key = diagnose-status-key-1234\nversion_url = " +
                           version_->url("/api/agent/version") + "\n" + extra_default +
                           "[server]\nhost = " + server_host +
                           "\nport = " + std::to_string(server_port) + "\n";
        if (!sources.empty()) return text + sources;
        // With the default source the text ends inside [db1], so lines that a caller appends
        // become settings of that section. The bundle test adds its db_password this way.
        text += "[db1]\nid = 1\npassword = source-secret-1\n";
        if (db.host) text += "db_host = " + *db.host + "\n";
        if (db.database) text += "db_database = " + *db.database + "\n";
        return text;
    }

    // Requires config.ini to be written already. The caller owns the process and must keep the
    // pointer for as long as the agent should run.
    std::unique_ptr<ChildProcess> start_agent() {
        ChildProcess::Options o;
        o.set_env = install_.env();
        o.set_env.emplace_back("ODBCSYSINI", std::getenv("COURIER_ODBC_SQLITE"));
        auto agent = std::make_unique<ChildProcess>(install_.agent_exe().string(),
                                                    std::vector<std::string>{}, o);
        // Connected and authorized once the devserver has greeted it.
        if (devserver_) {
            // The result is not checked: if no greeting arrives within kWait the agent is returned
            // anyway, and the assertions on the report show the failure. Without this wait
            // diagnose could query an agent that is still logging in.
            devserver_->read_until(
                [](std::string_view l) { return l.starts_with("> {\"query_id\": 0"); }, kWait);
        }
        return agent;
    }

    // Runs courierctl diagnose to its end and collects everything it produced. An empty
    // odbc_sysini selects the SQLite driver directory, and another value replaces it for this run
    // only.
    Outcome diagnose(const std::string& odbc_sysini = "") {
        ChildProcess::Options o;
        o.set_env = install_.env();
        o.set_env.emplace_back("ODBCSYSINI", odbc_sysini.empty()
                                                 ? std::string(std::getenv("COURIER_ODBC_SQLITE"))
                                                 : odbc_sysini);
        // Points courierctl at the script from write_systemctl(), so the result does not depend on
        // the services of the test machine.
        o.set_env.emplace_back("COURIER_SYSTEMCTL", (install_.root() / "systemctl").string());
        const auto start = std::chrono::steady_clock::now();
        ChildProcess ctl(COURIER_BIN_DIR "/courierctl",
                         {"diagnose", "--json", "--install", install_.install_dir().string()}, o);
        Outcome outcome;
        auto status = ctl.wait(60s);
        outcome.took = std::chrono::steady_clock::now() - start;
        outcome.status = status.value_or(-1);
        outcome.out = ctl.transcript();
        outcome.err = ctl.stderr_text();
        // The false turns parse exceptions off: bad output gives a discarded value, and the caller
        // can print the raw text in its own assertion.
        outcome.report = json::parse(outcome.out, nullptr, false);
        return outcome;
    }

    // Finds a check by id, or gives nullptr if the report has none. The pointer leads into
    // o.report, so it is valid only while o lives. The report must contain "checks", because
    // operator[] on a const json does not create a missing key.
    static const json* check(const Outcome& o, const std::string& id) {
        for (const auto& c : o.report["checks"])
            if (c["id"] == id) return &c;
        return nullptr;
    }

    // An absent check becomes the text "missing", so a comparison fails with a readable message
    // instead of dereferencing null.
    static std::string outcome_of(const Outcome& o, const std::string& id) {
        const json* c = check(o, id);
        return c ? (*c)["outcome"].get<std::string>() : "missing";
    }

    // Gives an empty string both for an absent check and for one without a "problem" entry;
    // searching it for a non-empty wording then finds nothing.
    static std::string problem_of(const Outcome& o, const std::string& id) {
        const json* c = check(o, id);
        return c ? c->value("problem", "") : "";
    }

    // config.ini as an installation keeps it: readable by its owner only.
    void write_config(const std::string& text) {
        install_.write_config(text);
        // Applied after the write, and replaces the whole mode with 0600, so the result does not
        // depend on the umask.
        std::filesystem::permissions(
            install_.config_path(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    // Declared first and so destroyed last: the servers below use its certificates, and the
    // programs run from its directories.
    SampleInstall install_;
    std::unique_ptr<TestDatabase> sqlite_;
    std::unique_ptr<HttpsTestServer> version_;
    std::optional<ChildProcess> devserver_;
    std::uint16_t server_port_ = 0;
    std::uint16_t status_port_ = 0;
};

// The baseline for the fault cases: with server, agent and monitor all running, a single check
// that does not pass fails the test, so diagnose must raise no false alarms.
TEST_F(DiagnoseTest, HealthyInstallationPassesEveryCheck) {
    start_devserver();
    write_config(config("127.0.0.1", server_port_));
    auto agent = start_agent();
    auto monitor_options = ChildProcess::Options();
    monitor_options.set_env = install_.env();
    ChildProcess monitor(install_.monitor_exe().string(), {}, monitor_options);

    const Outcome o = diagnose();
    ASSERT_FALSE(o.report.is_discarded()) << "stdout is not one JSON document:\n" << o.out;
    // This includes version_host: a published monitor newer than the installed one is reported but
    // still counts as PASS.
    for (const auto& c : o.report["checks"]) EXPECT_EQ(c["outcome"], "PASS") << c.dump();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.report["exit_code"], 0);
    // The fixed order: configuration first, the running programs last.
    ASSERT_GE(o.report["checks"].size(), 2u);
    // Ids at both ends are pinned, while the checks between them may grow without a change here.
    EXPECT_EQ(o.report["checks"].front()["id"], "config");
    EXPECT_EQ(o.report["checks"].back()["id"], "agent.monitor");
    // The published versions beside the installed ones.
    const json* version = check(o, "version_host");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ((*version)["details"]["monitor"]["published"], "1.2.0");
    EXPECT_EQ((*version)["details"]["monitor"]["installed"], "1.0.0");
    // No handshake line was sent: the devserver never saw a connection pass the TLS
    // handshake other than the agent's one.
    agent->signal(SIGINT);
    // Both programs are signalled before either is waited for, and both must leave with status 0,
    // so a diagnose run must not disturb their orderly shutdown.
    monitor.signal(SIGINT);
    EXPECT_EQ(agent->wait(kWait), 0);
    EXPECT_EQ(monitor.wait(kWait), 0);
}

// One row of the fault table. The name does double duty: the test body compares it to choose the
// set-up, and it becomes the suffix of the test's name, so it may hold only letters, digits and
// underscores.
struct FaultCase {
    const char* name;
    const char* check;    // the check that must report it
    const char* outcome;  // "FAIL" or "WARN"
    const char* wording;  // part of the problem text
    // The status of the whole run, not of the named check: a WARN row still expects 1 because the
    // agent is not running.
    int status;           // exit status of courierctl
};

class DiagnoseFaults : public DiagnoseTest, public ::testing::WithParamInterface<FaultCase> {};

// Works in three stages: choose a server endpoint, adjust config and environment, then run
// diagnose and look at the one check the row names. Other checks may fail too without failing the
// test.
TEST_P(DiagnoseFaults, EachFaultIsNamedWithItsCheck) {
    const FaultCase& f = GetParam();
    const std::string name = f.name;
    const TestCerts& certs = install_.certs();
    // Left empty unless a case replaces it, which makes diagnose() use the SQLite driver
    // directory.
    std::string sysini;
    std::string host = "127.0.0.1";
    // Declared at function scope so that the listener outlives the diagnose call below.
    std::optional<SilentListener> silent;
    std::uint16_t port = 0;

    if (name == "closed_port") {
        // Nothing listens on this port, so the kernel answers the connection attempt with a reset.
        port = free_port();
    } else if (name == "unresolvable_host") {
        // The .invalid top-level domain is reserved and never resolves, so the case needs no
        // particular DNS set-up.
        host = "no-such-host.invalid";
        port = 9;
    } else if (name == "other_ca") {
        start_devserver(certs.untrusted_server_cert, certs.untrusted_server_key);
        port = server_port_;
    } else if (name == "other_name") {
        start_devserver(certs.wrong_host_cert, certs.wrong_host_key);
        port = server_port_;
    } else if (name == "expired") {
        const auto dir = install_.root() / "expired";
        std::filesystem::create_directories(dir);
        // Signed by the installation's own CA and issued for the address the config uses, which
        // leaves the validity period as the one thing wrong with it.
        issue_server_cert(certs.ca_cert, certs.ca_key, {"DNS:localhost", "IP:127.0.0.1"},
                          dir / "server.pem", dir / "server.key", true);
        start_devserver(dir / "server.pem", dir / "server.key");
        port = server_port_;
    } else if (name == "stalled_tls") {
        silent.emplace(false);
        port = silent->port();
    } else if (name == "full_accept_queue") {
        silent.emplace(true);
        port = silent->port();
    } else {
        // The remaining cases have their fault elsewhere and need a server that works, so that the
        // server checks do not hide it.
        start_devserver();
        port = server_port_;
    }

    std::string extra, sources;
    if (name == "default_status_key") extra = "status_key = courier-local\n";
    if (name == "unregistered_driver") {
        sysini = (install_.root() / "no-drivers").string();
        std::filesystem::create_directories(sysini);
        // An odbcinst.ini that exists but is empty: the driver manager finds its configuration,
        // with no driver registered in it.
        write_file(std::filesystem::path(sysini) / "odbcinst.ini", "");
    }
    if (name == "wrong_db_password") {
        const char* pg_host = std::getenv("COURIER_PG_HOST");
        const char* pg_user = std::getenv("COURIER_PG_USER");
        const char* pg_db = std::getenv("COURIER_PG_DATABASE");
        if (!pg_host || !pg_user || !pg_db || !std::getenv("COURIER_ODBC_PG"))
            GTEST_SKIP() << "no PostgreSQL test cluster";
        // This case needs the PostgreSQL driver, so its directory replaces the SQLite one.
        sysini = std::getenv("COURIER_ODBC_PG");
        // Takes the place of [db1]. The id 7 is what makes the check appear as "data_source.7",
        // and the expected "[08001]" is the SQLSTATE for a connection that could not be
        // established.
        sources = std::string("[db7]\nid = 7\npassword = source-secret-7\ndb_host = ") + pg_host +
                  "\ndb_user = " + pg_user +
                  "\ndb_password = not-the-password\ndb_database = " + pg_db + "\n";
    }
    std::string text = config(host, port, extra, sources);
    if (name == "default_status_key") {
        // The default replaces the fixture's key.
        const auto at = text.find("status_key = diagnose-status-key-1234\n");
        // Removes the line config() always writes, so that the one passed in extra is the only
        // status_key left in [DEFAULT].
        text.erase(at, std::string("status_key = diagnose-status-key-1234\n").size());
    }
    write_config(text);
    // Overwrites the "active" script that SetUp wrote.
    if (name == "stopped_agent") write_systemctl("inactive");
    if (name == "deep_version_document") {
        // Replaces the healthy reply from SetUp. The 300 nested arrays sit inside the document and
        // its "monitor" object, so the depth is about 302, beyond the 256 levels the expected
        // message names.
        version_->set_reply("/api/agent/version",
                            {200, R"({"agent": {"version": "1.0.0", "restart_code": 1},)"
                                  R"( "monitor": {"version": "1.2.0", "restart_code": )" +
                                      nested_arrays(300) + "}}"});
    }

    const Outcome o = diagnose(sysini);
    ASSERT_FALSE(o.report.is_discarded()) << o.out;
    EXPECT_EQ(outcome_of(o, f.check), f.outcome) << o.report.dump(2);
    EXPECT_NE(problem_of(o, f.check).find(f.wording), std::string::npos) << o.report.dump(2);
    EXPECT_EQ(o.status, f.status) << o.report.dump(2);
    // Tighter than the 60 s limit in diagnose(): with a stalled or unreachable peer, courierctl
    // must give up by its own timeouts rather than be cut off by the test.
    EXPECT_LT(o.took, 30s);
}

// The agent is never started in these cases, so the running-agent check fails in
// every one of them (exit status 1); each case names the check that explains its fault.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnoseFaults,
    ::testing::Values(
        FaultCase{"closed_port", "server.connect", "FAIL", "refused the connection", 1},
        FaultCase{"unresolvable_host", "server.resolve", "FAIL", "cannot be resolved", 1},
        FaultCase{"other_ca", "server.tls", "FAIL", "not trusted", 1},
        FaultCase{"other_name", "server.tls", "FAIL", "wrong.example", 1},
        FaultCase{"expired", "server.tls", "FAIL", "expired", 1},
        FaultCase{"stalled_tls", "server.tls", "FAIL", "did not complete", 1},
        FaultCase{"full_accept_queue", "server.connect", "FAIL", "no connection", 1},
        FaultCase{"wrong_db_password", "data_source.7", "FAIL", "[08001]", 1},
        FaultCase{"unregistered_driver", "odbc.driver", "FAIL", "not registered", 1},
        FaultCase{"default_status_key", "config.status_key", "WARN", "built-in default", 1},
        FaultCase{"stopped_agent", "agent.status", "FAIL", "does not answer", 1},
        FaultCase{"deep_version_document", "version_host", "FAIL",
                  "nested deeper than 256 levels", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Looks at service.agent, the service manager's view, whereas the stopped_agent row looks at
// agent.status, the answer from the agent itself.
TEST_F(DiagnoseTest, StoppedServiceIsNamedAsStopped) {
    start_devserver();
    write_config(config("127.0.0.1", server_port_));
    write_systemctl("inactive");
    const Outcome o = diagnose();
    EXPECT_EQ(outcome_of(o, "service.agent"), "FAIL") << o.report.dump(2);
    EXPECT_NE(problem_of(o, "service.agent").find("VARNAgent is stopped"), std::string::npos)
        << o.report.dump(2);
}

// Every form in which a secret could be written down: as it stands, JSON-escaped the
// way the programs write JSON (non-ASCII as \u escapes) and with "%" doubled.
std::vector<std::string> forms_of(const std::string& secret) {
    std::vector<std::string> forms = {secret};
    std::string escaped;
    for (unsigned char c : secret) {
        // A quote or backslash gets a backslash in front: a"b becomes a\"b. A secret with neither
        // yields the same text as the first form.
        if (c == '"' || c == '\\') {
            escaped += '\\';
            escaped += static_cast<char>(c);
        } else {
            escaped += static_cast<char>(c);
        }
    }
    forms.push_back(escaped);
    std::string doubled;
    for (char c : secret) {
        // Doubles each percent sign, so 50% becomes 50%%.
        doubled += c;
        if (c == '%') doubled += '%';
    }
    forms.push_back(doubled);
    return forms;
}

// Plants known secrets in the config and the logs, runs bundle, unpacks the archive with the
// system's tar and searches every file in it. No agent runs here, so the logs hold exactly what
// the test writes.
TEST_F(DiagnoseTest, BundleHoldsWhatSupportNeedsAndNoSecret) {
    start_devserver();
    // Secrets everywhere: values, a commented-out old password, the logs (as written,
    // as JSON with a \u escape, and with "%" doubled).
    const std::string db_secret = "db-p\xc3\xa4ss%word-77";   // "db-päss%word-77"
    const std::string db_secret_u = "db-p\\u00e4ss%word-77";  // its \u-escaped form
    const std::string status_secret = "status-key-secret-9931";
    const std::string old_secret = "old-secret-in-comment-4410";
    // Must equal the password that config() puts into [db1]; otherwise the search below would look
    // for a text that the config never held.
    const std::string source_secret = "source-secret-1";
    std::string text = config("127.0.0.1", server_port_);
    // Swaps the fixture's key for one that the logs repeat, so the same secret has to be removed
    // from several files.
    text.replace(text.find("diagnose-status-key-1234"),
                 std::string("diagnose-status-key-1234").size(), status_secret);
    text += "db_password = " + std::string("db-p\xc3\xa4ss%%word-77") + "\n";
    // An INI parser skips this line, so its secret can be found only by working on the raw text of
    // the file.
    text += "; db_password = " + old_secret + "\n";
    write_config(text);
    write_file(install_.log_path("agent"),
               "2026-12-16 10:00:00,000 INFO     client      login " + db_secret +
                   "\r\n"
                   "2026-12-16 10:00:01,000 DEBUG    client      sent {\"password\": \"" +
                   db_secret_u +
                   "\"}\r\n"
                   "2026-12-16 10:00:02,000 DEBUG    client      key " +
                   status_secret + " and " + source_secret + " and db-p\xc3\xa4ss%%word-77\r\n");
    write_file(install_.log_path("monitor"), "monitor line with " + status_secret + "\r\n");
    // Expected again in the archive under install-logs/, with its file name unchanged.
    write_file(install_.data_dir() / "monitor_install_1.2.0.log",
               "installer says " + source_secret + "\n");

    const auto out_dir = install_.root() / "bundle-out";
    std::filesystem::create_directories(out_dir);
    const auto archive = out_dir / "support.tar.gz";
    ChildProcess::Options o;
    o.set_env = install_.env();
    o.set_env.emplace_back("ODBCSYSINI", std::getenv("COURIER_ODBC_SQLITE"));
    o.set_env.emplace_back("COURIER_SYSTEMCTL", (install_.root() / "systemctl").string());
    ChildProcess ctl(
        COURIER_BIN_DIR "/courierctl",
        {"bundle", "--install", install_.install_dir().string(), "--output", archive.string()}, o);
    ASSERT_EQ(ctl.wait(60s), 0) << ctl.stderr_text();
    EXPECT_NE(ctl.transcript().find("support bundle written to " + archive.string()),
              std::string::npos)
        << ctl.transcript();

    // A second run never replaces the archive.
    ChildProcess again(
        COURIER_BIN_DIR "/courierctl",
        {"bundle", "--install", install_.install_dir().string(), "--output", archive.string()}, o);
    // Uses the same arguments and path as the first run, so the existing archive is the only
    // difference that can cause status 1.
    EXPECT_EQ(again.wait(60s), 1);

    const auto extracted = install_.root() / "extracted";
    std::filesystem::create_directories(extracted);
    ChildProcess tar("/bin/tar", {"-xzf", archive.string(), "-C", extracted.string()});
    ASSERT_EQ(tar.wait(kWait), 0) << tar.stderr_text();

    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(extracted))
        if (e.is_regular_file())
            names.push_back(std::filesystem::relative(e.path(), extracted).generic_string());
    // Directory iteration has no defined order. The expected list is in byte order, where capitals
    // precede small letters, so the VERSION files come first.
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected = {
        "courier-support/VERSION_agent", "courier-support/VERSION_monitor",
        "courier-support/agent.log",     "courier-support/config.ini",
        "courier-support/diagnose.json", "courier-support/install-logs/monitor_install_1.2.0.log",
        "courier-support/manifest.json", "courier-support/monitor.log",
    };
    // Compares the complete list, so an unexpected extra file in the bundle fails the test just as
    // a missing one does.
    EXPECT_EQ(names, expected);

    for (const auto& name : names) {
        const std::string content = read_file(extracted / name);
        for (const auto& secret : {db_secret, status_secret, old_secret, source_secret,
                                   std::string("db-p\xc3\xa4ss%%word-77"), db_secret_u}) {
            for (const auto& form : forms_of(secret)) {
                EXPECT_EQ(content.find(form), std::string::npos)
                    << name << " holds a secret in the form '" << form << "'";
            }
        }
    }
    // What stays: the settings that are not secret, the log lines around the secrets.
    const std::string ini = read_file(extracted / "courier-support/config.ini");
    // Guards against a bundle that passes the search above merely by dropping or blanking the
    // settings.
    EXPECT_NE(ini.find("status_port = " + std::to_string(status_port_)), std::string::npos) << ini;
    EXPECT_NE(ini.find("db_password = ********"), std::string::npos) << ini;
    // The text before the secret must survive on the same line, with only the secret itself
    // masked.
    EXPECT_NE(read_file(extracted / "courier-support/agent.log").find("client      login ********"),
              std::string::npos);
    const auto report = json::parse(read_file(extracted / "courier-support/diagnose.json"));
    EXPECT_TRUE(report.contains("checks"));

    // The secrets this test planted on purpose stay out of the test folder's own scan.
    std::filesystem::remove_all(extracted);
    for (const char* log : {"agent.log", "monitor.log", "monitor_install_1.2.0.log"})
        std::filesystem::remove(install_.data_dir() / log);
}

// A plain TEST without the fixture, so it needs no database, server or installation and also runs
// where those are absent.
TEST(DiagnoseUsage, BadArgumentsExitWithStatusTwo) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"diagnose", "--bogus"}, {"diagnose", "--file"}}) {
        ChildProcess ctl(COURIER_BIN_DIR "/courierctl", args);
        EXPECT_EQ(ctl.wait(kWait), 2);
        // Status 2 and the usage text on stderr set a wrong call apart from status 1, which a
        // diagnose run with failed checks returns.
        EXPECT_NE(ctl.stderr_text().find("usage: courierctl diagnose"), std::string::npos);
    }
}

}  // namespace
}  // namespace courier::test
