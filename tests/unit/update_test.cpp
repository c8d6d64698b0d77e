// Cross-update: the HTTPS client, update checks, update attempts, the schedule and
// the platform seams they use.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "config_app/service.h"
#include "fake_service_control.h"
#include "fake_update_seams.h"
#include "https_test_server.h"
#include "platform/process.h"
#include "platform/signature.h"
#include "platform/tls.h"
#include "service/application.h"
#include "service/config.h"
#include "service/https_client.h"
#include "service/logging_config.h"
#include "service/timer_delay.h"
#include "service/update_check.h"
#include "test_certs.h"
#include "test_util.h"

namespace courier {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::ServiceState;
using test::HttpsReply;

// Every log line while alive, as "LEVEL logger: message".
class LogCapture {
public:
    // The handler keeps a pointer to this object, so it is registered in the body, after the mutex
    // and the vectors exist, and the destructor has to take it out before they go.
    LogCapture() {
        id_ = logging::add_handler([this](const logging::Record& r, const std::string&) {
            std::lock_guard lock(mutex_);
            lines_.push_back(
                fmt::format("{} {}: {}", logging::level_name(r.level), r.logger, r.message));
            if (!r.trace.empty()) traces_.emplace_back(r.trace);
        });
    }
    ~LogCapture() { logging::remove_handler(id_); }
    // Compares whole lines including level and logger, so a message logged at another level does
    // not count. has_containing() is the looser search for a part.
    bool has(std::string_view line) const {
        std::lock_guard lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    bool has_containing(std::string_view part) const {
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    int count_containing(std::string_view part) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        // Counts lines and not occurrences: the comparison adds 0 or 1, even where a line holds
        // the part twice.
        for (const auto& l : lines_) n += l.find(part) != std::string::npos;
        return n;
    }
    std::string all() const {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& l : lines_) out += l + "\n";
        return out;
    }

private:
    // What add_handler returned, and the only means to remove the handler again.
    int id_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> traces_;
};

// Builds the version document. The version is put in quotes but restart_code goes in as raw JSON:
// 7 becomes a number, null a null, and a string has to bring its own quotes. The agent entry
// differs on purpose in both values, so a checker of monitor that read the wrong entry would see
// version 9.9 and code 1.
std::string document(std::string_view version, std::string_view restart_code = "7") {
    return fmt::format(R"({{"agent": {{"version": "9.9", "restart_code": 1}},
                         "monitor": {{"version": "{}", "restart_code": {}}}}})",
                       version, restart_code);
}

// An installation in a temp folder (install/agent, install/monitor, the CA bundle in
// install/), a data folder, and an HTTPS server with the version document.
class UpdateFixture : public ::testing::Test {
protected:
    // The order matters: logging is reset before the capture registers its handler, the
    // certificates exist before the server and the TLS context load them, and the server runs
    // before write_config() asks it for its URLs.
    void SetUp() override {
        logging::reset();
        logging::set_root_level(logging::Level::Debug);
        log_ = std::make_unique<LogCapture>();
        certs_ = test::make_test_certs(tmp_ / "certs");
        fs::create_directories(tmp_ / "install" / "agent");
        fs::create_directories(tmp_ / "install" / "monitor");
        fs::create_directories(tmp_ / "data");
        // The CA that vouches for the test server becomes the installation's bundle, so ssl_
        // accepts server_ and refuses peers signed by someone else.
        fs::copy_file(certs_.ca_cert, tmp_ / "install" / "ca-bundle.crt");
        server_ = std::make_unique<test::HttpsTestServer>(certs_.server_cert, certs_.server_key);
        ssl_ = std::make_shared<tls::Context>((tmp_ / "install" / "ca-bundle.crt").string(), true);
        fake_ = test::FakeServiceControl::create();
        // Holds one running service. Tests that look at restarts put this fake in place themselves
        // with a ScopedServiceControl.
        fake_->add_service("VARNMonitor", "VARN Monitor", ServiceState::Running);
        write_config("");
    }
    void TearDown() override {
        // The capture goes first, while its handler is still registered; the reset then clears the
        // rest.
        log_.reset();
        logging::reset();
    }

    // Writes config.ini and loads it anew. extra lands in the DEFAULT section as complete lines,
    // and an empty version_url means the test server's own. The previous Config is destroyed, so a
    // checker or an app has to be made after this call to work with the new settings.
    void write_config(std::string_view extra, std::string version_url = "") {
        if (version_url.empty()) version_url = server_->url("/api/agent/version");
        test::write_file(tmp_ / "data" / "config.ini",
                         fmt::format("[DEFAULT]\nversion_url = {}\nupdate_url = {}\n{}",
                                     version_url, server_->url("/dl"), extra));
        config_ = std::make_unique<Config>((tmp_ / "data" / "config.ini").string(),
                                           (tmp_ / "data").string(),
                                           (tmp_ / "install" / "agent").string());
    }
    // Writes the text unchanged, so a test can add line ends or leave only blanks. The file lies
    // in the monitor folder beside the agent folder that Config was given.
    void install_version(std::string_view text) {
        test::write_file(tmp_ / "install" / "monitor" / "VERSION_monitor", text);
    }
    void publish(std::string body) { server_->set_reply("/api/agent/version", {200, body}); }
    fs::path data(std::string_view name) const { return tmp_ / "data" / name; }

    // A checker of "monitor" on its own loop; update attempts run on the same loop.
    std::unique_ptr<UpdateChecker> make_checker() {
        // The callback receives each update attempt as a task and spawns it on io_. An attempt
        // that throws is kept in attempt_failures_ and does not fail the check that started it.
        auto checker = std::make_unique<UpdateChecker>(
            ssl_, *config_, io_, "monitor", [this](std::string, asio::awaitable<void> task) {
                asio::co_spawn(io_, std::move(task), [this](std::exception_ptr e) {
                    if (e) attempt_failures_.push_back(e);
                });
            });
        checker->set_restart_timing({10ms, 2s});
        // The installer path, whatever this platform does by default.
        checker->set_install_method(platform::UpdateInstall::run_installer);
        return checker;
    }

    // Runs one check and whatever attempt it starts to the end; rethrows the
    // check's failure.
    void run_check(UpdateChecker& checker) {
        // The failure is stored by the completion handler and thrown only after run() has
        // returned. Thrown from the handler, it would leave run() early with an attempt still
        // pending on the loop.
        std::exception_ptr failure;
        asio::co_spawn(io_, checker.check_update(), [&](std::exception_ptr e) { failure = e; });
        // Clears the stopped state that an earlier run left, so one test can run several checks on
        // the same loop.
        io_.restart();
        io_.run();
        if (failure) std::rethrow_exception(failure);
    }

    void run_attempt(const std::string& version) {
        Updater updater(ssl_, *config_, "monitor");
        updater.set_install_tracker(installs_);
        std::exception_ptr failure;
        asio::co_spawn(io_, updater.run(version), [&](std::exception_ptr e) { failure = e; });
        io_.restart();
        io_.run();
        if (failure) std::rethrow_exception(failure);
    }

    test::TempDir tmp_;
    test::TestCerts certs_;
    std::unique_ptr<test::HttpsTestServer> server_;
    std::shared_ptr<tls::Context> ssl_;
    std::shared_ptr<test::FakeServiceControl> fake_;
    std::unique_ptr<Config> config_;
    std::shared_ptr<courier::InstallTracker> installs_ =
        std::make_shared<courier::InstallTracker>();
    // Declared after the server, the TLS context, the service control and the configuration, so it
    // is destroyed before them, and with it any coroutine that still refers to them.
    asio::io_context io_;
    // Failures of attempts that a check started; run_attempt() throws its own failures instead.
    std::vector<std::exception_ptr> attempt_failures_;
    std::unique_ptr<LogCapture> log_;
};

// --- HTTPS client -----------------------------------------------------------

template <typename T>
T run_on(asio::io_context& io, asio::awaitable<T> op) {
    // Blocks on an awaitable and returns its value or throws its failure. The completion handler
    // gets a value argument even on failure, so the value is kept only when there is no exception,
    // and *out is reached only when it is set.
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) out = std::move(value);
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

TEST(HttpsUrl, SplitsHttpsUrls) {
    struct Case {
        const char* url;
        const char* host;
        const char* port;
        const char* target;
    } cases[] = {
        {"https://app.example/api/agent/version", "app.example", "443", "/api/agent/version"},
        {"HTTPS://127.0.0.1:8443", "127.0.0.1", "8443", "/"},
        {"https://h.example:1/a?b=c#frag", "h.example", "1", "/a?b=c"},
        {"https://h.example?x", "h.example", "443", "/?x"},
        {"https://[::1]:9/x", "::1", "9", "/x"},
    };
    for (const auto& c : cases) {
        const auto u = https::Url::parse(c.url);
        EXPECT_EQ(u.host, c.host) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
        EXPECT_EQ(u.target, c.target) << c.url;
    }
    // Refused are other schemes, an empty host with or without a port, user information before the
    // host, and a port that is not a number.
    for (const char* bad : {"http://h.example/", "https://", "https://:443/", "https://u@h/",
                            "https://h:port/", "ftp://h/"}) {
        EXPECT_THROW(https::Url::parse(bad), https::HttpsError) << bad;
    }
}

TEST_F(UpdateFixture, ClientReadsDocumentsAndStreamsDownloads) {
    std::string big(300000, '\0');
    // The i / 1000 term breaks the repetition. i * 7 alone repeats every 256 bytes, so a lost or
    // swapped piece of 1024 bytes would go unnoticed; with it, byte 0 is 0 and byte 1024 is 7168 +
    // 1, which is 1 as a byte.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
    server_->set_reply("/doc", {200, "{\"a\": 1}"});
    server_->set_reply("/big", {200, big});
    server_->set_reply("/gone", {410, "gone"});

    auto doc = run_on(io_, https::get_document(*ssl_, server_->url("/doc")));
    EXPECT_EQ(doc.status, 200);
    EXPECT_EQ(doc.body, "{\"a\": 1}");
    doc = run_on(io_, https::get_document(*ssl_, server_->url("/gone")));
    EXPECT_EQ(doc.status, 410);
    // The server did send a body with the 410, but only the status is passed on.
    EXPECT_EQ(doc.body, "");

    std::string received;
    std::size_t largest_piece = 0;
    // Appends what arrives and remembers the largest piece, which shows that a download is handed
    // on in parts and not collected first.
    auto sink = [&](const char* data, std::size_t n) {
        received.append(data, n);
        largest_piece = std::max(largest_piece, n);
    };
    EXPECT_EQ(run_on(io_, https::download(*ssl_, server_->url("/big"), sink)), 200);
    EXPECT_TRUE(received == big);
    // With at most 1024 bytes a call, the 300000 bytes take at least 293 calls of the sink.
    EXPECT_LE(largest_piece, 1024u);

    // Bodies without a Content-Length end with the server's close-notify, in whole
    // writes or in odd pieces that cut the records short of the library's size.
    for (const std::size_t piece : {std::size_t{0}, std::size_t{7919}}) {
        SCOPED_TRACE(fmt::format("written in pieces of {}", piece));
        HttpsReply eof_doc{200, "{\"b\": 2}"};
        // Without a length the end of the connection is the only sign that the body is complete.
        eof_doc.close_delimited = true;
        eof_doc.write_piece = piece;
        server_->set_reply("/doc-eof", eof_doc);
        HttpsReply eof_big{200, big};
        eof_big.close_delimited = true;
        eof_big.write_piece = piece;
        server_->set_reply("/big-eof", eof_big);
        EXPECT_EQ(run_on(io_, https::get_document(*ssl_, server_->url("/doc-eof"))).body,
                  "{\"b\": 2}");
        // The sink only appends, so what the previous download left has to go first.
        received.clear();
        EXPECT_EQ(run_on(io_, https::download(*ssl_, server_->url("/big-eof"), sink)), 200);
        EXPECT_TRUE(received == big);
    }

    received.clear();
    // A path without a reply answers 404. The status is returned and not thrown, and the sink sees
    // nothing of the error body.
    EXPECT_EQ(run_on(io_, https::download(*ssl_, server_->url("/missing"), sink)), 404);
    EXPECT_TRUE(received.empty());
}

TEST_F(UpdateFixture, ClientFailuresAreHttpsErrors) {
    // The 4000 bytes fit into max_document_bytes of 4096, so reading this as a document can fail
    // only by the stall and not by the size.
    server_->set_reply("/stall", {200, std::string(4000, 'x'), 0ms, true});
    // Its 3 s are ten times the 300 ms that limits.document allows.
    server_->set_reply("/slow", {200, "late", 3s});
    // 5000 bytes exceed both size limits, 4096 for a document and 2048 for a download.
    server_->set_reply("/huge", {200, std::string(5000, 'x')});
    https::Limits limits;
    limits.connect = 2s;
    limits.document = 300ms;
    limits.idle = 300ms;
    limits.max_document_bytes = 4096;
    limits.max_download_bytes = 2048;
    auto nothing = [](const char*, std::size_t) {};

    // A stalled body, a slow answer, oversized bodies.
    EXPECT_THROW(run_on(io_, https::get_document(*ssl_, server_->url("/stall"), limits)),
                 https::HttpsError);
    EXPECT_THROW(run_on(io_, https::download(*ssl_, server_->url("/stall"), nothing, limits)),
                 https::HttpsError);
    EXPECT_THROW(run_on(io_, https::get_document(*ssl_, server_->url("/slow"), limits)),
                 https::HttpsError);
    EXPECT_THROW(run_on(io_, https::get_document(*ssl_, server_->url("/huge"), limits)),
                 https::HttpsError);
    EXPECT_THROW(run_on(io_, https::download(*ssl_, server_->url("/huge"), nothing, limits)),
                 https::HttpsError);
    // A refused connection and a peer the CA bundle does not vouch for.
    EXPECT_THROW(run_on(io_, https::get_document(*ssl_, "https://127.0.0.1:1/x", limits)),
                 https::HttpsError);
    // Its certificate does not come from the CA in ssl_'s bundle, so the handshake has to fail
    // although the server would answer with a good document.
    test::HttpsTestServer untrusted(certs_.untrusted_server_cert, certs_.untrusted_server_key);
    untrusted.set_reply("/doc", {200, "{}"});
    EXPECT_THROW(run_on(io_, https::get_document(*ssl_, untrusted.url("/doc"), limits)),
                 https::HttpsError);
}

// --- checks -----------------------------------------------------------------

TEST_F(UpdateFixture, SameVersionDownloadsNothing) {
    // The line end must not take part in the comparison or in the log line, which is expected to
    // say 1.4.0 and nothing more.
    install_version("1.4.0\r\n");
    publish(document("1.4.0"));
    test::UpdateSeams seams;
    auto checker = make_checker();
    run_check(*checker);
    EXPECT_TRUE(
        log_->has("DEBUG update_chk: checking for new version or restart_code for monitor"));
    EXPECT_TRUE(log_->has("DEBUG update_chk: No new version available for monitor. Running 1.4.0"))
        << log_->all();
    // The request list is compared as a whole, so an attempt to download under any name would
    // show.
    EXPECT_EQ(server_->requests(), std::vector<std::string>{"/api/agent/version"});
    EXPECT_TRUE(seams.started().empty());
}

TEST_F(UpdateFixture, NewerVersionIsDownloadedVerifiedAndStarted) {
    struct Case {
        const char* installed;
        const char* published;
        bool update;
    } cases[] = {{"1.4", "1.4.0", true}, {"1.4.0", "1.3.9", false}, {"1.9", "1.10", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} over {}", c.published, c.installed));
        test::UpdateSeams seams;
        seams.set_verdict(true);
        install_version(c.installed);
        publish(document(c.published));
        const std::string name = fmt::format("monitor_update_{}.exe", c.published);
        const std::string installer(5000, 'I');
        server_->set_reply("/dl/" + name, {200, installer});
        auto checker = make_checker();
        run_check(*checker);
        EXPECT_TRUE(attempt_failures_.empty());
        if (!c.update) {
            EXPECT_EQ(server_->count("/dl/" + name), 0);
            EXPECT_TRUE(seams.started().empty());
            EXPECT_TRUE(log_->has(
                fmt::format("DEBUG update_chk: No new version available for monitor. Running {}",
                            c.installed)));
            continue;
        }
        const std::string path = data(name).string();
        const std::string log_path =
            data(fmt::format("monitor_install_{}.log", c.published)).string();
        EXPECT_TRUE(log_->has(fmt::format("INFO update_chk: updating monitor from version {} to {}",
                                          c.installed, c.published)));
        EXPECT_TRUE(log_->has(fmt::format("INFO updater: finished download from {} to {}",
                                          server_->url("/dl/" + name), path)));
        EXPECT_EQ(test::read_file(path), installer);
        EXPECT_EQ(seams.verified(), std::vector<std::string>{path});
        ASSERT_EQ(seams.started().size(), 1u);
        EXPECT_EQ(seams.started()[0].program, path);
        const std::vector<std::string> args = {"/VERYSILENT",          "/SUPPRESSMSGBOXES",
                                               "/NORESTART",           "/SP-",
                                               "/NOCLOSEAPPLICATIONS", "/LOG=" + log_path};
        EXPECT_EQ(seams.started()[0].args, args);
        EXPECT_TRUE(log_->has(
            fmt::format("INFO updater: executed {}, args: [\"/VERYSILENT\", \"/SUPPRESSMSGBOXES\", "
                        "\"/NORESTART\", \"/SP-\", \"/NOCLOSEAPPLICATIONS\", \"/LOG={}\"]",
                        path, log_path)))
            << log_->all();
    }
}

// Where the package manager installs new versions, a check still reads the document
// and acts on restart codes, but downloads and starts nothing; each newer version is
// reported once.
TEST_F(UpdateFixture, UnderThePackageManagerNewerVersionsAreOnlyReported) {
    test::ScopedServiceControl scoped(fake_);
    test::UpdateSeams seams;
    seams.set_verdict(true);
    install_version("1.4.0");
    // The installers can be fetched, so a download by mistake would succeed and be counted, not
    // vanish in a 404.
    server_->set_reply("/dl/monitor_update_1.5.0.exe", {200, std::string(100, 'I')});
    server_->set_reply("/dl/monitor_update_1.6.0.exe", {200, std::string(100, 'I')});
    auto checker = make_checker();
    checker->set_install_method(platform::UpdateInstall::package_manager);
    // The first code, 7, is only stored. In the third step 8 differs from 7 and restarts the
    // service, but 1.5.0 has been reported and isn't again. 1.6.0 is a new version and is reported
    // with no restart, and 1.4.0 equals the running version, so nothing happens.
    struct Step {
        const char* published;
        const char* code;
        bool reported;
        bool restarted;
    } steps[] = {
        {"1.5.0", "7", true, false},
        {"1.5.0", "7", false, false},
        {"1.5.0", "8", false, true},
        {"1.6.0", "8", true, false},
        {"1.4.0", "8", false, false},
    };
    const std::string line = "INFO update_chk: version {} of monitor is published (running "
                             "1.4.0); the package manager installs it";
    int reports = 0;  // versions that the steps expect reported
    for (const auto& step : steps) {
        SCOPED_TRACE(fmt::format("{} {}", step.published, step.code));
        publish(document(step.published, step.code));
        // The fake's call list grows over the whole test, so a restart shows only as an increase
        // during this check.
        const int stops = fake_->count_calls("stop ");
        run_check(*checker);
        // Log lines stay captured, so a line found now may stem from an earlier step. Its presence
        // is therefore tested only where a report is due, and the total after the loop shows that
        // none came twice.
        const bool now = log_->has(fmt::vformat(line, fmt::make_format_args(step.published)));
        if (step.reported) {
            EXPECT_TRUE(now) << log_->all();
        }
        reports += step.reported;
        EXPECT_EQ(fake_->count_calls("stop ") > stops, step.restarted);
    }
    // Each newer version once, however often it was seen.
    EXPECT_EQ(log_->count_containing("the package manager installs it"), reports) << log_->all();
    EXPECT_FALSE(log_->has_containing("updating monitor")) << log_->all();
    EXPECT_EQ(server_->count("/dl/monitor_update_1.5.0.exe"), 0);
    EXPECT_EQ(server_->count("/dl/monitor_update_1.6.0.exe"), 0);
    EXPECT_TRUE(seams.started().empty());
    EXPECT_TRUE(seams.verified().empty());
    EXPECT_FALSE(fs::exists(data("monitor_update_1.5.0.exe")));
    // The code is taken over even though the newer version itself was not installed.
    EXPECT_EQ(checker->get_restart_code(), 8);
}

#ifndef _WIN32
// On this platform the installers (Windows programs) are never fetched by default.
TEST_F(UpdateFixture, DefaultOnThisPlatformLeavesInstallationToThePackageManager) {
    EXPECT_EQ(platform::update_install_method(), platform::UpdateInstall::package_manager);
}
#endif

TEST_F(UpdateFixture, RestartCodeChangeRestartsTheOtherService) {
    test::ScopedServiceControl scoped(fake_);
    install_version("1.4.0");
    auto checker = make_checker();
    // Null stands for no code seen yet. The first code after it is only stored, since there is
    // nothing it could have changed from.
    EXPECT_TRUE(checker->get_restart_code().is_null());

    publish(document("1.4.0", "7"));
    run_check(*checker);
    EXPECT_EQ(checker->get_restart_code(), 7);
    // The same code a second time is no change and must not restart anything.
    run_check(*checker);
    EXPECT_EQ(fake_->count_calls("stop"), 0);
    EXPECT_EQ(fake_->count_calls("start"), 0);
    EXPECT_FALSE(log_->has_containing("New restart_code"));

    publish(document("1.4.0", "8"));
    fake_->set_transition_queries("VARNMonitor", 3);
    run_check(*checker);
    EXPECT_TRUE(log_->has("INFO update_chk: New restart_code 8.")) << log_->all();
    EXPECT_EQ(checker->get_restart_code(), 8);
    EXPECT_EQ(fake_->count_calls("stop VARNMonitor"), 1);
    // One stop and one start for one change of the code, with no second try.
    EXPECT_EQ(fake_->count_calls("start VARNMonitor"), 1);
    // The check ended only once the service ran again.
    EXPECT_EQ(fake_->state("VARNMonitor"), ServiceState::Running);

    // A published null is a value like any other; strings are logged without quotes.
    publish(document("1.4.0", "null"));
    run_check(*checker);
    EXPECT_TRUE(checker->get_restart_code().is_null());
    EXPECT_EQ(fake_->count_calls("start VARNMonitor"), 2);
    // After a null the next code is again treated as the first one: abc is stored and the number
    // of starts stays at 2. Only the change from abc to abd makes it 3.
    publish(document("1.4.0", "\"abc\""));
    run_check(*checker);
    EXPECT_EQ(checker->get_restart_code(), "abc");
    EXPECT_EQ(fake_->count_calls("start VARNMonitor"), 2);
    publish(document("1.4.0", "\"abd\""));
    run_check(*checker);
    EXPECT_TRUE(log_->has("INFO update_chk: New restart_code abd."));
    EXPECT_EQ(fake_->count_calls("start VARNMonitor"), 3);
}

TEST_F(UpdateFixture, RestartCodeNestedToTheDepthLimitIsRead) {
    test::ScopedServiceControl scoped(fake_);
    install_version("1.4.0");
    auto checker = make_checker();
    // The document, the entry and 254 arrays: 256 levels.
    const std::string code = test::nested_arrays(254);
    publish(document("1.4.0", code));
    run_check(*checker);
    EXPECT_EQ(checker->get_restart_code(), nlohmann::json::parse(code));
    publish(document("1.4.0", test::nested_arrays(254, "1")));
    run_check(*checker);
    EXPECT_EQ(checker->get_restart_code(), nlohmann::json::parse(test::nested_arrays(254, "1")));
    EXPECT_EQ(fake_->count_calls("start VARNMonitor"), 1);
}

TEST_F(UpdateFixture, RestartOfAServiceThatIsNotInstalledStoresTheCode) {
    // A service control with no service in it, so the restart that the change from 1 to 2 asks for
    // finds nothing to act on.
    auto empty = test::FakeServiceControl::create();
    test::ScopedServiceControl scoped(empty);
    install_version("1.4.0");
    auto checker = make_checker();
    publish(document("1.4.0", "1"));
    run_check(*checker);
    publish(document("1.4.0", "2"));
    run_check(*checker);
    // The new code is stored all the same and the check does not throw, so the next check with
    // code 2 would see no change.
    EXPECT_EQ(checker->get_restart_code(), 2);
    EXPECT_EQ(empty->count_calls("start"), 0);
}

TEST_F(UpdateFixture, FailedChecksLeaveTheRestartCodeUnexamined) {
    test::ScopedServiceControl scoped(fake_);
    test::UpdateSeams seams;
    install_version("1.4.2");
    auto checker = make_checker();
    publish(document("1.4.2", "7"));
    run_check(*checker);

    struct Case {
        std::string body;
        const char* version_file;  // nullptr: no file
    } cases[] = {
        {document("1.4.a", "8"), "1.4.2"},                 // not comparable
        {document(" 1.4.2", "8"), "1.4.2"},                // leading blank: not comparable
        {"not json", "1.4.2"},                             // body not JSON
        {R"({"agent": {}})", "1.4.2"},                     // no entry
        {R"({"monitor": {"restart_code": 8}})", "1.4.2"},  // no version
        {R"({"monitor": {"version": 140, "restart_code": 8}})", "1.4.2"},  // not a string
        {R"({"monitor": {"version": ""}})", "1.4.2"},                      // empty version
        {document("1.4.2", "8"), " \r\n"},                                 // empty version file
        {document("1.4.2", "8"), nullptr},                                 // missing version file
        // Nested deeper than 256 levels: refused like text that is not JSON, however
        // deep (120,000 levels once overflowed the stack while the code was copied).
        {document("1.4.2", test::nested_arrays(255)), "1.4.2"},
        {document("1.4.2", test::nested_arrays(120000)), "1.4.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        if (c.version_file) {
            install_version(c.version_file);
        } else {
            fs::remove(tmp_ / "install" / "monitor" / "VERSION_monitor");
        }
        publish(c.body);
        EXPECT_ANY_THROW(run_check(*checker));
        EXPECT_EQ(checker->get_restart_code(), 7);
    }
    EXPECT_EQ(fake_->count_calls("stop"), 0);
    EXPECT_TRUE(seams.started().empty());
    EXPECT_EQ(server_->count("/api/agent/version"), 1 + static_cast<int>(std::size(cases)));
}

TEST_F(UpdateFixture, UnreachableOrFailingVersionHostEndsTheCheckQuietly) {
    test::ScopedServiceControl scoped(fake_);
    install_version("1.0");
    auto checker = make_checker();
    publish(document("1.0", "7"));
    run_check(*checker);

    // The body offers both a newer version and a new code, so acting on it would show. With status
    // 500 it has to be ignored.
    server_->set_reply("/api/agent/version", {500, document("2.0", "8")});
    // A host that fails is an expected state and ends in an INFO line, whereas a document that
    // can't be used makes the check throw.
    EXPECT_NO_THROW(run_check(*checker));
    EXPECT_TRUE(log_->has(fmt::format("INFO update_chk: got status code 500 for url {}",
                                      server_->url("/api/agent/version"))))
        << log_->all();

    write_config("", "https://127.0.0.1:1/api/agent/version");
    // A second checker is needed for the second address, as the first was made with the earlier
    // configuration.
    auto other = make_checker();
    EXPECT_NO_THROW(run_check(*other));
    EXPECT_TRUE(
        log_->has("INFO update_chk: unable to connect to https://127.0.0.1:1/api/agent/version"));

    // Neither the failing answer nor the refused connection touched the code of the first checker.
    EXPECT_EQ(checker->get_restart_code(), 7);
    EXPECT_EQ(fake_->count_calls("stop"), 0);
    EXPECT_EQ(server_->count("/dl/monitor_update_2.0.exe"), 0);
}

// --- update attempts ---------------------------------------------------------

TEST_F(UpdateFixture, MissingInstallerLeavesAnEmptyFileAndStartsNothing) {
    test::UpdateSeams seams;
    seams.set_verdict(true);
    // An installer of the same name from before goes first.
    test::write_file(data("monitor_update_1.5.exe"), "old installer");
    run_attempt("1.5");
    EXPECT_EQ(server_->count("/dl/monitor_update_1.5.exe"), 1);
    EXPECT_TRUE(log_->has("ERROR updater: received http code 404")) << log_->all();
    ASSERT_TRUE(fs::exists(data("monitor_update_1.5.exe")));
    // The old installer is gone and the new file was created, but the body of the 404 was not
    // written into it.
    EXPECT_EQ(fs::file_size(data("monitor_update_1.5.exe")), 0u);
    // An attempt that got no installer must stop before the signature check, even though the seam
    // would have said yes.
    EXPECT_TRUE(seams.verified().empty());
    EXPECT_TRUE(seams.started().empty());
}

TEST_F(UpdateFixture, OldInstallerIsReplacedByTheDownload) {
    test::UpdateSeams seams;
    seams.set_verdict(true);
    // Longer than the new one on purpose: writing 3 bytes over 10000 without clearing the file
    // would leave 9997 old bytes behind.
    test::write_file(data("monitor_update_1.5.exe"), std::string(10000, 'O'));
    server_->set_reply("/dl/monitor_update_1.5.exe", {200, "new"});
    run_attempt("1.5");
    EXPECT_EQ(test::read_file(data("monitor_update_1.5.exe")), "new");
    EXPECT_EQ(seams.started().size(), 1u);
}

TEST_F(UpdateFixture, InstallerIsNeverWrittenThroughWhatIsAlreadyAtItsName) {
    const fs::path victim = tmp_ / "victim";
    struct Case {
        const char* what;
        // Puts something at the installer's name.
        std::function<void(const fs::path& at)> plant;
        // Whether the attempt gets past what was planted and installs. If not, it must throw and
        // leave the link alone.
        bool downloads;
    } cases[] = {
        // Left as it is, and the attempt fails: the download never reaches the
        // link's target.
        {"a link to a file that does not exist",
         [&](const fs::path& at) { fs::create_symlink(victim, at); }, false},
        // A regular file by its link: the link goes, the file it named stays.
        {"a link to an existing file",
         [&](const fs::path& at) {
             test::write_file(victim, "keep");
             fs::create_symlink(victim, at);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::UpdateSeams seams;
        seams.set_verdict(true);
        // Each row starts with neither the target nor the link. remove() takes away a link itself
        // and not what it points to, and it accepts a path where nothing is.
        fs::remove(victim);
        const fs::path at = data("monitor_update_1.5.exe");
        fs::remove(at);
        c.plant(at);
        // Taken after the planting, so it tells the dangling link (false) from the link to a real
        // file (true).
        const bool victim_existed = fs::exists(victim);
        server_->set_reply("/dl/monitor_update_1.5.exe", {200, "new"});
        if (c.downloads) {
            run_attempt("1.5");
            // The name now holds a file of its own, so the download replaced the link and did not
            // follow it.
            EXPECT_FALSE(fs::is_symlink(at));
            EXPECT_EQ(test::read_file(at), "new");
            EXPECT_EQ(seams.started().size(), 1u);
        } else {
            EXPECT_THROW(run_attempt("1.5"), std::system_error);
            EXPECT_TRUE(fs::is_symlink(at));
            EXPECT_TRUE(seams.verified().empty());
            EXPECT_TRUE(seams.started().empty());
        }
        // For the dangling link this is the decisive check: a victim file that appeared now would
        // mean the download was written through the link.
        EXPECT_EQ(fs::exists(victim), victim_existed);
        if (victim_existed) {
            EXPECT_EQ(test::read_file(victim), "keep");
        }
    }
}

TEST_F(UpdateFixture, VersionTextsUnfitForAFileNameAreRejectedBeforeAnyDownload) {
    test::UpdateSeams seams;
    seams.set_verdict(true);
    // Covers both kinds of slash, a double dot even inside a number, blanks at either end, the
    // empty text, a colon, a percent sign and a line end.
    for (const char* bad : {"1.4/../../evil", "..", "1..4", "1.4\\evil", "1.4 ", " 1.4", "",
                            "1.4:x", "1.4%2f", "1.4\n", "C:\\x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Updater::is_safe_version_text(bad));
        // A refused text is logged and does not throw; otherwise run_attempt() would end the test
        // here.
        run_attempt(bad);
        EXPECT_TRUE(log_->has(fmt::format(
            "ERROR updater: not updating monitor: version text '{}' is not usable in a file name",
            bad)));
    }
    // Letters, digits, dots, hyphens and underscores are fine, so versions with a suffix stay
    // usable.
    for (const char* good : {"1.4.0", "1.2-rc1", "2.0_beta.3", "A.b"}) {
        EXPECT_TRUE(Updater::is_safe_version_text(good)) << good;
    }
    // Stands for the whole loop: none of the refused texts led to a request of any kind.
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_TRUE(seams.started().empty());
}

TEST_F(UpdateFixture, TrailingBlankVersionIsNewerButNeverDownloaded) {
    test::UpdateSeams seams;
    install_version("1.4.1");
    // A trailing blank still compares, and as newer, while a leading one makes the check fail. So
    // the check does start an attempt here, and the updater's own test of the text is what stops
    // it.
    publish(document("1.4.1 "));
    auto checker = make_checker();
    run_check(*checker);
    EXPECT_TRUE(log_->has("INFO update_chk: updating monitor from version 1.4.1 to 1.4.1 "));
    EXPECT_TRUE(log_->has_containing("ERROR updater: not updating monitor"));
    EXPECT_EQ(server_->requests(), std::vector<std::string>{"/api/agent/version"});
    EXPECT_TRUE(seams.started().empty());
}

TEST_F(UpdateFixture, OnlyCorrectlySignedInstallersAreStarted) {
    const auto programs = test::make_signed_programs(certs_, tmp_ / "programs");
    struct Case {
        const char* version;
        fs::path file;
        bool starts;
    } cases[] = {
        {"1.0.1", programs.signed_exe, true},
        {"1.0.2", programs.unsigned_exe, false},
        {"1.0.3", programs.tampered_exe, false},
    };
    test::UpdateSeams seams;  // the real verifier behind the recording seam
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        const std::string name = fmt::format("monitor_update_{}.exe", c.version);
        server_->set_reply("/dl/" + name, {200, test::read_file(c.file)});
        const auto before = seams.started().size();
        installs_ = std::make_shared<courier::InstallTracker>();
        run_attempt(c.version);
        const std::string path = data(name).string();
        ASSERT_EQ(seams.verified().back(), path);
        if (c.starts) {
            ASSERT_EQ(seams.started().size(), before + 1);
            EXPECT_EQ(seams.started().back().program, path);
            const std::vector<std::string> args = {
                "/VERYSILENT",
                "/SUPPRESSMSGBOXES",
                "/NORESTART",
                "/SP-",
                "/NOCLOSEAPPLICATIONS",
                "/LOG=" + data(fmt::format("monitor_install_{}.log", c.version)).string()};
            EXPECT_EQ(seams.started().back().args, args);
            EXPECT_TRUE(fs::exists(path));
            // The started install is what the monitor's watchdog waits for.
            const auto hold = installs_->hold("monitor", std::chrono::minutes(10));
            ASSERT_TRUE(hold);
            EXPECT_EQ(hold->log_path,
                      data(fmt::format("monitor_install_{}.log", c.version)).string());
        } else {
            EXPECT_EQ(seams.started().size(), before);
            EXPECT_FALSE(fs::exists(path));
            EXPECT_FALSE(installs_->hold("monitor", std::chrono::minutes(10)));
            EXPECT_TRUE(log_->has_containing(
                fmt::format("ERROR updater: installer {} has no valid signature", path)))
                << log_->all();
        }
    }
}

TEST_F(UpdateFixture, PosixVerifierTrustsOnlyTheGivenBundle) {
    const auto programs = test::make_signed_programs(certs_, tmp_ / "programs");
    const std::string ca = certs_.ca_cert.string();
    EXPECT_TRUE(platform::verify_file_signature(programs.signed_exe.string(), ca).trusted);
    EXPECT_FALSE(platform::verify_file_signature(programs.unsigned_exe.string(), ca).trusted);
    EXPECT_FALSE(platform::verify_file_signature(programs.tampered_exe.string(), ca).trusted);
    // The same signed file as in the first check, held against a different CA: a sound signature
    // isn't enough if the given bundle does not cover the signer.
    EXPECT_FALSE(platform::verify_file_signature(programs.signed_exe.string(),
                                                 certs_.untrusted_ca_cert.string())
                     .trusted);
    // A missing file gives an untrusted result and no exception.
    EXPECT_FALSE(platform::verify_file_signature((tmp_ / "none.exe").string(), ca).trusted);
    // Points the verifier at a tool that does not exist, which must count as a refusal. The
    // setting lasts to the end of the scope, so this check has to come last.
    test::ScopedEnv missing("COURIER_OSSLSIGNCODE", "/nonexistent/osslsigncode");
    EXPECT_FALSE(platform::verify_file_signature(programs.signed_exe.string(), ca).trusted);
}

TEST(DetachedProcess, PassesArgumentsLiterallyWithoutAShell) {
    test::TempDir tmp;
    const std::string out = (tmp / "args.txt").string();
    // With -c the shell takes the argument after the script as $0, here the output path, and the
    // rest as "$@". The script writes to a temporary name and renames it at the end, so the output
    // file appears only when it is complete.
    const std::vector<std::string> args = {
        "-c",  "printf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"",
        out,   "a b",
        "c;d", "$HOME",
        "*"};
    platform::start_detached_process("/bin/sh", args);
    // A detached process can't be waited for, so the file is polled for, at most 500 times 10 ms
    // or about 5 s.
    for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
    // Each argument arrives as one line. A shell in between would have split a b, run d as a
    // command, and expanded $HOME and the star.
    EXPECT_EQ(test::read_file(out), "a b\nc;d\n$HOME\n*\n");
    // A program that can't be started is reported to the caller at once, although the process is
    // detached.
    EXPECT_THROW(platform::start_detached_process("/nonexistent/installer.exe", {}),
                 std::system_error);
}

TEST(DetachedProcess, QuotesWindowsArguments) {
    struct Case {
        const char* arg;
        const char* quoted;
    } cases[] = {
        {"/VERYSILENT", "/VERYSILENT"},
        {"/LOG=C:\\ProgramData\\x.log", "/LOG=C:\\ProgramData\\x.log"},
        {"/LOG=C:\\Program Data\\x.log", "\"/LOG=C:\\Program Data\\x.log\""},
        {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"end\\ x\\", "\"end\\ x\\\\\""},
        {"tab\there", "\"tab\there\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::quote_windows_argument(c.arg), c.quoted) << c.arg;
    // The program path follows the same rule as the arguments and is quoted here because of its
    // blank.
    EXPECT_EQ(platform::windows_command_line("C:\\Data dir\\m.exe", {"/A", "b c"}),
              "\"C:\\Data dir\\m.exe\" /A \"b c\"");
}

// --- schedule ------------------------------------------------------------------

// Runs the update schedule of "monitor" with short periods and hands the running
// app to a probe on the loop; the run ends when the probe returns.
class ScheduleApp : public BaseApplication {
public:
    using Probe = std::function<asio::awaitable<void>(ScheduleApp&)>;
    ScheduleApp(const Config& c, Probe probe) : BaseApplication(c), probe_(std::move(probe)) {}
    // The app runs as agent but is given the updates of monitor, the way each service looks after
    // the other one.
    std::string_view app_name() const override { return "agent"; }
    // The updater must exist before its timing can be set, so _init_updater() comes first. The
    // update time is read here because no check can have ended yet.
    void start() override {
        _init();
        _init_updater("monitor");
        _get_updater()->set_restart_timing({10ms, 2s});
        never_before_start = !get_last_update_time().has_value();
        spawn_task("probe", run_probe());
    }
    asio::awaitable<void> run_probe() {
        co_await probe_(*this);
        // Ends the run once the probe is done, so a test's app.run() returns as soon as the probe
        // has seen enough.
        request_interrupt();
    }
    void close() override {
        BaseApplication::close();
        shutdown();
    }
    // Waits on the app's own loop, so the checks go on while the probe sleeps. A blocking sleep
    // would stop the very schedule that is watched.
    asio::awaitable<void> sleep(std::chrono::milliseconds d) {
        asio::steady_timer timer(*loop);
        timer.expires_after(d);
        co_await timer.async_wait(asio::use_awaitable);
    }
    bool never_before_start = false;

private:
    Probe probe_;
};

TEST_F(UpdateFixture, ChecksRunOnScheduleAndCountFailuresAsEnded) {
    write_config("update_wait = false\nupdate_interval = 2\n");
    install_version("1.0");
    // The first answer is slow and not JSON: the check fails after a while.
    server_->set_reply("/api/agent/version", {200, "not json", 300ms});
    // Three readings of the last update time: during the first check, after it failed, and after
    // the good one.
    std::vector<std::optional<double>> seen;
    std::vector<nlohmann::json> codes;
    // The good answer is held until the test releases it, well after its check started.
    std::promise<void> release;
    HttpsReply good{200, document("1.0", "5")};
    // A shared future can be copied along with the reply, so each copy waits for the same release.
    good.hold = release.get_future().share();
    std::chrono::steady_clock::time_point released;
    std::chrono::duration<double> since_release{};
    ScheduleApp app(*config_, [&](ScheduleApp& a) -> asio::awaitable<void> {
        while (server_->count("/api/agent/version") == 0) co_await a.sleep(5ms);
        // The first check is running: still "never".
        seen.push_back(a.get_last_update_time());
        // Set while the first check still waits for its slow answer, so that the good document is
        // what the second check gets.
        server_->set_reply("/api/agent/version", good);
        // The second check has asked: the failed first one has ended.
        while (server_->count("/api/agent/version") < 2) co_await a.sleep(5ms);
        // A failed check counts as ended too, so there is a time now although no check has
        // succeeded yet.
        seen.push_back(a.get_last_update_time());
        // Held a while longer, the second check is far older than its end.
        co_await a.sleep(300ms);
        // Taken just before the release, so the span measured from here is no shorter than the
        // time since the good check ended.
        released = std::chrono::steady_clock::now();
        release.set_value();
        // A check that ends well sets the restart code.
        while (a.get_restart_code() != 5) co_await a.sleep(5ms);
        seen.push_back(a.get_last_update_time());
        // Read after the update time, which only widens the span, so the upper bound below holds
        // on a slow machine too.
        since_release = std::chrono::steady_clock::now() - released;
        codes.push_back(a.get_restart_code());
    });
    app.set_update_schedule({1h, 20ms, 30ms});
    app.run();
    EXPECT_TRUE(app.never_before_start);
    // Stops the test if the probe did not get to all three readings, since they are read by index
    // below.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen[0].has_value());
    EXPECT_TRUE(seen[1].has_value());
    ASSERT_TRUE(seen[2].has_value());
    // Seconds since the last check ended, and the good check ended after its answer was
    // released (a time taken when that check started is 0.3 s older than that).
    EXPECT_GE(*seen[2], 0.0);
    // If the time were taken from the start of the check, it would include the 300 ms of holding
    // and exceed this bound.
    EXPECT_LE(*seen[2], since_release.count());
    EXPECT_EQ(codes.at(0), 5);
    EXPECT_EQ(app.get_restart_code(), 5);
    EXPECT_TRUE(log_->has("ERROR application: unhandled failure in task update_check"))
        << log_->all();
    // Nothing is scheduled once the run has ended.
    const int after = server_->count("/api/agent/version");
    // Several times the 20 ms first wait of the schedule, so a timer that survived the run would
    // have had time to ask again.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(server_->count("/api/agent/version"), after);
}

// Delays from configured counts: exact where the timer holds them, held at the longest
// delay where the count of nanoseconds would overflow (and then fire at once).
TEST(TimerDelay, LargeCountsAreHeldAtTheLongestDelay) {
    using std::chrono::steady_clock;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // Zero and negative counts give no delay. At the top, 64 bits hold about 9,223,372,036.85 s in
    // nanoseconds, so 9,223,372,037 s is the first whole second beyond. Unchecked, 9,300,000,000 s
    // would wrap to a negative number of nanoseconds, a time in the past.
    struct Case {
        std::int64_t count;
        std::chrono::milliseconds unit;
        steady_clock::duration expected;
    } cases[] = {
        {0, 1s, steady_clock::duration::zero()},
        {-5, 1s, steady_clock::duration::zero()},
        {1, 1s, 1s},
        {86400, 1s, 86400s},
        {1800, 1s, 1800s},
        {2, 1ms, 2ms},
        // From here on the nanoseconds exceed what the clock holds, or come near it.
        {9'300'000'000, 1s, MAX_TIMER_DELAY},
        {9'223'372'037, 1s, MAX_TIMER_DELAY},
        {kMax / 1000, 1s, MAX_TIMER_DELAY},
        {kMax, 1s, MAX_TIMER_DELAY},
        {kMax, 1ms, MAX_TIMER_DELAY},
        {kMax, 1h, MAX_TIMER_DELAY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} x {} ms", c.count, c.unit.count()));
        EXPECT_EQ(timer_delay(c.count, c.unit), c.expected);
    }
    // Armed from now, the longest delay stays in the future.
    asio::io_context io;
    asio::steady_timer timer(io);
    // expires_after() adds the delay to the present time, so MAX_TIMER_DELAY must leave room for
    // that sum. If it overflowed, the expiry would lie in the past and the timer would fire at
    // once.
    timer.expires_after(timer_delay(kMax, 1s));
    EXPECT_GT(timer.expiry() - steady_clock::now(), std::chrono::hours(24 * 365 * 50));
}

// A very large update_interval leaves the next check in the far future instead of
// turning the schedule into a loop of checks.
TEST_F(UpdateFixture, VeryLargeUpdateIntervalsMeanPracticallyNever) {
    install_version("1.0");
    publish(document("1.0"));
    // The second value is the largest signed 64-bit number; the other two fit easily as counts but
    // not as seconds turned into nanoseconds.
    for (const char* interval : {"9300000000", "9223372036854775807", "100000000000000"}) {
        SCOPED_TRACE(interval);
        write_config(fmt::format("update_wait = false\nupdate_interval = {}\n", interval));
        // The server counts over all rows, so each row compares with its own starting point.
        const int before = server_->count("/api/agent/version");
        std::optional<std::chrono::steady_clock::duration> next;
        ScheduleApp app(*config_, [&](ScheduleApp& a) -> asio::awaitable<void> {
            while (!a.get_last_update_time()) co_await a.sleep(5ms);
            // Read inside the probe, while the schedule is still running, and kept in next for the
            // checks after the run.
            const auto at = a.get_next_update_check();
            if (at) next = *at - std::chrono::steady_clock::now();
        });
        app.set_update_schedule({1h, 10ms, 1s});
        app.run();
        ASSERT_TRUE(next.has_value());
        EXPECT_GT(*next, std::chrono::hours(24 * 365 * 50));
        // Exactly one more request: an interval that overflowed into the past would have sent
        // check after check.
        EXPECT_EQ(server_->count("/api/agent/version"), before + 1);
    }
}

TEST_F(UpdateFixture, UpdateWaitDelaysTheFirstCheck) {
    // The delay the setting must choose is short and the other one an hour: the first
    // check comes only if the right one was chosen.
    struct Case {
        // The empty setting belongs to the rows as well: without update_wait the long wait
        // applies, the same as for true.
        const char* setting;
        bool long_wait;
    } cases[] = {{"update_wait = true\n", true}, {"", true}, {"update_wait = false\n", false}};
    install_version("1.0");
    publish(document("1.0"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        write_config(c.setting);
        const int before = server_->count("/api/agent/version");
        bool checked = false;
        ScheduleApp app(*config_, [&](ScheduleApp& a) -> asio::awaitable<void> {
            // Gives up after 6000 rounds of 10 ms, about a minute, so a wrong choice of delay
            // fails the test and doesn't hang it for an hour.
            for (int i = 0; i < 6000 && !checked; ++i) {
                checked = server_->count("/api/agent/version") > before;
                if (!checked) co_await a.sleep(10ms);
            }
        });
        // The first entry of the schedule is the wait for update_wait = true and the second the
        // one for false, so the short delay goes to whichever this row must pick.
        if (c.long_wait)
            app.set_update_schedule({10ms, 1h, 1h});
        else
            app.set_update_schedule({1h, 10ms, 1h});
        app.run();
        EXPECT_TRUE(checked);
    }
}

// The programs' own schedule: the first check half an hour after the start, or two
// seconds after it when update_wait is false.
TEST_F(UpdateFixture, FirstCheckComesAfterHalfAnHourOrTwoSeconds) {
    struct Case {
        const char* setting;
        std::chrono::milliseconds first;
    } cases[] = {{"", 1800s}, {"update_wait = false\n", 2s}};
    install_version("1.0");
    publish(document("1.0"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        write_config(c.setting);
        std::optional<std::chrono::steady_clock::duration> next;
        ScheduleApp app(*config_, [&](ScheduleApp& a) -> asio::awaitable<void> {
            const auto started = std::chrono::steady_clock::now();
            for (int i = 0; i < 200 && !a.get_next_update_check(); ++i) co_await a.sleep(5ms);
            if (auto at = a.get_next_update_check()) next = *at - started;
        });
        app.run();
        ASSERT_TRUE(next.has_value());
        EXPECT_LE(*next, c.first);
        EXPECT_GT(*next, c.first - 1s);
    }
}

TEST_F(UpdateFixture, CloseCancelsARunningCheck) {
    test::ScopedServiceControl scoped(fake_);
    write_config("update_wait = false\nupdate_interval = 1\n");
    install_version("1.0");
    // Answers only after the run has ended.
    server_->set_reply("/api/agent/version", {200, document("1.0", "5"), 2s});
    ScheduleApp app(*config_, [&](ScheduleApp& a) -> asio::awaitable<void> {
        while (server_->count("/api/agent/version") == 0) co_await a.sleep(5ms);
    });
    app.set_update_schedule({1h, 10ms, 10ms});
    app.run();
    // A cancelled check does not count as ended, unlike one that failed, so the update time stays
    // empty.
    EXPECT_FALSE(app.get_last_update_time().has_value());
    // The document held back carries code 5; a null shows that its answer was not processed.
    EXPECT_TRUE(app.get_restart_code().is_null());
    // The one request that the probe waited for, with no other check started beside it or during
    // the shutdown.
    EXPECT_EQ(server_->count("/api/agent/version"), 1);
}

}  // namespace
}  // namespace courier
