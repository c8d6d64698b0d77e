/*
 * Runs a MonitorStatus against a fake service manager and different programs on a loopback port,
 * and watches what it logs, restarts and answers. Its watchdog asks the endpoint for the agent's
 * record in every cycle and decides on a restart; its responder puts the monitor's own record on a
 * queue when an event is set. Both run on their own threads with shortened timings, so the tests
 * mostly poll with eventually(). MonitorFixture holds the shared pieces: the service is registered
 * first, then the endpoint, then the monitor starts, and stop_monitor() takes it down before
 * anything it uses goes.
 */
#include "service/monitor_status.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config_fixtures.h"
#include "fake_agent_facade.h"
#include "fake_service_control.h"
#include "service/application_monitor.h"
#include "service/json_text.h"
#include "service/logging_config.h"
#include "service/status_handler.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using courier::MonitorStatus;
using courier::StatusManager;
using courier::StatusRecord;
using courier::StatusServer;
using courier::platform::ServiceState;
using courier::test::FakeServiceControl;
using courier::test::ScopedServiceControl;
using courier::test::TempConfig;
using courier::test::TempDir;
namespace logging = courier::logging;
using Clock = std::chrono::steady_clock;

// Used by the fake endpoint as its default and by the monitor's configuration, so the two accept
// each other unless a test passes another key.
constexpr const char* KEY = "test-key";

// Given to both ends of the connection, the fake endpoint and the monitor. Both values lie below
// the 5 s that eventually() waits by default.
courier::StatusLimits short_limits() { return {1000ms, 2000ms}; }

// The values hang together. A cycle begins after 100 ms and waits up to 300 ms for a record, so
// the disconnected limit of 600 ms spans several cycles that are answered at once, while a test
// that lasts twice the limit still needs little more than a second. Both periods are equal, so the
// debug mode makes no difference here.
MonitorStatus::Timing fast_timing() {
    MonitorStatus::Timing t;
    t.period = 100ms;
    t.debug_period = 100ms;
    t.disconnected_limit = 600ms;
    t.status_wait = 300ms;
    t.retry_wait = 150ms;
    t.restart = {10ms, 2000ms};
    return t;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One more look after the deadline, for a condition that came true during the last sleep.
    return pred();
}

// Records every log line for the test's life.
class LogCapture {
  public:
    LogCapture() {
        id_ = logging::add_handler([this](const logging::Record& r, const std::string&) {
            // Lines of other loggers are dropped, so the counts below concern the logger "status"
            // alone.
            if (r.logger != "status") return;
            // The monitor's threads log while the test counts, so writing and reading both take
            // the mutex. The text is copied, and nothing kept here depends on the record after the
            // call.
            std::lock_guard lock(mutex_);
            lines_.push_back({r.level, std::string(r.message)});
        });
    }
    // The handler holds a pointer to this object and has to be gone before the members are.
    ~LogCapture() { logging::remove_handler(id_); }
    // Counts the lines of exactly this level that contain the part. An empty part is found in
    // every text, so it counts all lines of the level.
    int count(logging::Level level, std::string_view part) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& [l, text] : lines_)
            if (l == level && text.find(part) != std::string::npos) ++n;
        return n;
    }
    bool has(logging::Level level, std::string_view part) const { return count(level, part) > 0; }

  private:
    int id_;
    mutable std::mutex mutex_;
    std::vector<std::pair<logging::Level, std::string>> lines_;
};

// A loopback port that nothing listens on (bound once, then released).
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the kernel choose a free one. getsockname() reads the choice
    // back and has to do so before the socket is closed.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The agent's side of the endpoint on a given port, whose status answers the test
// chooses (none at all while `record` is empty).
class FakeAgentEndpoint {
  public:
    explicit FakeAgentEndpoint(std::uint16_t port, std::string key = KEY)
        : manager_("127.0.0.1", port, std::move(key), short_limits()) {
        // Listening starts on the caller's thread, so the port is open when the constructor
        // returns and a monitor started next can connect. Serving and answering then get a thread
        // each.
        manager_.listen();
        serve_ = std::thread([this] { manager_.serve(); });
        answer_ = std::thread([this] { answer(); });
    }
    ~FakeAgentEndpoint() {
        // The flag is set before the event, so that the answering thread wakes from its wait and
        // finds it. That thread uses the manager's event and queue and is joined before the
        // shutdown; serve() returns after the shutdown, so its thread is joined last.
        stop_ = true;
        manager_.status_event().set();
        answer_.join();
        manager_.shutdown();
        serve_.join();
    }

    // Returns when the replaced record was last put on the queue.
    Clock::time_point set_record(std::optional<StatusRecord> record) {
        // answer() holds the same lock while it queues a record. After this call the old record
        // can't be queued any more, and the time returned is that of the last answer before the
        // change.
        std::lock_guard lock(mutex_);
        record_ = std::move(record);
        return last_answer_;
    }
    int requests() const { return requests_.load(); }
    StatusManager& manager() { return manager_; }

  private:
    void answer() {
        for (;;) {
            manager_.status_event().wait();
            if (stop_) return;
            // Cleared before the answer is queued: a request that comes in from here on sets the
            // event again and gets its own round, where a later clear would wipe it out.
            manager_.status_event().clear();
            std::lock_guard lock(mutex_);
            if (record_) manager_.status_queue().put(*record_);
            last_answer_ = Clock::now();
            // Counts requests, not records: it goes up also when there is no record to give, which
            // lets a test see that the watchdog came by and got nothing.
            ++requests_;
        }
    }

    StatusManager manager_;
    // Both threads start in the constructor's body, when the members declared below them already
    // exist.
    std::thread serve_;
    std::thread answer_;
    std::mutex mutex_;
    std::optional<StatusRecord> record_;
    Clock::time_point last_answer_;
    std::atomic<int> requests_{0};
    std::atomic<bool> stop_{false};
};

// The tests vary the two values that matter to the watchdog: a connected_time of 0 means
// disconnected, and authorized tells whether that may lead to a restart. The other members are
// fixed filling.
StatusRecord agent_record(std::int64_t connected_time, bool authorized) {
    StatusRecord r = StatusRecord::object();
    r["connected_time"] = connected_time;
    r["qty_reconnects"] = 0;
    r["run_time"] = 10;
    r["network"] = {{"bytes_sent", 0}, {"bytes_recd", 0}};
    r["authorized"] = authorized;
    return r;
}

// Another program listening on a loopback port, in this test process: `on_accept`
// gets every connection it accepts (accepting keeps the backlog from filling).
class LoopbackProgram {
  public:
    LoopbackProgram(std::uint16_t port, std::function<void(int)> on_accept)
        : on_accept_(std::move(on_accept)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Lets the port be bound again while connections from an earlier use of it still linger in
        // the TIME_WAIT state.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The wait is cut into pieces of 20 ms so that the loop sees stop_ soon; a thread
                // blocked in accept() would not look at it.
                if (::poll(&p, 1, 20) <= 0) continue;
                int c = ::accept(fd_, nullptr, nullptr);
                // The callback owns the descriptor from here on. It runs on the accepting thread,
                // so the next connection waits until it returns.
                if (c >= 0) on_accept_(c);
            }
        });
    }
    ~LoopbackProgram() { stop(); }

    // Stops accepting and closes the listening socket; connections handed out stay.
    void stop() {
        // Makes a second call harmless, as when the destructor follows an explicit stop().
        if (fd_ < 0) return;
        stop_ = true;
        // The thread is joined before the socket is closed, so it can't poll or accept on a
        // descriptor number that no longer belongs to it.
        thread_.join();
        ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    std::function<void(int)> on_accept_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Another program on the port: answers every connection with a line that is not
// this protocol.
class ForeignProgram {
  public:
    explicit ForeignProgram(std::uint16_t port)
        : program_(port, [](int c) {
              // The size less one leaves out the closing zero byte. MSG_NOSIGNAL turns a write to
              // a peer that has gone into an error instead of a SIGPIPE, which would end the whole
              // test process.
              const char banner[] = "SSH-2.0-Other_1.0\r\n";
              ::send(c, banner, sizeof banner - 1, MSG_NOSIGNAL);
              // Gives the peer time to read the line: closing while its own bytes are still unread
              // can reset the connection and lose the banner.
              std::this_thread::sleep_for(50ms);
              ::close(c);
          }) {}

  private:
    LoopbackProgram program_;
};

// A program on the port that accepts connections and never writes a byte: a frozen
// agent looks like this from outside.
class SilentProgram {
  public:
    // The descriptors are only stored. Closing one would show the peer an end of the connection,
    // and nothing at all is what it should see.
    explicit SilentProgram(std::uint16_t port)
        : program_(port, [this](int c) { held_.push_back(c); }) {}
    ~SilentProgram() {
        // Ends the accepting thread, the one that fills held_, so the loop below needs no lock.
        program_.stop();
        for (int c : held_) ::close(c);
    }

  private:
    // Declared before program_, so that it exists when the accepting thread starts and is still
    // there when that thread ends.
    std::vector<int> held_;
    LoopbackProgram program_;
};

// The port and key lead the monitor to the test's endpoint. The interval 4321 is an unusual number
// that the responder test finds again as "frequency" in the record.
std::string monitor_ini(std::uint16_t port, bool debug = false) {
    return "[DEFAULT]\ndebug = " + std::string(debug ? "true" : "false") +
           "\nstatus_port = " + std::to_string(port) + "\nstatus_key = " + KEY +
           "\nupdate_interval = 4321\n";
}

// A monitor application (never run) with its files, and a MonitorStatus on it.
class MonitorFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        old_level = logging::root_level();
        // Several tests look for Debug lines, so the root level is lowered here and put back in
        // TearDown().
        logging::set_root_level(logging::Level::Debug);
        fake = FakeServiceControl::create();
        scoped = std::make_unique<ScopedServiceControl>(fake);
    }

    void TearDown() override {
        // Runs also after a failed ASSERT, which leaves the test with its monitor still at work.
        // If the test has already stopped it, this does nothing.
        stop_monitor();
        logging::set_root_level(old_level);
    }

    // Stops the threads (a broken endpoint connection ends the responder's wait) and
    // drops the monitor, so that a table case can start afresh.
    void stop_monitor() {
        if (status) {
            // The stop is requested before the endpoint goes away. In the other order the watchdog
            // could find the port dead while still on duty, and restart the service.
            status->stop();
            endpoint.reset();
            foreign.reset();
            // Ending the wait comes before dropping the pointer, and a thread that does not finish
            // within 10 s fails the test here.
            EXPECT_TRUE(status->wait_stopped(10s));
            status.reset();
        }
    }

    // Builds everything but starts no thread. Tests use it alone to prepare something before the
    // first cycle, or to build a record on their own thread. Each object is made from the one
    // before it: configuration, application, MonitorStatus.
    void make_monitor(std::uint16_t port, bool debug = false,
                      MonitorStatus::Timing timing = fast_timing()) {
        conf = std::make_unique<TempConfig>(monitor_ini(port, debug),
                                            (install.path() / "monitor").string());
        app = std::make_unique<courier::monitor::Application>(conf->config());
        status = std::make_shared<MonitorStatus>(*app, timing, short_limits());
    }
    void start_monitor(std::uint16_t port, bool debug = false,
                       MonitorStatus::Timing timing = fast_timing()) {
        make_monitor(port, debug, timing);
        status->start();
    }

    // Call it before the monitor starts when the service is meant to be restarted: one that is
    // added afterwards is not picked up.
    void add_agent_service(ServiceState state = ServiceState::Running) {
        fake->add_service("VARNAgent", "VARN Agent Service", state);
    }
    // Counts start calls, so a restart that already fails at its stop is not counted. The number
    // grows over the life of the fake, and a table test has to compare with an earlier value or
    // use a new fake.
    int restarts() const { return fake->count_calls("start VARNAgent"); }

    std::string log_path() const { return conf->config().get_log_path("monitor"); }
    void write_version(std::string_view text) {
        const std::filesystem::path dir = conf->config().get_program_dir("monitor");
        std::filesystem::create_directories(dir);
        courier::test::write_file(dir / "VERSION_monitor", text);
    }

    // Plays the agent's part of a monitor-status request.
    std::optional<StatusRecord> ask_monitor(std::chrono::milliseconds wait = 3000ms) {
        // Sets the event that the responder waits for, then waits for what it puts on the queue;
        // the result is empty when the time runs out. The endpoint has to exist.
        endpoint->manager().monitor_status_event().set();
        return endpoint->manager().monitor_status_queue().take(wait);
    }

    logging::Level old_level = logging::Level::Info;
    std::shared_ptr<FakeServiceControl> fake;
    std::unique_ptr<ScopedServiceControl> scoped;
    // Members are destroyed from the last to the first, so the log handler goes first and the
    // monitor goes before its application, configuration and directory.
    TempDir install;
    std::unique_ptr<TempConfig> conf;
    std::unique_ptr<courier::monitor::Application> app;
    std::shared_ptr<MonitorStatus> status;
    std::unique_ptr<FakeAgentEndpoint> endpoint;
    std::unique_ptr<ForeignProgram> foreign;
    LogCapture log;
};

// ---------------------------------------------------------------------------
// Watchdog

TEST_F(MonitorFixture, UnreachableEndpointRestartsTheAgentsServiceEveryCycle) {
    add_agent_service(ServiceState::Running);
    // Nothing listens on this port. The service is reported as running all the while, which does
    // not save it: an unreachable endpoint leads to a stop and a start.
    start_monitor(free_port());
    ASSERT_TRUE(eventually([&] { return restarts() >= 2; }));
    EXPECT_GE(fake->count_calls("stop VARNAgent"), 2);
    EXPECT_GE(log.count(logging::Level::Warning, "agent doesn't seem to be running"), 2);
    // Polled, since the test may look just between the stop and the start of a further restart.
    EXPECT_TRUE(eventually([&] { return fake->state("VARNAgent") == ServiceState::Running; }));
}

// After the monitor started the agent's installer, which stops the agent's service while
// it replaces the files, the watchdog starts nothing until the install log shows the end
// (or the limit passes), and then restarts a stopped agent as before.
TEST_F(MonitorFixture, AnInstallOfTheAgentHoldsTheWatchdogBack) {
    const struct {
        const char* what;
        bool log_ends;
        std::chrono::milliseconds limit;
        const char* released;  // the line that ends the hold
    } cases[] = {
        {"until the install log shows the end", true, 600s, "the agent's install has ended"},
        {"at most for the limit", false, 800ms, "the agent's install has not ended within"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake = FakeServiceControl::create();
        // Released before the next one is made; a plain assignment would build the new object
        // while the old one is still in place. With a new fake, restarts() begins at 0 for each
        // case.
        scoped.reset();
        scoped = std::make_unique<ScopedServiceControl>(fake);
        add_agent_service(ServiceState::Stopped);
        auto timing = fast_timing();
        // In the first case 600 s are far out of reach, so only the log can end the hold. In the
        // second the log never ends and the 800 ms have to do it.
        timing.install_limit = c.limit;
        make_monitor(free_port(), false, timing);
        const std::string install_log = (install.path() / "agent_install_1.0.1.log").string();
        courier::test::write_file(install_log, "Setup version: 6.4.1\r\n");
        // The install is announced before the threads start. Otherwise the first cycle would find
        // a stopped service and start it.
        app->install_tracker->started("agent", install_log);
        const auto held = [&] {
            return log.count(logging::Level::Warning,
                             "not restarting the agent: its installer, started ");
        };
        // The log lives through both cases, so the lines of this case are counted from here.
        const int held_before = held();
        status->start();

        // Three more held lines stand for three cycles in which a stopped service was seen and
        // left alone.
        ASSERT_TRUE(eventually([&] { return held() >= held_before + 3; }));
        EXPECT_TRUE(log.has(logging::Level::Warning, install_log));
        EXPECT_EQ(restarts(), 0);
        // The file gets the same text with "Log closed." as its last line; that is the end the
        // watchdog looks for.
        if (c.log_ends)
            courier::test::write_file(install_log, "Setup version: 6.4.1\r\nLog closed.\r\n");
        ASSERT_TRUE(eventually([&] { return restarts() >= 1; }));
        EXPECT_TRUE(
            log.has(c.log_ends ? logging::Level::Info : logging::Level::Warning, c.released));
        EXPECT_TRUE(eventually([&] { return fake->state("VARNAgent") == ServiceState::Running; }));
        stop_monitor();
    }
}

TEST_F(MonitorFixture, ReachableAgentWhoseServiceIsStoppedIsStarted) {
    add_agent_service(ServiceState::Stopped);
    endpoint = std::make_unique<FakeAgentEndpoint>(free_port());
    // The record shows a connected and authorized agent, so the state of the service is the one
    // reason left for the start.
    endpoint->set_record(agent_record(100, true));
    start_monitor(endpoint->manager().bound_port());
    ASSERT_TRUE(eventually([&] { return restarts() >= 1; }));
    EXPECT_TRUE(log.has(logging::Level::Warning, "agent doesn't seem to be running"));
    EXPECT_TRUE(eventually([&] { return fake->state("VARNAgent") == ServiceState::Running; }));
}

TEST_F(MonitorFixture, ConnectedOrUnauthorizedAgentIsNeverRestarted) {
    struct Case {
        std::int64_t connected_time;
        bool authorized;
    };
    // The first two agents are connected. The third is disconnected but not authorized: its time
    // is noted in a Debug line and leads to no restart.
    const Case cases[] = {{5, true}, {5, false}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.connected_time << " " << c.authorized);
        add_agent_service(ServiceState::Running);
        endpoint = std::make_unique<FakeAgentEndpoint>(free_port());
        endpoint->set_record(agent_record(c.connected_time, c.authorized));
        const auto started = Clock::now();
        start_monitor(endpoint->manager().bound_port());
        // Well past the disconnected limit, with cycles that got their record.
        ASSERT_TRUE(eventually([&] {
            return endpoint->requests() >= 4 &&
                   Clock::now() - started > 2 * fast_timing().disconnected_limit;
        }));
        // At least four requests and more than 1200 ms have gone by, twice the limit, so a restart
        // would have had its chance.
        EXPECT_EQ(restarts(), 0);
        EXPECT_EQ(fake->count_calls("stop VARNAgent"), 0);
        // The log is kept across the cases, so this also speaks for the earlier ones. The Debug
        // line is looked for only in the last case, the one that is disconnected.
        EXPECT_FALSE(log.has(logging::Level::Warning, "disconnected for at least"));
        if (c.connected_time == 0) {
            EXPECT_TRUE(log.has(logging::Level::Debug, "disconnected for at least "));
        }
        stop_monitor();
        fake->remove_service("VARNAgent");
    }
}

TEST_F(MonitorFixture, DisconnectedAuthorizedAgentIsRestartedAfterTheLimitAndCountsAgain) {
    add_agent_service(ServiceState::Running);
    std::mutex mutex;
    std::vector<Clock::time_point> starts;
    // The hook runs on the thread that makes the service call, so the list needs the mutex, also
    // for the reads at the end.
    fake->set_call_hook([&](const std::string& call) {
        if (call == "start VARNAgent") {
            std::lock_guard lock(mutex);
            starts.push_back(Clock::now());
        }
    });
    endpoint = std::make_unique<FakeAgentEndpoint>(free_port());
    endpoint->set_record(agent_record(0, true));
    // Taken before the start, so the measured span can't come out shorter than the time the
    // watchdog really counted.
    const auto started = Clock::now();
    start_monitor(endpoint->manager().bound_port());
    ASSERT_TRUE(eventually([&] { return restarts() >= 2; }));

    std::lock_guard lock(mutex);
    const auto limit = fast_timing().disconnected_limit;
    EXPECT_GE(starts[0] - started, limit);
    // The count begins again with a restart. If it went on, the second start would follow a cycle
    // after the first, about 100 ms later.
    EXPECT_GE(starts[1] - starts[0], limit);
    // The limit of 600 ms is printed in whole seconds, hence the 0.
    EXPECT_GE(log.count(logging::Level::Warning, "disconnected for at least 0 seconds"), 2);
    EXPECT_FALSE(log.has(logging::Level::Warning, "agent doesn't seem to be running"));
}

TEST_F(MonitorFixture, ConnectionSeenResetsTheDisconnectedCount) {
    add_agent_service(ServiceState::Running);
    std::atomic<Clock::rep> first_start{0};
    fake->set_call_hook([&](const std::string& call) {
        // The exchange succeeds only while the stored value is still 0, so the first start is kept
        // and later ones change nothing.
        Clock::rep none = 0;
        if (call == "start VARNAgent")
            first_start.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    });
    endpoint = std::make_unique<FakeAgentEndpoint>(free_port());
    endpoint->set_record(agent_record(3, true));
    start_monitor(endpoint->manager().bound_port());
    // Connected for longer than the limit, then the connection drops.
    std::this_thread::sleep_for(2 * fast_timing().disconnected_limit);
    ASSERT_TRUE(eventually([&] { return endpoint->requests() >= 3; }));
    // The monitor saw the last connected record no earlier than it was put.
    const auto last_connected = endpoint->set_record(agent_record(0, true));
    ASSERT_TRUE(eventually([&] { return restarts() >= 1; }));
    const Clock::time_point restarted{Clock::duration(first_start.load())};
    // Had the time since the monitor's start been counted, more than 1200 ms would have been over
    // already and the restart would have come in the next cycle. A span of at least 600 ms shows
    // that the count began at the last connected record.
    EXPECT_GE(restarted - last_connected, fast_timing().disconnected_limit);
}

TEST_F(MonitorFixture, NoRecordInTimeEndsTheCycleQuietly) {
    add_agent_service(ServiceState::Running);
    endpoint = std::make_unique<FakeAgentEndpoint>(free_port());
    // The endpoint takes the request and queues nothing. After the 300 ms of status_wait the cycle
    // ends without a verdict: no restart, and no disconnected time is noted.
    endpoint->set_record(std::nullopt);
    const auto started = Clock::now();
    start_monitor(endpoint->manager().bound_port());
    ASSERT_TRUE(eventually([&] {
        return endpoint->requests() >= 3 &&
               Clock::now() - started > 2 * fast_timing().disconnected_limit;
    }));
    EXPECT_EQ(restarts(), 0);
    EXPECT_FALSE(log.has(logging::Level::Debug, "disconnected for at least"));
}

TEST_F(MonitorFixture, ServiceNotInstalledAndUnreachableLogsEveryCycleAndRestartsNothing) {
    start_monitor(free_port());
    ASSERT_TRUE(eventually([&] {
        return log.count(logging::Level::Warning, "agent doesn't seem to be running") >= 3;
    }));
    EXPECT_EQ(fake->count_calls("start"), 0);
    EXPECT_EQ(fake->count_calls("stop"), 0);
    // The empty text matches any line, so this demands that no error at all was logged: a missing
    // service is an ordinary state here.
    EXPECT_FALSE(log.has(logging::Level::Error, ""));
}

TEST_F(MonitorFixture, ServiceInstalledLaterIsNotSeen) {
    start_monitor(free_port());
    // Registered once the monitor has been started. Even after three cycles that miss the agent,
    // this stopped service gets no start call.
    add_agent_service(ServiceState::Stopped);
    ASSERT_TRUE(eventually([&] {
        return log.count(logging::Level::Warning, "agent doesn't seem to be running") >= 3;
    }));
    EXPECT_EQ(fake->count_calls("start"), 0);
}

TEST_F(MonitorFixture, FailedRestartIsLoggedAndTheWatchdogGoesOn) {
    add_agent_service(ServiceState::Running);
    // The restart breaks off at the stop and does not reach the start, so the count stays 0. A
    // second Error line shows that another cycle came after the failure.
    fake->fail_call("stop", 5);
    start_monitor(free_port());
    ASSERT_TRUE(eventually(
        [&] { return log.count(logging::Level::Error, "unable to restart agent") >= 2; }));
    EXPECT_EQ(restarts(), 0);
}

TEST_F(MonitorFixture, FailedServiceQueryIsLoggedAndTheWatchdogGoesOn) {
    add_agent_service(ServiceState::Running);
    endpoint = std::make_unique<FakeAgentEndpoint>(free_port());
    endpoint->set_record(agent_record(5, true));
    // The agent itself is connected and well, so the errors come from the service query alone.
    fake->fail_call("query", 5);
    start_monitor(endpoint->manager().bound_port());
    ASSERT_TRUE(
        eventually([&] { return log.count(logging::Level::Error, "agent check failed") >= 2; }));
    // The responder is untouched by the watchdog's trouble.
    EXPECT_TRUE(ask_monitor());
}

TEST_F(MonitorFixture, DebugModeChoosesTheShortPeriod) {
    for (bool debug : {true, false}) {
        SCOPED_TRACE(debug);
        MonitorStatus::Timing timing = fast_timing();
        // Only the period that the mode selects is short enough to be seen.
        (debug ? timing.period : timing.debug_period) = std::chrono::hours(1);
        add_agent_service(ServiceState::Running);
        endpoint = std::make_unique<FakeAgentEndpoint>(free_port());
        endpoint->set_record(agent_record(5, true));
        start_monitor(endpoint->manager().bound_port(), debug, timing);
        // Two requests within 5 s can't come from a period of one hour, so the watchdog took the
        // other one.
        EXPECT_TRUE(eventually([&] { return endpoint->requests() >= 2; }));
        stop_monitor();
        fake->remove_service("VARNAgent");
    }
}

// The periods the programs use: the watchdog waits 60 seconds (2 in debug mode) before
// each cycle, the first one included. The wait is replaced so that nothing races the
// clock: it records each period asked for and how many checks had ended before it.
// What the programs use (the tests above shorten them): a restart after six minutes
// disconnected, two seconds for the agent's record.
TEST(MonitorTiming, ProgramsRestartAfterSixMinutesAndWaitTwoSecondsForTheRecord) {
    const MonitorStatus::Timing programs;
    EXPECT_EQ(programs.disconnected_limit, std::chrono::seconds(360));
    EXPECT_EQ(programs.status_wait, std::chrono::seconds(2));
}

TEST_F(MonitorFixture, WatchdogWaitsTheRealPeriodBeforeEveryCycle) {
    struct Case {
        bool debug;
        std::chrono::milliseconds period;
    } cases[] = {{false, std::chrono::seconds(60)}, {true, std::chrono::seconds(2)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        add_agent_service(ServiceState::Running);
        endpoint = std::make_unique<FakeAgentEndpoint>(free_port());
        endpoint->set_record(agent_record(5, true));
        struct Wait {
            std::chrono::milliseconds period;
            int checks_before;
        };
        std::mutex mutex;
        std::condition_variable done_cv;
        std::vector<Wait> waits;
        bool done = false;
        // Lines of the previous case are still in the log; the number of checks is counted from
        // here.
        const int earlier = log.count(logging::Level::Debug, "connected_time: ");
        MonitorStatus::Timing timing;  // the programs' periods
        // Takes the place of the sleep and returns at once. True lets the next cycle run, false
        // ends the watchdog.
        timing.watchdog_wait = [&](std::chrono::milliseconds period) {
            std::lock_guard lock(mutex);
            // Each cycle that got the record logs its members, "connected_time" among them.
            waits.push_back(
                {period, log.count(logging::Level::Debug, "connected_time: ") - earlier});
            // Three cycles' worth of waits, then the watchdog ends.
            if (waits.size() < 3) return true;
            done = true;
            done_cv.notify_all();
            return false;
        };
        start_monitor(endpoint->manager().bound_port(), c.debug, timing);
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(done_cv.wait_for(lock, 30s, [&] { return done; }));
        }
        // The callback refers to locals of this loop body, so the threads have to end before the
        // body does. After that the waits can be read without the lock.
        stop_monitor();
        fake->remove_service("VARNAgent");
        ASSERT_EQ(waits.size(), 3u);
        // The entries have to read 0, 1 and 2 checks: the first wait comes before any check, the
        // second after one, the third after two. Each asks for 60 s, or for 2 s in debug mode.
        for (std::size_t i = 0; i < waits.size(); ++i) {
            EXPECT_EQ(waits[i].period, c.period) << i;
            // No check before the first wait; one after each.
            EXPECT_EQ(waits[i].checks_before, static_cast<int>(i)) << i;
        }
    }
}

// A wrong key and a foreign program are survived by both threads: once the real
// endpoint takes the port, the watchdog and the responder work again.
TEST_F(MonitorFixture, WrongKeyOrForeignProgramOnThePortIsSurvived) {
    for (bool wrong_key : {true, false}) {
        SCOPED_TRACE(wrong_key ? "wrong key" : "foreign program");
        add_agent_service(ServiceState::Running);
        const std::uint16_t port = free_port();
        if (wrong_key) {
            endpoint = std::make_unique<FakeAgentEndpoint>(port, "other-key");
            // With the right key this record would bring a restart after the limit. No restart and
            // no request together show that the refused monitor got nothing.
            endpoint->set_record(agent_record(0, true));
        } else {
            foreign = std::make_unique<ForeignProgram>(port);
        }
        start_monitor(port);
        const auto warning = wrong_key ? "refused the key" : "another program answers";
        ASSERT_TRUE(eventually([&] { return log.count(logging::Level::Warning, warning) >= 3; }));
        // Something does answer on the port, so the agent's service is left alone even though no
        // record can be had.
        EXPECT_EQ(restarts(), 0);
        if (wrong_key) {
            EXPECT_EQ(endpoint->requests(), 0);
        }

        // The port has to be free before the next endpoint binds it, and an assignment alone would
        // build the new one first.
        endpoint.reset();
        foreign.reset();
        endpoint = std::make_unique<FakeAgentEndpoint>(port);
        endpoint->set_record(agent_record(5, true));
        // Repeated requests prove the watchdog, the answer below proves the responder.
        EXPECT_TRUE(eventually([&] { return endpoint->requests() >= 2; }));
        EXPECT_TRUE(ask_monitor());

        stop_monitor();
        fake->remove_service("VARNAgent");
    }
}

TEST_F(MonitorFixture, SilentProgramOnThePortIsRestartedOnlyWhenItIsTheAgent) {
    struct Case {
        const char* name;
        // The agent service's main process as the service manager reports it.
        std::optional<std::int64_t> agent_pid;
        bool restarted;
    };
    // The silent program runs inside this test, so the holder of the port has the test's own
    // process id. Reporting that id for the service makes it the agent; self + 1000000 makes it
    // someone else.
    const std::int64_t self = ::getpid();
    const std::vector<Case> cases = {
        {"the agent's own process holds the port", self, true},
        {"another process holds the port", self + 1000000, false},
        {"the agent's process is unknown", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A capture for this case alone. The fixture's log keeps the lines of earlier cases, and
        // the checks that a line is absent would find them.
        LogCapture case_log;
        add_agent_service(ServiceState::Running);
        fake->set_process_id("VARNAgent", c.agent_pid);
        const std::uint16_t port = free_port();
        auto silent = std::make_unique<SilentProgram>(port);
        const int restarts_before = restarts();
        start_monitor(port);
        if (c.restarted) {
            // No answer ever comes, so an attempt ends only when its time limits run out. That
            // takes longer than a refused connection, hence the 20 s.
            ASSERT_TRUE(eventually([&] { return restarts() > restarts_before; }, 20s));
            EXPECT_TRUE(case_log.has(logging::Level::Warning,
                                     "agent does not answer on its status endpoint"));
            EXPECT_TRUE(case_log.has(logging::Level::Warning, "agent doesn't seem to be running"));
            EXPECT_FALSE(case_log.has(logging::Level::Warning, "another program answers"));
        } else {
            ASSERT_TRUE(eventually(
                [&] {
                    return case_log.count(logging::Level::Warning, "another program answers") >= 2;
                },
                20s));
            EXPECT_EQ(restarts(), restarts_before);
            EXPECT_FALSE(case_log.has(logging::Level::Warning, "agent does not answer"));
        }
        stop_monitor();
        silent.reset();
        fake->remove_service("VARNAgent");
    }
}

// ---------------------------------------------------------------------------
// Responder

std::vector<std::string> keys(const StatusRecord& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.items()) out.push_back(k);
    return out;
}

TEST_F(MonitorFixture, AnswersAMonitorStatusRequestWithItsRecord) {
    add_agent_service(ServiceState::Running);
    endpoint = std::make_unique<FakeAgentEndpoint>(free_port());
    endpoint->set_record(agent_record(5, true));
    start_monitor(endpoint->manager().bound_port());
    write_version("2.3.4\n");
    // "partial first" with its line end is 15 bytes and "monitor line" 14, 29 in all. The reported
    // lines leave out the first line even though the file is short. The agent's log gets other
    // text, so a mix-up of the two files would show.
    courier::test::write_file(log_path(), "partial first\r\nmonitor line\r\n");
    courier::test::write_file(conf->config().get_log_path("agent"), "x\r\nagent line\r\n");

    auto record = ask_monitor();
    ASSERT_TRUE(record);
    // Already clear when the record has arrived, so the responder clears the event before it puts
    // its answer on the queue.
    EXPECT_FALSE(endpoint->manager().monitor_status_event().is_set());
    EXPECT_TRUE(log.has(logging::Level::Debug, "got status event"));
    EXPECT_EQ(keys(*record),
              (std::vector<std::string>{"run_time", "update_check", "version", "log", "pid"}));
    EXPECT_EQ((*record)["run_time"], 0);
    const auto& update = (*record)["update_check"];
    EXPECT_EQ(keys(update), (std::vector<std::string>{"updating", "restart_code",
                                                      "since_last_check", "frequency"}));
    EXPECT_EQ(update["updating"], "agent");
    EXPECT_TRUE(update["restart_code"].is_null());
    EXPECT_EQ(update["since_last_check"], "never");
    EXPECT_EQ(update["frequency"], 4321);
    EXPECT_EQ((*record)["version"], "2.3.4");
    const auto& log_info = (*record)["log"];
    EXPECT_EQ(keys(log_info), (std::vector<std::string>{"path", "size", "lines"}));
    EXPECT_EQ(log_info["path"], log_path());
    EXPECT_TRUE(log_path().ends_with("monitor.log"));
    EXPECT_EQ(log_info["size"], 29);
    EXPECT_EQ(log_info["lines"], "monitor line\r\n");
    EXPECT_EQ((*record)["pid"], static_cast<std::int64_t>(::getpid()));

    // And again: one answer per request.
    ASSERT_TRUE(ask_monitor());
    // An answer too many would be left on the queue here.
    EXPECT_EQ(endpoint->manager().monitor_status_queue().qsize(), 0u);
}

TEST_F(MonitorFixture, LogTailFollowsTheStatusReportRule) {
    // No thread is started; the record is built directly on the test's thread.
    make_monitor(free_port());
    const std::string big_line(300, 'x');
    std::string text;
    // Lines are 303 or 304 bytes long, 30390 in all, so the text is longer than the tail may be.
    for (int i = 0; i < 100; ++i) text += std::to_string(i) + big_line + "\r\n";
    courier::test::write_file(log_path(), text);
    const auto record = status->build_status_record();
    EXPECT_EQ(record["log"]["size"], static_cast<std::int64_t>(text.size()));
    EXPECT_EQ(record["log"]["lines"], courier::StatusHandler::read_log_tail(log_path()));
    // At most the last 20480 bytes, starting at a whole line.
    const std::string lines = record["log"]["lines"];
    EXPECT_LE(lines.size(), 20480u);
    // At most one line is lost at the front. The last 67 lines of 304 bytes make 20368; the 112
    // bytes left of 20480 belong to a cut line and are dropped. The bound is 20480 - 300 - 6 =
    // 20174.
    EXPECT_GT(lines.size(), 20480u - big_line.size() - 6);
    ASSERT_TRUE(text.ends_with(lines));
    // The byte before the tail ends a line, so the tail begins with a whole one.
    EXPECT_EQ(text[text.size() - lines.size() - 1], '\n');
}

TEST_F(MonitorFixture, UnreadableValuesAreNullAndTheResponderGoesOn) {
    add_agent_service(ServiceState::Running);
    endpoint = std::make_unique<FakeAgentEndpoint>(free_port());
    endpoint->set_record(agent_record(5, true));
    start_monitor(endpoint->manager().bound_port());

    // No version file, no log file.
    auto record = ask_monitor();
    ASSERT_TRUE(record);
    // What can't be read becomes null in its place; the keys and the log's path stay, and the
    // answer is still sent.
    EXPECT_TRUE((*record)["version"].is_null());
    EXPECT_EQ((*record)["log"]["path"], log_path());
    EXPECT_TRUE((*record)["log"]["size"].is_null());
    EXPECT_TRUE((*record)["log"]["lines"].is_null());
    EXPECT_TRUE(log.has(logging::Level::Warning, "unable to read version"));
    EXPECT_TRUE(log.has(logging::Level::Warning, "unable to read log"));

    // Log bytes that are not UTF-8.
    write_version("1.0.0");
    // 7 bytes for the first line and 14 for the second give 21. The size needs no decoding and is
    // still reported, while lines that are not UTF-8 can't stand in JSON text and become null.
    courier::test::write_file(log_path(), "first\r\nbad \xff\xfe bytes\r\n");
    record = ask_monitor();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["version"], "1.0.0");
    EXPECT_EQ((*record)["log"]["size"], 21);
    EXPECT_TRUE((*record)["log"]["lines"].is_null());

    // The file is read anew for each request, so a readable log brings the lines back.
    courier::test::write_file(log_path(), "first\r\nfine\r\n");
    record = ask_monitor();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["log"]["lines"], "fine\r\n");
}

TEST_F(MonitorFixture, EventSetDuringTheRetrySleepStaysSetAndIsAnswered) {
    const std::uint16_t port = free_port();
    MonitorStatus::Timing timing = fast_timing();
    // With an hour before its first cycle the watchdog stays out of the way, and the failed
    // connection below is the responder's.
    timing.period = std::chrono::hours(1);
    timing.retry_wait = 1500ms;
    start_monitor(port, false, timing);
    // This line marks the failed attempt, after which the responder sleeps for 1500 ms.
    ASSERT_TRUE(
        eventually([&] { return log.has(logging::Level::Debug, "unable to connect to agent"); }));
    // The agent appears and asks while the responder sleeps.
    endpoint = std::make_unique<FakeAgentEndpoint>(port);
    endpoint->manager().monitor_status_event().set();
    std::this_thread::sleep_for(100ms);
    // Only 100 ms of the sleep have passed and nobody has taken the event. It has to outlast the
    // sleep, and the 5 s below leave room for the rest of it.
    EXPECT_TRUE(endpoint->manager().monitor_status_event().is_set());
    auto record = endpoint->manager().monitor_status_queue().take(5000ms);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["update_check"]["updating"], "agent");
    EXPECT_FALSE(endpoint->manager().monitor_status_event().is_set());
}

TEST_F(MonitorFixture, ResponderFindsTheAgentAgainAfterItRestarts) {
    const std::uint16_t port = free_port();
    endpoint = std::make_unique<FakeAgentEndpoint>(port);
    MonitorStatus::Timing timing = fast_timing();
    timing.period = std::chrono::hours(1);
    start_monitor(port, false, timing);
    // This answer proves that the responder was connected before the agent goes away.
    ASSERT_TRUE(ask_monitor());
    // Frees the port for the next endpoint. The responder's connection breaks with it and has to
    // be made again, so the second request gets a longer wait.
    endpoint.reset();
    endpoint = std::make_unique<FakeAgentEndpoint>(port);
    EXPECT_TRUE(ask_monitor(5000ms));
}

// The agent's real side passes the monitor's record on.
TEST_F(MonitorFixture, AgentsStatusServerGetsTheMonitorsRecord) {
    // Port 0 lets the system choose one, and the key is the text of KEY, which the monitor's
    // configuration uses.
    TempConfig agent_conf("[DEFAULT]\nstatus_port = 0\nstatus_key = test-key\n");
    courier::test::FakeAgentFacade agent(agent_conf.config());
    StatusServer server(agent, StatusServer::Timing{50ms, 3000ms}, short_limits());
    server.start();
    // The port reads as 0 until the server is bound, and the monitor needs the real number.
    ASSERT_TRUE(eventually([&] { return server.bound_port() != 0; }));
    add_agent_service(ServiceState::Running);
    start_monitor(server.bound_port());
    write_version("9.9.9");

    StatusRecord record;
    ASSERT_TRUE(eventually(
        [&] {
            // A record with the member "timeout" means that the monitor has not answered in time.
            // This can happen while the responder is still connecting, so the request is repeated.
            record = server.get_monitor_status();
            return !record.contains("timeout");
        },
        10000ms));
    EXPECT_EQ(record["version"], "9.9.9");
    EXPECT_EQ(record["log"]["path"], log_path());
    // The server is a local and is destroyed before TearDown() runs, so the monitor is told to
    // stop while its endpoint is still there.
    status->stop();
}

}  // namespace
