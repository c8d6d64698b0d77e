// The application skeleton: TLS context, run time, task failures, orderly end.
#include <gtest/gtest.h>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/tls.h"
#include "service/application.h"
#include "service/config.h"
#include "service/logging_config.h"
#include "test_certs.h"
#include "test_util.h"
#include "tls_test_server.h"

namespace courier {
namespace {

using namespace std::chrono_literals;

// Collects every log line while alive.
class LogCapture {
public:
    // Registration happens in the body, when the mutex and the vectors already exist, because a
    // line may arrive as soon as the handler is added. The handler keeps `this`, so the capture
    // must stay where it was built.
    LogCapture() {
        id_ = logging::add_handler([this](const logging::Record& r, const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
            // Matches this one level, so an empty warnings() says nothing about errors; look for
            // those in all().
            if (r.level == logging::Level::Warning) warnings_.emplace_back(r.message);
        });
    }
    // Runs before the members are destroyed, so the handler is taken out while what it writes to
    // still exists.
    ~LogCapture() { logging::remove_handler(id_); }
    std::string all() const {
        std::lock_guard lock(mutex_);
        std::string out;
        for (auto& l : lines_) out += l;
        return out;
    }
    std::vector<std::string> warnings() const {
        std::lock_guard lock(mutex_);
        return warnings_;
    }

private:
    int id_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> warnings_;
};

// An installation in a temp folder: install/agent is the program folder, so the
// CA bundle is install/ca-bundle.crt; data/ is the data folder.
class AppFixture : public ::testing::Test {
protected:
    // The bundle holds just the CA of the test certificates. The untrusted server certificate is
    // therefore refused unless a test turns verification off.
    void SetUp() override {
        logging::reset();
        certs_ = test::make_test_certs(tmp_ / "certs");
        std::filesystem::create_directories(tmp_ / "install" / "agent");
        std::filesystem::create_directories(tmp_ / "data");
        std::filesystem::copy_file(certs_.ca_cert, tmp_ / "install" / "ca-bundle.crt");
    }
    // A LogCapture local to a test body is destroyed before this runs, so its handler has already
    // been removed by the time logging is reset.
    void TearDown() override { logging::reset(); }

    // `extra` follows the [DEFAULT] header directly: bare keys such as "debug = true" belong to
    // that section, while text starting with "[server]" opens its own.
    Config make_config(std::string_view extra) {
        test::write_file(tmp_ / "data" / "config.ini", std::string("[DEFAULT]\n") + std::string(extra));
        return Config((tmp_ / "data" / "config.ini").string(), (tmp_ / "data").string(),
                      (tmp_ / "install" / "agent").string());
    }

    test::TempDir tmp_;
    test::TestCerts certs_;
};

// Runs a coroutine on the app's loop from its start hook, then ends the run.
class ProbeApp : public BaseApplication {
public:
    using Body = std::function<asio::awaitable<void>(ProbeApp&)>;
    ProbeApp(const Config& c, Body body) : BaseApplication(c), body_(std::move(body)) {}
    std::string_view app_name() const override { return "agent"; }
    // _init() comes before the spawn, so the body can rely on what it sets up, such as the start
    // of the run time.
    void start() override {
        _init();
        spawn_task("probe", probe());
    }
    // A member coroutine, not a capturing lambda: the frame must not refer to a
    // closure object that dies at the end of the full expression.
    asio::awaitable<void> probe() {
        // Whatever the body throws is caught here, so control still reaches request_interrupt()
        // below; otherwise a failing body would leave the run without its request to end.
        try {
            co_await body_(*this);
        } catch (const std::exception& e) {
            failure = std::current_exception();
            ADD_FAILURE() << "the probe failed: " << e.what();
        } catch (...) {
            failure = std::current_exception();
            ADD_FAILURE() << "the probe failed";
        }
        request_interrupt();
    }
    void close() override {
        BaseApplication::close();
        shutdown();
    }
    std::exception_ptr failure;

private:
    // Held by the app because the bodies are capturing coroutine lambdas: their frames reach the
    // captures through the closure object, which must outlive the suspended coroutine.
    Body body_;
};

// Three results are told apart: `connected` set; `tls_error` set with its text; or neither flag
// set and just a text, as for a refused port.
struct ConnectOutcome {
    bool connected = false;
    bool tls_error = false;
    std::string text;
};

// Builds and runs a whole application for one connection attempt. Capturing locals by reference
// works because run() blocks this function until the probe is over. Connection errors are turned
// into the outcome inside the body, so that the probe does not report them as test failures.
ConnectOutcome run_connect(const Config& config, std::string host, std::uint16_t port) {
    ConnectOutcome outcome;
    ProbeApp app(config, [&](ProbeApp& a) -> asio::awaitable<void> {
        try {
            auto stream = co_await tls::Stream::connect(*a.ssl_context, host, std::to_string(port));
            // Read before close(), since afterwards the stream would no longer show whether the
            // connection had been established.
            outcome.connected = stream->is_open();
            stream->close();
        } catch (const tls::TlsError& e) {
            outcome.tls_error = true;
            outcome.text = e.what();
        } catch (const std::exception& e) {
            outcome.text = e.what();
        }
    });
    app.run();
    return outcome;
}

TEST_F(AppFixture, VerifiedConnectionByAddressAndName) {
    LogCapture log;
    // The test does not call accept(): the server completes handshakes on its own thread, and the
    // client side alone is checked.
    test::TlsTestServer server(certs_.server_cert, certs_.server_key);
    Config config = make_config("debug = true\n");
    for (const char* host : {"127.0.0.1", "localhost"}) {
        auto outcome = run_connect(config, host, server.port());
        EXPECT_TRUE(outcome.connected) << host << ": " << outcome.text;
    }
    EXPECT_NE(log.all().find("SSL peer verification enabled"), std::string::npos);
}

TEST_F(AppFixture, VerificationFailuresAreTlsErrors) {
    struct Case {
        std::filesystem::path cert, key;
        std::string host;
        std::string expect;
    };
    // The wrong-host certificate is tried by name and by address because the two mismatches are
    // worded differently. The last row expects just the word "certificate", which leaves the exact
    // reason open.
    const std::vector<Case> cases = {
        {certs_.wrong_host_cert, certs_.wrong_host_key, "localhost", "hostname mismatch"},
        {certs_.wrong_host_cert, certs_.wrong_host_key, "127.0.0.1", "IP address mismatch"},
        {certs_.untrusted_server_cert, certs_.untrusted_server_key, "127.0.0.1", "certificate"},
    };
    Config config = make_config("");
    for (const auto& c : cases) {
        test::TlsTestServer server(c.cert, c.key);
        auto outcome = run_connect(config, c.host, server.port());
        EXPECT_FALSE(outcome.connected) << c.host;
        EXPECT_TRUE(outcome.tls_error) << c.host << ": " << outcome.text;
        EXPECT_NE(outcome.text.find(c.expect), std::string::npos) << outcome.text;
    }
}

TEST_F(AppFixture, VerificationOffAcceptsAnyPeerAndWarns) {
    LogCapture log;
    // The same certificate is refused in the test above, so the connection here can be put down to
    // verify_peer = false.
    test::TlsTestServer server(certs_.untrusted_server_cert, certs_.untrusted_server_key);
    Config config = make_config("[server]\nverify_peer = false\n");
    auto outcome = run_connect(config, "localhost", server.port());
    EXPECT_TRUE(outcome.connected) << outcome.text;
    // Compares the whole list: a second warning of any kind during the run fails the test too.
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"SSL peer verification disabled"});
    EXPECT_EQ(log.all().find("SSL peer verification enabled"), std::string::npos);
}

TEST_F(AppFixture, RefusedPortIsASocketErrorNotATlsError) {
    Config config = make_config("");
    // The port was bound once and released, so the attempt fails at the TCP connection, before any
    // TLS exchange could produce a TlsError.
    auto outcome = run_connect(config, "127.0.0.1", test::unused_local_port());
    EXPECT_FALSE(outcome.connected);
    EXPECT_FALSE(outcome.tls_error);
    EXPECT_FALSE(outcome.text.empty());
}

TEST_F(AppFixture, MissingOrBadBundleFailsTheStartEvenWithoutVerification) {
    for (const char* content : {"", "not a certificate\n"}) {
        std::filesystem::remove(tmp_ / "install" / "ca-bundle.crt");
        // Content is written just when there is some; otherwise the bundle stays removed, which is
        // the missing-file case.
        if (*content) test::write_file(tmp_ / "install" / "ca-bundle.crt", content);
        Config config = make_config("[server]\nverify_peer = false\n");
        // The body does nothing, so the exception expected from run() has to come from the
        // application's own start.
        ProbeApp app(config, [](ProbeApp&) -> asio::awaitable<void> { co_return; });
        EXPECT_THROW(app.run(), std::runtime_error) << content;
        // "starting" was logged before the TLS context failed.
        EXPECT_NE(test::read_file(tmp_ / "data" / "agent.log").find("starting"), std::string::npos);
    }
}

TEST_F(AppFixture, RunTimeCountsWholeSecondsFromInit) {
    Config config = make_config("");
    // The wall clock as the application reads it, moved by the probe.
    std::atomic<double> now{1'700'000'000.5};
    const std::vector<std::pair<double, std::int64_t>> steps = {
        {0.0, 0}, {0.75, 0}, {1.0, 1}, {1.5, 1}, {2.0, 2}, {3600.25, 3600}};
    std::vector<std::int64_t> seen;
    ProbeApp app(config, [&](ProbeApp& a) -> asio::awaitable<void> {
        // The clock has not moved since _init() read it, so this equals the application's start
        // time. The steps are offsets from it, not from one another.
        const double init = now;
        for (const auto& [after_init, expected] : steps) {
            now = init + after_init;
            seen.push_back(a.get_run_time());
        }
        co_return;
    });
    // Set before run(), so that _init() takes its start time from this clock as well.
    app.set_wall_clock([&] { return now.load(); });
    // Before _init() there is no start time to subtract, and the result must be 0 rather than the
    // clock's large value.
    const std::int64_t before = app.get_run_time();
    app.run();
    EXPECT_EQ(before, 0);
    // An assertion that stops the test, because the loop below indexes `seen` by the size of
    // `steps`.
    ASSERT_EQ(seen.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(seen[i], steps[i].second) << steps[i].first << " s after init";
}

TEST_F(AppFixture, UnhandledTaskFailureIsLoggedAndTheProgramGoesOn) {
    LogCapture log;
    Config config = make_config("");
    bool survived = false;
    ProbeApp app(config, [&](ProbeApp& a) -> asio::awaitable<void> {
        // The closure dies at the end of this statement, which is harmless as it captures nothing.
        // The co_return after the throw makes the lambda a coroutine, so the exception arises
        // inside the task and not in this call.
        a.spawn_task("doomed", []() -> asio::awaitable<void> {
            throw std::logic_error("boom");
            co_return;
        }());
        // Suspending the probe gives the loop time to run the failing task; `survived` is set
        // after that, once the loop has resumed the probe.
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        co_await t.async_wait(asio::use_awaitable);
        survived = true;
    });
    app.run();
    EXPECT_TRUE(survived);
    const std::string text = log.all();
    EXPECT_NE(text.find("ERROR    application unhandled failure in task doomed"), std::string::npos)
        << text;
    EXPECT_NE(text.find("logic_error: boom"), std::string::npos) << text;
}

asio::awaitable<void> sleep_for_an_hour(std::atomic<bool>* cancelled) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    try {
        // A cancelled wait surfaces here as a system_error. The flag is set on that path alone,
        // and the rethrow lets the task end as cancelled instead of as completed.
        co_await t.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        *cancelled = true;
        throw;
    }
}

TEST_F(AppFixture, EndOfRunCancelsPendingTasks) {
    Config config = make_config("");
    std::atomic<bool> cancelled{false};
    ProbeApp app(config, [&](ProbeApp& a) -> asio::awaitable<void> {
        a.spawn_task("sleeper", sleep_for_an_hour(&cancelled));
        // There is no suspension between the spawn and this count, so a task must be listed as
        // soon as spawn_task returns.
        EXPECT_EQ(a.get_tasks().size(), 3u);  // main, probe, sleeper
        co_return;
    });
    LogCapture log;
    app.run();
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(app.get_tasks().empty());
    // The sleeper ends by an exception, but one caused by cancellation, which must not be logged
    // as a warning.
    EXPECT_TRUE(log.warnings().empty()) << log.all();
}

// Ends only when its timer does: the cancellation at the end of the run is not heard.
asio::awaitable<void> deaf_to_cancellation() {
    // Without this the timer wait would be aborted by the cancellation and the task would end in
    // time. The hour is far longer than the two seconds the end of the run allows.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The end of the run waits a while for cancelled tasks; one that outlasts the wait is
// dropped, and the log says which.
TEST_F(AppFixture, EndOfRunNamesTasksThatOutlastTheirCancellation) {
    LogCapture log;
    Config config = make_config("");
    ProbeApp app(config, [&](ProbeApp& a) -> asio::awaitable<void> {
        a.spawn_task("deaf", deaf_to_cancellation());
        co_return;
    });
    app.run();
    // The list must hold this one line naming just "deaf": the probe has finished by itself and
    // must not appear. The test takes about two seconds for the wait.
    EXPECT_EQ(log.warnings(),
              std::vector<std::string>{"tasks not finished 2 seconds after cancelling: deaf"});
}

TEST_F(AppFixture, StartHookFailureLeavesRun) {
    struct FailingApp : BaseApplication {
        using BaseApplication::BaseApplication;
        // Throws after _init(), so the failure meets an application that is already set up and has
        // to be closed.
        void start() override {
            _init();
            throw std::runtime_error("start failed");
        }
        void close() override {
            BaseApplication::close();
            closed = true;
            shutdown();
        }
        bool closed = false;
    };
    Config config = make_config("");
    FailingApp app(config);
    // The error must reach the caller of run(), and `closed` shows that the close hook was still
    // called although start() did not return normally.
    EXPECT_THROW(app.run(), std::runtime_error);
    EXPECT_TRUE(app.closed);
}

}  // namespace
}  // namespace courier
