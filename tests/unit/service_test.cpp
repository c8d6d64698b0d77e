#include "config_app/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "config_app/service_manager.h"
#include "fake_service_control.h"
#include "platform/service_control.h"
#include "test_util.h"

namespace courier {
namespace {

using namespace std::chrono_literals;
using platform::ServiceControlError;
using platform::ServiceState;
using test::FakeServiceControl;

// Keeps restarts that go through several polls quick. Tests in which the limit has to expire pass
// their own timing instead.
constexpr RestartTiming FAST{10ms, 500ms};

// Runs the awaitable on a fresh loop and rethrows its failure.
void run_on_loop(asio::io_context& io, asio::awaitable<void> task) {
    // The handler only stores the failure; it is rethrown after run has returned, so it reaches
    // the caller's try block or EXPECT_THROW just as an error from the blocking call would.
    std::exception_ptr failure;
    bool finished = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        failure = e;
        finished = true;
    });
    io.run();
    // An ASSERT leaves only the function it stands in, and for that the function must return void.
    // If the loop ran dry before the task completed, the failure is recorded here and the caller
    // carries on.
    ASSERT_TRUE(finished);
    if (failure) std::rethrow_exception(failure);
}

class ServiceTest : public ::testing::Test {
  protected:
    // The tests rely on this start: the agent is running and the monitor is stopped. Spooler is a
    // service without the VARN prefix, so lookups also have something unrelated to pass over.
    void SetUp() override {
        fake = FakeServiceControl::create();
        fake->add_service("Spooler", "Print Spooler", ServiceState::Running);
        fake->add_service("VARNAgent", "VARN Agent Service", ServiceState::Running);
        fake->add_service("VARNMonitor", "VARN Monitor Service", ServiceState::Stopped);
    }

    // Takes the application name, such as "agent", from which Service derives the name VARNAgent.
    // WService, used directly in other tests, takes the service name or display name itself.
    Service make(std::string_view app, RestartTiming timing = FAST) {
        return Service(app, fake->factory(), timing);
    }

    std::shared_ptr<FakeServiceControl> fake;
};

// --- names -----------------------------------------------------------------

TEST(ServiceName, TitleCasesTheApplicationName) {
    // A letter that follows a non-letter, or starts the name, becomes upper case and the others
    // lower case. So the digit in "abc1def" starts a new word, giving Abc1Def, and MONITOR becomes
    // Monitor. An empty name leaves the bare prefix.
    struct Case {
        std::string_view app;
        std::string_view service;
    } cases[] = {
        {"agent", "VARNAgent"},         {"monitor", "VARNMonitor"}, {"MONITOR", "VARNMonitor"},
        {"my_app", "VARNMy_App"},       {"abc1def", "VARNAbc1Def"}, {"", "VARN"},
        {"two words", "VARNTwo Words"},
    };
    for (const auto& c : cases) EXPECT_EQ(Service::windows_service_name(c.app), c.service) << c.app;
}

TEST_F(ServiceTest, FindsServiceByEitherNameInAnyCase) {
    struct Case {
        std::string given;
        std::string service_name;
    } cases[] = {
        {"VARNAgent", "VARNAgent"},
        {"varnagent", "VARNAgent"},
        {"VARNAGENT", "VARNAgent"},
        {"VARN Monitor Service", "VARNMonitor"},
        {"varn monitor SERVICE", "VARNMonitor"},
        {"print spooler", "Spooler"},
    };
    for (const auto& c : cases) {
        WService service(c.given, fake->factory());
        EXPECT_EQ(service.get_sserv(), c.service_name) << c.given;
        // The text given by the caller is kept as typed, even though the lookup ignored its case
        // and get_sserv returns the registered spelling.
        EXPECT_EQ(service.get_userv(), c.given);
    }
}

TEST_F(ServiceTest, FirstEnumeratedEntryWins) {
    // A service whose display name is another service's key name, listed first.
    auto other = FakeServiceControl::create();
    other->add_service("Decoy", "varnagent");
    other->add_service("VARNAgent", "VARN Agent Service");
    // Both entries match: Decoy through its display name, ignoring case, and the second through
    // its exact service name. The position in the list decides, not the quality of the match.
    WService service("VARNAgent", other->factory());
    EXPECT_EQ(service.get_sserv(), "Decoy");
    EXPECT_EQ(service.get_lserv(), "varnagent");
}

TEST_F(ServiceTest, ApplicationNameAddressesItsService) {
    auto agent = make("agent");
    ASSERT_TRUE(agent.exists());
    EXPECT_TRUE(agent.is_running());
    // One open serves the whole life of the object; exists and is_running work on the handle
    // obtained in the constructor.
    EXPECT_EQ(fake->count_calls("open_service VARNAgent"), 1);
}

TEST_F(ServiceTest, HandlesStayOpenForTheObjectsLifeOnly) {
    {
        WService service("VARNAgent", fake->factory());
        EXPECT_EQ(fake->open_objects(), 2);  // manager connection and service
    }
    EXPECT_EQ(fake->open_objects(), 0);
}

// --- not installed -----------------------------------------------------------

TEST_F(ServiceTest, MissingServiceIsNotInstalledAndEveryOperationIsHarmless) {
    // Has to come before make, because the constructor does the lookup.
    fake->remove_service("VARNAgent");
    testing::internal::CaptureStdout();
    auto agent = make("agent");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error: The VARNAgent service doesn't seem to exist.\n");

    EXPECT_FALSE(agent.exists());
    EXPECT_EQ(agent.get_status(), "Not installed");
    EXPECT_FALSE(agent.is_running());
    // A service that isn't installed counts as stopped, although its status text is not STOPPED.
    // Callers that need to tell the two apart have to ask exists.
    EXPECT_TRUE(agent.is_stopped());
    agent.do_stop();
    agent.do_start();
    agent.do_restart();
    asio::io_context io;
    run_on_loop(io, agent.do_restart_async());

    // The constructor connected and listed the services, found no match and so opened none. None
    // of the operations above reached the control, and the connection has been closed again.
    EXPECT_EQ(fake->calls(), (std::vector<std::string>{"open", "list"}));
    EXPECT_EQ(fake->open_objects(), 0);
}

TEST_F(ServiceTest, EveryConstructionFailureMeansNotInstalledWithoutMessage) {
    // These are the three steps of construction, failed one at a time. The result is the same as
    // for a missing service except that nothing is printed: the message is kept for a list that
    // was read and lacks the name.
    for (std::string kind : {"open", "list", "open_service"}) {
        auto broken = FakeServiceControl::create();
        broken->add_service("VARNAgent", "VARN Agent Service", ServiceState::Running);
        broken->fail_call(kind, 5);  // access denied
        testing::internal::CaptureStdout();
        Service agent("agent", broken->factory(), FAST);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << kind;
        EXPECT_FALSE(agent.exists()) << kind;
        EXPECT_EQ(agent.get_status(), "Not installed") << kind;
        // What was opened before the failing step is released too: when open_service fails, for
        // instance, the manager connection already exists.
        EXPECT_EQ(broken->open_objects(), 0) << kind;
    }
}

TEST_F(ServiceTest, ServiceInstalledLaterStaysNotInstalled) {
    fake->remove_service("VARNAgent");
    testing::internal::CaptureStdout();
    auto agent = make("agent");
    // Ends the capture and drops the message about the missing service, which another test checks.
    testing::internal::GetCapturedStdout();
    fake->add_service("VARNAgent", "VARN Agent Service", ServiceState::Stopped);
    EXPECT_FALSE(agent.exists());
    // The object keeps the result of its first lookup, so this restart does nothing and the newly
    // added service stays stopped. A new object would be needed to find it.
    agent.do_restart();
    EXPECT_EQ(fake->state("VARNAgent"), ServiceState::Stopped);
}

TEST_F(ServiceTest, ProcessWideFactoryIsUsedByDefault) {
    // Makes the fake the process-wide control while installed is in scope, so a Service built
    // without a factory argument picks it up.
    test::ScopedServiceControl installed(fake);
    Service monitor("monitor");
    ASSERT_TRUE(monitor.exists());
    EXPECT_TRUE(monitor.is_stopped());
}

// --- states ------------------------------------------------------------------

TEST_F(ServiceTest, StateTexts) {
    // The two flags are not opposites: in the pending and paused states both are false. The paused
    // group also has no text, so get_status returns an empty optional there.
    struct Case {
        ServiceState state;
        std::optional<std::string> text;
        bool running;
        bool stopped;
    } cases[] = {
        {ServiceState::Stopped, "STOPPED", false, true},
        {ServiceState::StartPending, "STARTING", false, false},
        {ServiceState::StopPending, "STOPPING", false, false},
        {ServiceState::Running, "RUNNING", true, false},
        {ServiceState::Paused, std::nullopt, false, false},
        {ServiceState::PausePending, std::nullopt, false, false},
        {ServiceState::ContinuePending, std::nullopt, false, false},
    };
    auto agent = make("agent");
    for (const auto& c : cases) {
        // The state changes under an existing object, which shows that the answers come from a new
        // query and not from something remembered at construction.
        fake->set_state("VARNAgent", c.state);
        SCOPED_TRACE(std::string(platform::state_name(c.state)));
        EXPECT_EQ(agent.get_status(), c.text);
        EXPECT_EQ(agent.is_running(), c.running);
        EXPECT_EQ(agent.is_stopped(), c.stopped);
    }
}

TEST_F(ServiceTest, ControlErrorsReachTheCallerWithTheirCode) {
    auto agent = make("agent");
    // Set after construction, so the lookup succeeds and the failure hits the query made by
    // get_status.
    fake->fail_call("query", 1053);
    try {
        agent.get_status();
        FAIL() << "no error";
    } catch (const ServiceControlError& e) {
        EXPECT_EQ(e.code(), 1053);
    }
    auto monitor = make("monitor");  // stopped
    try {
        monitor.do_stop();
        FAIL() << "no error";
    } catch (const ServiceControlError& e) {
        EXPECT_EQ(e.code(), platform::service_error::NOT_ACTIVE);
    }
}

// --- restart -----------------------------------------------------------------

// The blocking and the event-loop restart must behave alike.
class RestartTest : public ServiceTest, public ::testing::WithParamInterface<bool> {
  protected:
    // GetParam selects the mode: true runs the coroutine on a loop of its own, false makes the
    // blocking call. Errors leave this helper as exceptions in both modes, so the tests below need
    // no distinction.
    void restart(Service& service) {
        if (GetParam()) {
            asio::io_context io;
            run_on_loop(io, service.do_restart_async());
        } else {
            service.do_restart();
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Modes, RestartTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Async" : "Blocking"; });

TEST_P(RestartTest, RunningServiceIsStoppedThenStarted) {
    // The stop stays pending for three queries and the fourth is the first to see the service
    // stopped. Hence at least four queries are expected between the stop and the start.
    fake->set_transition_queries("VARNAgent", 3);
    auto agent = make("agent");
    restart(agent);
    EXPECT_EQ(fake->state("VARNAgent"), ServiceState::Running);

    auto calls = fake->calls();
    auto stop = std::find(calls.begin(), calls.end(), "stop VARNAgent");
    auto start = std::find(calls.begin(), calls.end(), "start VARNAgent");
    // The test must end here if a call is missing, because the two iterators are used as a range
    // below.
    ASSERT_NE(stop, calls.end());
    ASSERT_NE(start, calls.end());
    // Waited through the stop's pending queries before starting.
    EXPECT_GE(std::count(stop, start, "query VARNAgent"), 4);
    EXPECT_EQ(fake->count_calls("start"), 1);
}

TEST_P(RestartTest, StoppedServiceIsStartedWithoutStop) {
    auto monitor = make("monitor");
    restart(monitor);
    EXPECT_EQ(fake->state("VARNMonitor"), ServiceState::Running);
    EXPECT_EQ(fake->count_calls("stop"), 0);
    EXPECT_EQ(fake->count_calls("start VARNMonitor"), 1);
}

TEST_P(RestartTest, ServiceThatIsNeitherRunningNorStoppedGoesStraightToStart) {
    for (auto state : {ServiceState::Paused, ServiceState::StopPending}) {
        // Neither state leads to a stop, so restart goes directly to start and the control refuses
        // it. The error comes through unchanged, and with two states tried the start count ends at
        // 2.
        fake->set_state("VARNAgent", state);
        auto agent = make("agent");
        try {
            restart(agent);
            FAIL() << "no error";
        } catch (const ServiceControlError& e) {
            EXPECT_EQ(e.code(), platform::service_error::ALREADY_RUNNING);
        }
    }
    EXPECT_EQ(fake->count_calls("stop"), 0);
    EXPECT_EQ(fake->count_calls("start VARNAgent"), 2);
}

TEST_P(RestartTest, ServiceThatNeverRunsEndsTheWaitAtTheLimit) {
    fake->set_start_outcome("VARNMonitor", ServiceState::Stopped);  // dies while starting
    const RestartTiming timing{10ms, 200ms};
    auto monitor = make("monitor", timing);
    auto began = std::chrono::steady_clock::now();
    // The start call itself succeeds, but the service falls back to stopped, so the wait for
    // running goes on until the limit and then throws. The start is not repeated in the meantime,
    // as the count of 1 shows.
    EXPECT_THROW(restart(monitor), ServiceTimeoutError);
    EXPECT_GE(std::chrono::steady_clock::now() - began, timing.limit);
    EXPECT_EQ(fake->count_calls("start"), 1);
}

TEST_P(RestartTest, ServiceThatNeverStopsHasItsProcessEndedThenIsStarted) {
    // Without ending the process, the start meets "already running" on every round.
    fake->set_stop_outcome("VARNAgent", ServiceState::StopPending);
    fake->set_transition_queries("VARNAgent", 1000000);
    fake->set_process_id("VARNAgent", 4242);
    // A new process starts as quickly as ever.
    fake->set_call_hook([this](const std::string& call) {
        if (call == "end_process VARNAgent") fake->set_transition_queries("VARNAgent", 1);
    });
    auto agent = make("agent", {10ms, 100ms});
    restart(agent);
    EXPECT_EQ(fake->state("VARNAgent"), ServiceState::Running);
    auto calls = fake->calls();
    auto stop = std::find(calls.begin(), calls.end(), "stop VARNAgent");
    auto end = std::find(calls.begin(), calls.end(), "end_process VARNAgent");
    auto start = std::find(calls.begin(), calls.end(), "start VARNAgent");
    ASSERT_NE(end, calls.end());
    EXPECT_TRUE(stop < end && end < start);
    EXPECT_EQ(fake->count_calls("end_process"), 1);
}

TEST_P(RestartTest, ServiceWhoseProcessCannotBeEndedIsNotStarted) {
    fake->set_stop_outcome("VARNAgent", ServiceState::StopPending);
    fake->set_transition_queries("VARNAgent", 1000000);
    fake->fail_call("end_process", platform::service_error::ACCESS_DENIED);
    auto agent = make("agent", {10ms, 100ms});
    try {
        restart(agent);
        FAIL() << "no error";
    } catch (const ServiceControlError& e) {
        EXPECT_EQ(e.code(), platform::service_error::ACCESS_DENIED);
    }
    EXPECT_EQ(fake->count_calls("start"), 0);
}

TEST_P(RestartTest, RunningServiceIsNeverEndedByForce) {
    fake->set_transition_queries("VARNAgent", 3);
    auto agent = make("agent");
    restart(agent);
    EXPECT_EQ(fake->count_calls("end_process"), 0);
}

TEST_F(ServiceTest, AsyncRestartKeepsTheLoopFreeAndCallsOffIt) {
    fake->set_transition_queries("VARNAgent", 5);
    std::mutex mutex;
    std::set<std::thread::id> call_threads;
    auto agent = make("agent", {20ms, 5s});
    // Installed after make, because the constructor calls the control on this same thread, which
    // later runs the loop, and would put its id into the set. The lock is needed as the hook runs
    // on whichever thread makes the call.
    fake->set_call_hook([&](const std::string&) {
        std::lock_guard lock(mutex);
        call_threads.insert(std::this_thread::get_id());
    });

    asio::io_context io;
    std::atomic<int> ticks{0};
    // A plain bool is enough: both coroutines run on the one thread inside io.run. It also ends
    // the ticker, without which run would not return.
    bool restarted = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await agent.do_restart_async();
            restarted = true;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (!restarted) {
                ++ticks;
                timer.expires_after(5ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
        },
        asio::detached);
    auto loop_thread = std::this_thread::get_id();
    io.run();

    EXPECT_TRUE(restarted);
    // More than one tick means the ticker was resumed while the restart was still under way, so
    // the restart did not hold up the loop.
    EXPECT_GT(ticks.load(), 1);
    EXPECT_EQ(fake->state("VARNAgent"), ServiceState::Running);
    std::lock_guard lock(mutex);
    EXPECT_FALSE(call_threads.empty());
    // Control calls were made, but none on the thread that ran the loop: the coroutine moves them
    // to another thread because they may block.
    EXPECT_EQ(call_threads.count(loop_thread), 0u);
}

// --- fetchstatus ---------------------------------------------------------------

TEST_F(ServiceTest, FetchStatus) {
    // An empty result has two meanings: the wanted text was not understood, in which case nothing
    // is queried, or the state was reached. Only a timeout has a text. A timeout of zero or less
    // still allows one query, and 1.9 is cut to one whole second, which at two polls a second
    // makes 2 queries.
    struct Case {
        std::string wanted;
        std::optional<double> timeout;
        std::optional<std::string> result;
        int queries;
    } cases[] = {
        {"PAUSED", std::nullopt, std::nullopt, 0},  // not understood: returns at once
        {"", 5.0, std::nullopt, 0},
        {"STOPPED", 0.0, "TIMEDOUT", 1},
        {"stopped", -3.0, "TIMEDOUT", 1},
        {"running", 0.0, std::nullopt, 1},
        {"Running", std::nullopt, std::nullopt, 1},
        {"STARTING", 1.9, "TIMEDOUT", 2},  // whole seconds, two polls each
    };
    WService agent("VARNAgent", fake->factory());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted);
        // The fake's counter runs on through the cases, so the difference is what belongs to this
        // one.
        int before = fake->count_calls("query");
        EXPECT_EQ(agent.fetchstatus(c.wanted, c.timeout), c.result);
        EXPECT_EQ(fake->count_calls("query") - before, c.queries);
    }
}

TEST_F(ServiceTest, FetchStatusWaitsForTheStateToArrive) {
    WService agent("VARNAgent", fake->factory());
    fake->set_transition_queries("VARNAgent", 2);
    // stop returns while the service is still stopping; fetchstatus then polls through the two
    // pending queries. The empty result means that STOPPED arrived before the ten seconds were
    // over.
    agent.stop();
    EXPECT_EQ(agent.fetchstatus("STOPPED", 10.0), std::nullopt);
    EXPECT_EQ(fake->state("VARNAgent"), ServiceState::Stopped);
}

// --- startup types -------------------------------------------------------------

TEST_F(ServiceTest, StartupTypes) {
    // The position in the array is the numeric start type, so the order matters: 2 is automatic,
    // for example. The value 9 further down has no name and gives an empty optional.
    const char* names[] = {"boot", "system", "automatic", "manual", "disabled"};
    for (std::uint32_t value = 0; value < 5; ++value) {
        auto local = FakeServiceControl::create();
        local->add_service("VARNAgent", "VARN Agent Service", ServiceState::Running, value);
        WService agent("VARNAgent", local->factory());
        EXPECT_EQ(agent.infostartup(), names[value]);
    }
    auto odd = FakeServiceControl::create();
    odd->add_service("VARNAgent", "VARN Agent Service", ServiceState::Running, 9);
    EXPECT_EQ(WService("VARNAgent", odd->factory()).infostartup(), std::nullopt);
}

TEST_F(ServiceTest, SetStartupPassesTheDisplayNameAndRefusesUnknownTexts) {
    // Looked up by a lower case service name, yet the change must carry the registered display
    // name, not the text given here.
    WService agent("varnagent", fake->factory());
    agent.setstartup("Automatic");
    EXPECT_EQ(fake->start_type("VARNAgent"), platform::start_type::AUTOMATIC);
    EXPECT_EQ(fake->last_display_name("VARNAgent"), "VARN Agent Service");
    agent.setstartup("DISABLED");
    EXPECT_EQ(fake->start_type("VARNAgent"), platform::start_type::DISABLED);

    EXPECT_THROW(agent.setstartup("sometimes"), std::invalid_argument);
    EXPECT_EQ(fake->start_type("VARNAgent"), platform::start_type::DISABLED);
    // Two changes, not three: the unknown text is rejected before the control is called, which is
    // why the start type is still disabled.
    EXPECT_EQ(fake->count_calls("change_start_type"), 2);
}

// --- systemd -------------------------------------------------------------------

// A stand-in systemctl answering from one file of properties per unit, and
// logging its argument lists.
constexpr std::string_view FAKE_SYSTEMCTL = R"SH(#!/bin/sh
here=$(dirname "$0")
units="$here/units"
printf '%s\n' "$*" >> "$here/calls.log"
cmd=
list=
props=
for a in "$@"; do
    case "$a" in
        --property=*) props=${a#--property=} ;;
        -*) ;;
        *) if [ -z "$cmd" ]; then cmd=$a; else list="$list $a"; fi ;;
    esac
done
get() { sed -n "s/^$2=//p" "$units/$1" | head -n 1; }
put() {
    if grep -q "^$2=" "$units/$1"; then sed -i "s/^$2=.*/$2=$3/" "$units/$1"; else echo "$2=$3" >> "$units/$1"; fi
}
unit=${list# }
case "$cmd" in
    list-units)
        for f in "$units"/*.service; do
            [ -e "$f" ] || continue
            u=$(basename "$f")
            [ "$(get "$u" Listed)" = no ] && continue
            echo "$u loaded $(get "$u" ActiveState) $(get "$u" SubState)   $(get "$u" Description)"
        done ;;
    list-unit-files)
        for f in "$units"/*.service; do
            [ -e "$f" ] || continue
            u=$(basename "$f")
            echo "$u $(get "$u" UnitFileState) enabled"
        done ;;
    show)
        first=1
        for u in $list; do
            [ $first = 1 ] || echo
            first=0
            old_ifs=$IFS
            IFS=,
            for p in $props; do
                if [ -e "$units/$u" ]; then
                    echo "$p=$(get "$u" "$p")"
                elif [ "$p" = LoadState ]; then
                    echo "LoadState=not-found"
                else
                    echo "$p="
                fi
            done
            IFS=$old_ifs
        done ;;
    start|stop)
        if [ ! -e "$units/$unit" ]; then echo "Failed to $cmd $unit: Unit $unit not found." >&2; exit 5; fi
        if [ "$(get "$unit" UnitFileState)" = masked ]; then
            echo "Failed to $cmd $unit: Unit $unit is masked." >&2; exit 1
        fi
        if [ "$cmd" = start ]; then put "$unit" ActiveState active; put "$unit" SubState running
        else put "$unit" ActiveState inactive; put "$unit" SubState dead; fi ;;
    enable) put "$unit" UnitFileState enabled ;;
    disable) put "$unit" UnitFileState disabled ;;
    mask) put "$unit" UnitFileState masked ;;
    unmask) [ "$(get "$unit" UnitFileState)" = masked ] && put "$unit" UnitFileState disabled; true ;;
    *) echo "Unknown command verb $cmd." >&2; exit 1 ;;
esac
)SH";

// Runs the default service control against the script above. Each unit is a small file of
// properties in the units folder, which the script reads and rewrites, so a test can set up a
// state, act through the wrappers and read the outcome back.
class SystemdTest : public ::testing::Test {
  protected:
    // Uses dir, so dir must be declared before env. The path is set before the script exists;
    // SetUp writes it, and no service object is created earlier than that.
    SystemdTest() : env("COURIER_SYSTEMCTL", (dir / "systemctl").c_str()) {}

    void SetUp() override {
        auto script = dir / "systemctl";
        test::write_file(script, FAKE_SYSTEMCTL);
        // A newly written file is not executable, and without this permission the script could not
        // be started.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(dir / "units");
        // The states are the reverse of those in ServiceTest: here the agent is inactive and the
        // monitor is running.
        unit("cron.service", "Regular background program processing daemon", "active", "running",
             "enabled");
        unit("VARNAgent.service", "Courier Agent Service", "inactive", "dead", "disabled");
        unit("VARNMonitor.service", "Courier Monitor", "active", "running", "enabled");
    }

    // With listed set to false the script leaves the unit out of list-units but still reports it
    // in list-unit-files, like a unit that is installed and not loaded. Listed is a property of
    // the script alone.
    void unit(const std::string& name, const std::string& description, const std::string& active,
              const std::string& sub, const std::string& file_state, bool listed = true) {
        test::write_file(dir / "units" / name,
                         "LoadState=loaded\nDescription=" + description + "\nActiveState=" +
                             active + "\nSubState=" + sub + "\nUnitFileState=" + file_state +
                             "\nFreezerState=running\nListed=" + (listed ? "yes" : "no") + "\n");
    }

    // Replaces the text from the key up to the end of its line and leaves the other properties
    // alone. The key is searched as plain text, so it must be given in full: "State" would hit
    // LoadState first. An unknown key fails the assertion and the file stays as it was.
    void set(const std::string& name, const std::string& key, const std::string& value) {
        auto path = dir / "units" / name;
        auto text = test::read_file(path);
        auto at = text.find(key + "=");
        ASSERT_NE(at, std::string::npos);
        auto end = text.find('\n', at);
        text.replace(at, end - at, key + "=" + value);
        test::write_file(path, text);
    }

    // The script appends one line per call, with the arguments joined by spaces. The file does not
    // exist until the script has run once.
    std::string calls() { return test::read_file(dir / "calls.log"); }

    test::TempDir dir;
    test::ScopedEnv env;
};

TEST_F(SystemdTest, FindsUnitsByNameOrDescriptionInAnyCase) {
    unit("VARNHidden.service", "Hidden Courier Unit", "inactive", "dead", "disabled", false);
    struct Case {
        std::string given;
        std::string service_name;
        std::string display_name;
    } cases[] = {
        {"varnagent", "VARNAgent", "Courier Agent Service"},
        {"COURIER AGENT SERVICE", "VARNAgent", "Courier Agent Service"},
        {"VARNMonitor", "VARNMonitor", "Courier Monitor"},
        // Installed but not loaded: found through the unit files.
        {"hidden courier unit", "VARNHidden", "Hidden Courier Unit"},
    };
    for (const auto& c : cases) {
        // Without a factory argument the default control is used, which here runs the script. The
        // service name is the unit name without its .service ending, and the unit's description
        // serves as the display name.
        WService service(c.given);
        EXPECT_EQ(service.get_sserv(), c.service_name) << c.given;
        EXPECT_EQ(service.get_lserv(), c.display_name) << c.given;
    }
}

TEST_F(SystemdTest, MissingUnitOrMissingSystemctlMeansNotInstalled) {
    testing::internal::CaptureStdout();
    Service missing("nothing");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error: The VARNNothing service doesn't seem to exist.\n");
    EXPECT_FALSE(missing.exists());

    // Hides the fixture's setting with a path where no file exists. A tool that can't be run is a
    // failed construction and not a missing service, so nothing is printed this time.
    test::ScopedEnv no_tool("COURIER_SYSTEMCTL", (dir / "absent").c_str());
    testing::internal::CaptureStdout();
    Service agent("agent");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(agent.exists());
}

TEST_F(SystemdTest, StatesMapToStateTexts) {
    struct Case {
        std::string active, sub, freezer;
        std::optional<std::string> text;
    } cases[] = {
        {"active", "running", "running", "RUNNING"},
        {"reloading", "reload", "running", "RUNNING"},
        {"activating", "start-pre", "running", "STARTING"},
        {"deactivating", "stop-sigterm", "running", "STOPPING"},
        {"inactive", "dead", "running", "STOPPED"},
        {"failed", "failed", "running", "STOPPED"},
        {"active", "running", "frozen", std::nullopt},
    };
    // One object goes through all the rows, so each status call must ask systemctl again. A frozen
    // unit gives no text even though it is active, and a failed one counts as stopped.
    WService agent("VARNAgent");
    for (const auto& c : cases) {
        set("VARNAgent.service", "ActiveState", c.active);
        set("VARNAgent.service", "SubState", c.sub);
        set("VARNAgent.service", "FreezerState", c.freezer);
        EXPECT_EQ(agent.status(), c.text) << c.active << "/" << c.freezer;
    }
}

TEST_F(SystemdTest, RestartStartsAndStopsThroughSystemctl) {
    Service agent("agent", platform::service_control_factory(), {10ms, 5s});
    ASSERT_TRUE(agent.exists());
    // The agent's unit starts out inactive, so this adds a start and no stop to the log. The
    // coroutine restart below finds it active and supplies the stop that the log is searched for.
    agent.do_restart();  // stopped: start only
    EXPECT_EQ(agent.get_status(), "RUNNING");
    asio::io_context io;
    run_on_loop(io, agent.do_restart_async());  // running: stop, then start
    EXPECT_EQ(agent.get_status(), "RUNNING");

    auto log = calls();
    // With --no-block systemctl returns before the job is done, so the waiting is left to the
    // restart itself. The -- ends the options, and the newline in the searched text ensures that
    // the unit is the last argument.
    EXPECT_NE(log.find("start --no-block --no-ask-password -- VARNAgent.service\n"),
              std::string::npos);
    EXPECT_NE(log.find("stop --no-block --no-ask-password -- VARNAgent.service\n"),
              std::string::npos);
    EXPECT_EQ(log.find("VARNMonitor.service\n"), std::string::npos);
}

TEST_F(SystemdTest, RefusalsReachTheCaller) {
    WService monitor("VARNMonitor");
    try {
        // The script accepts a start of an active unit without complaint, so this refusal comes
        // from the control, which reports the same code as the fake does. The stop of the inactive
        // agent below works the same way.
        monitor.start();
        FAIL() << "no error";
    } catch (const ServiceControlError& e) {
        EXPECT_EQ(e.code(), platform::service_error::ALREADY_RUNNING);
    }
    WService agent("VARNAgent");
    try {
        agent.stop();
        FAIL() << "no error";
    } catch (const ServiceControlError& e) {
        EXPECT_EQ(e.code(), platform::service_error::NOT_ACTIVE);
    }
    set("VARNAgent.service", "UnitFileState", "masked");
    // The unit is inactive, so the start does reach the script, which refuses a masked unit. Its
    // exit status becomes the error code, and its line on stderr, without the newline, becomes the
    // text.
    try {
        agent.start();
        FAIL() << "no error";
    } catch (const ServiceControlError& e) {
        EXPECT_EQ(e.code(), 1);
        EXPECT_EQ(e.text(), "Failed to start VARNAgent.service: Unit VARNAgent.service is masked.");
    }
}

TEST_F(SystemdTest, StartupTypesMapToUnitFileStates) {
    WService agent("VARNAgent");
    // The word disabled stands for different things on the two sides. A disabled unit file can
    // still be started by hand and reads as manual, while the startup type disabled corresponds to
    // a masked unit. File states without a counterpart, such as generated, give an empty optional.
    struct Case {
        std::string file_state;
        std::optional<std::string> text;
    } reads[] = {{"enabled", "automatic"},
                 {"disabled", "manual"},
                 {"static", "manual"},
                 {"masked", "disabled"},
                 {"generated", std::nullopt}};
    for (const auto& c : reads) {
        set("VARNAgent.service", "UnitFileState", c.file_state);
        EXPECT_EQ(agent.infostartup(), c.text) << c.file_state;
    }

    set("VARNAgent.service", "UnitFileState", "disabled");
    // Goes from manual to disabled, automatic and back to manual, reading the type again after
    // each step. The first step masks the unit, so the next one has to bring it out of that state.
    agent.setstartup("disabled");
    EXPECT_EQ(agent.infostartup(), "disabled");
    agent.setstartup("automatic");
    EXPECT_EQ(agent.infostartup(), "automatic");
    agent.setstartup("manual");
    EXPECT_EQ(agent.infostartup(), "manual");
    // A known startup type, unlike "sometimes" in the test above, but one that systemd units don't
    // have. It therefore fails as a control error and not as an invalid argument, and the unit
    // keeps its manual type.
    EXPECT_THROW(agent.setstartup("boot"), ServiceControlError);
    EXPECT_EQ(agent.infostartup(), "manual");

    auto log = calls();
    EXPECT_NE(log.find("mask --no-ask-password -- VARNAgent.service\n"), std::string::npos);
    EXPECT_NE(log.find("enable --no-ask-password -- VARNAgent.service\n"), std::string::npos);
}

}  // namespace
}  // namespace courier
