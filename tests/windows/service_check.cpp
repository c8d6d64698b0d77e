// Runs under Wine from scripts/windows-check.sh: drives the Windows service layer
// against real services of Wine's service manager, registered by the script:
//   CourierProbe (display name "Courier Probe Service") and VARNAgent (display name
//   "Courier Agent Probe"), both service_probe.exe, stopped, start type manual.
// VARNMonitor must not exist. Prints PASS/FAIL per check and "N passed, M failed".
// Usage: service_check.exe EXPECTED_EXE_DIR
#include <windows.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "config_app/service.h"
#include "config_app/service_manager.h"
#include "check_report.h"
#include "platform/interrupt.h"
#include "platform/interrupt_windows.h"
#include "platform/paths.h"
#include "platform/service_control.h"

using namespace courier;
using namespace std::chrono_literals;

using windows_check::expect;
using windows_check::Failure;
using windows_check::check;

namespace {

// Quotes a present value, so that an empty text and a missing one look different in a failure
// message.
std::string show(const std::optional<std::string>& text) {
    return text ? '"' + *text + '"' : std::string("(none)");
}

// Takes optionals on both sides because "no value" is itself an expected result, for example the
// status of a paused service.
void expect_eq(const std::optional<std::string>& got, const std::optional<std::string>& want,
               const std::string& what) {
    if (got != want) throw Failure(what + ": got " + show(got) + ", want " + show(want));
}

// The platform's error code of a control call that must be refused.
template <typename Call>
long refusal_code(Call call) {
    // Only ServiceControlError counts as a refusal; any other exception passes through and fails
    // the surrounding check with its own text.
    try {
        call();
    } catch (const platform::ServiceControlError& e) {
        return e.code();
    }
    throw Failure("the call was not refused");
}

// What body writes on standard output.
std::string captured_stdout(const std::function<void()>& body) {
    std::ostringstream out;
    auto* old = std::cout.rdbuf(out.rdbuf());
    try {
        body();
    } catch (...) {
        // The buffer must be put back before out is destroyed, or later PASS/FAIL lines would be
        // written through a dangling pointer.
        std::cout.rdbuf(old);
        throw;
    }
    std::cout.rdbuf(old);
    return out.str();
}

// Polls the service state directly, so waits here do not depend on the code under test.
void wait_state(WService& service, const std::string& state) {
    // 120 polls with 250 ms between them give the service about 30 seconds.
    for (int i = 0; i < 120; ++i) {
        if (service.status() == state) return;
        Sleep(250);
    }
    throw Failure(service.get_sserv() + " did not reach " + state + ", it is " +
                  show(service.status()));
}

// Waits for the opposite of wait_state: returns the first status that differs from state,
// including no status at all, which wait_state cannot wait for.
std::optional<std::string> wait_left(WService& service, const std::string& state) {
    for (int i = 0; i < 120; ++i) {
        auto now = service.status();
        if (now != state) return now;
        Sleep(250);
    }
    throw Failure(service.get_sserv() + " stayed " + state);
}

// The process id of a running service: a restart must give a new process.
DWORD service_pid(const std::wstring& name) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (scm == nullptr) throw Failure("OpenSCManager failed");
    SC_HANDLE service = OpenServiceW(scm, name.c_str(), SERVICE_QUERY_STATUS);
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    // The && keeps a null handle from being queried, and both handles are closed before the result
    // is judged, so the throw leaks neither.
    BOOL ok = service != nullptr &&
              QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO,
                                   reinterpret_cast<LPBYTE>(&status), sizeof status, &needed);
    if (service != nullptr) CloseServiceHandle(service);
    CloseServiceHandle(scm);
    if (!ok) throw Failure("QueryServiceStatusEx failed");
    return status.dwProcessId;
}

const RestartTiming quick{1s, 30s};

// The folders are compared as exact text, so exe_dir must match in case and must not carry an
// extra trailing backslash.
void check_paths(const std::string& exe_dir) {
    check("path separator is a backslash", [] {
        expect(platform::path_separator() == '\\', "separator");
        expect(platform::join_path("C:\\a\\", "b") == "C:\\a\\b", "join keeps one separator");
    });
    check("data folder is C:\\ProgramData\\Talvero\\Agent", [] {
        auto folder = platform::data_folder();
        expect(folder == "C:\\ProgramData\\Talvero\\Agent", "got " + folder);
    });
    check("executable folder is " + exe_dir, [&] {
        auto folder = platform::executable_dir();
        expect(folder == exe_dir, "got " + folder);
    });
}

void check_lookup() {
    check("lookup by service name in any case", [] {
        for (const char* name : {"CourierProbe", "courierprobe", "COURIERPROBE", "varnagent"}) {
            WService service(name);
            // get_userv keeps the caller's spelling, while get_sserv, checked below, gives the
            // registered one.
            expect(service.get_userv() == name, "userv kept");
        }
        WService service("cOURIERpROBE");
        expect(service.get_sserv() == "CourierProbe", "service name " + service.get_sserv());
        expect(service.get_lserv() == "Courier Probe Service",
               "display name " + service.get_lserv());
    });
    check("lookup by display name in any case", [] {
        for (const char* name :
             {"Courier Probe Service", "courier probe service", "COURIER PROBE SERVICE"}) {
            WService service(name);
            expect(service.get_sserv() == "CourierProbe",
                   std::string(name) + " gave " + service.get_sserv());
        }
        WService agent("courier AGENT probe");
        expect(agent.get_sserv() == "VARNAgent", "agent by display name");
    });
    check("no match fails and tells on standard output", [] {
        bool threw = false;
        auto out = captured_stdout([&] {
            try {
                // This is only the beginning of the display name "Courier Probe Service" and
                // differs from the service name by a blank, so a lookup that accepted partial
                // matches would be caught here.
                WService service("Courier Probe");
            } catch (const std::exception&) {
                // Caught inside the captured body so that captured_stdout returns normally and the
                // printed text can be checked as well.
                threw = true;
            }
        });
        expect(threw, "construction did not fail");
        expect(out == "Error: The Courier Probe service doesn't seem to exist.\n",
               "printed " + out);
    });
}

// The checks share one service and build on each other: it starts out stopped and manual, each
// check relies on the state the one before it left, and the last two hand it back stopped and
// manual.
void check_control() {
    WService probe("CourierProbe");
    check("stopped service: status STOPPED, stop refused as not active", [&] {
        expect_eq(probe.status(), "STOPPED", "status");
        long code = refusal_code([&] { probe.stop(); });
        expect(code == platform::service_error::NOT_ACTIVE, "code " + std::to_string(code));
    });
    check("fetchstatus: unknown state returns nothing, timeout 0 gives TIMEDOUT", [&] {
        // No value comes back both for an unknown state name and for a state already reached, so
        // the return value alone does not tell the two apart.
        expect_eq(probe.fetchstatus("paused", 5), std::nullopt, "unknown state");
        expect_eq(probe.fetchstatus("RUNNING", 0), "TIMEDOUT", "timeout 0");
        // With the same timeout of 0 as above, this must not give TIMEDOUT: the current state has
        // to be looked at before the time limit counts.
        expect_eq(probe.fetchstatus("stopped", 0), std::nullopt, "already there");
    });
    check("start: STARTING, then fetchstatus RUNNING", [&] {
        probe.start();
        // Visible only because service_probe holds each pending state for the milliseconds given
        // as its argument; without that delay the service could be RUNNING before this query.
        expect_eq(probe.status(), "STARTING", "just after start");
        expect_eq(probe.fetchstatus("running", 20), std::nullopt, "fetchstatus");
        expect_eq(probe.status(), "RUNNING", "after fetchstatus");
    });
    check("start of a running service refused as already running", [&] {
        long code = refusal_code([&] { probe.start(); });
        expect(code == platform::service_error::ALREADY_RUNNING, "code " + std::to_string(code));
    });
    check("stop: STOPPING, then fetchstatus STOPPED", [&] {
        probe.stop();
        expect_eq(probe.status(), "STOPPING", "just after stop");
        expect_eq(probe.fetchstatus("Stopped", 20), std::nullopt, "fetchstatus");
        expect_eq(probe.status(), "STOPPED", "after fetchstatus");
    });
    check("restart of a running service runs a new process", [&] {
        probe.start();
        // service_pid needs a live process, so the start has to be complete before the id is
        // taken.
        wait_state(probe, "RUNNING");
        DWORD before = service_pid(L"CourierProbe");
        probe.restart();
        expect_eq(probe.fetchstatus("RUNNING", 20), std::nullopt, "running again");
        expect(service_pid(L"CourierProbe") != before, "same process");
        probe.stop();
        wait_state(probe, "STOPPED");
    });
    check("startup type: read, set in any case, unknown text refused", [&] {
        expect_eq(probe.infostartup(), "manual", "registered as");
        probe.setstartup("Automatic");
        expect_eq(probe.infostartup(), "automatic", "after setstartup");
        bool refused = false;
        try {
            // "demand" is close to the Windows constant SERVICE_DEMAND_START, but the accepted
            // word for that type is "manual".
            probe.setstartup("demand");
        } catch (const std::invalid_argument&) {
            refused = true;
        }
        expect(refused, "unknown type accepted");
        // A refused change must leave the stored type as it was.
        expect_eq(probe.infostartup(), "automatic", "after refused change");
        probe.setstartup("MANUAL");
        expect_eq(probe.infostartup(), "manual", "set back");
        // A new object looks the service up again, which shows that changing the start type left
        // the display name alone.
        WService again("CourierProbe");
        expect(again.get_lserv() == "Courier Probe Service", "display name " + again.get_lserv());
    });
}

// Takes VARNAgent from stopped to running and then restarts it twice, once blocking and once on an
// event loop. It leaves the service running for check_paused.
void check_service_facade() {
    Service agent("agent", platform::service_control_factory(), quick);
    check("Service(\"agent\") finds VARNAgent, stopped", [&] {
        expect(agent.exists(), "not found");
        expect_eq(agent.get_status(), "STOPPED", "status");
        expect(agent.is_stopped() && !agent.is_running(), "is_stopped/is_running");
    });
    check("do_restart of a stopped service starts it", [&] {
        agent.do_restart();
        // Read right after the call with no polling, so do_restart itself has to wait until the
        // service runs.
        expect_eq(agent.get_status(), "RUNNING", "after restart");
        expect(agent.is_running() && !agent.is_stopped(), "is_running/is_stopped");
    });
    check("do_restart of a running service stops and starts it", [&] {
        DWORD before = service_pid(L"VARNAgent");
        agent.do_restart();
        expect(agent.is_running(), "not running");
        expect(service_pid(L"VARNAgent") != before, "same process");
    });
    check("do_restart_async on the event loop", [&] {
        DWORD before = service_pid(L"VARNAgent");
        boost::asio::io_context loop;
        std::exception_ptr failure;
        bool done = false;
        int ticks = 0;
        // A ticking timer shows that the loop keeps serving other work meanwhile.
        boost::asio::steady_timer ticker(loop);
        // A std::function lets the lambda start itself again by name. It is captured by reference,
        // as are ticker and ticks, so all three must outlive loop.run.
        std::function<void()> tick = [&] {
            ticker.expires_after(100ms);
            ticker.async_wait([&](boost::system::error_code ec) {
                if (ec) return;
                ++ticks;
                tick();
            });
        };
        tick();
        boost::asio::co_spawn(loop, agent.do_restart_async(), [&](std::exception_ptr e) {
            failure = e;
            done = true;
            ticker.cancel();
        });
        loop.run();
        // The coroutine's exception is kept by the completion handler and thrown again here,
        // inside the check, so that it is reported under this check's name.
        if (failure) std::rethrow_exception(failure);
        expect(done, "not finished");
        expect(agent.is_running(), "not running");
        expect(service_pid(L"VARNAgent") != before, "same process");
        // The restart has to leave the thread free for at least one 100 ms tick before it
        // completes.
        expect(ticks > 0, "the loop served nothing else");
    });
}

// Uses two views of the same service: direct pauses, resumes and reads it through WService, while
// agent is the Service object whose answers are under test.
void check_paused() {
    Service agent("agent", platform::service_control_factory(), quick);
    WService direct("VARNAgent");
    check("paused service: no status text, neither running nor stopped, restart refused", [&] {
        // Lets the check run even when the earlier checks did not leave the service running.
        if (direct.status() != "RUNNING") {
            direct.start();
            wait_state(direct, "RUNNING");
        }
        direct.pause();
        // A paused service has no status text to wait for, so the wait is for RUNNING to end.
        auto state = wait_left(direct, "RUNNING");
        expect_eq(state, std::nullopt, "status while paused");
        expect_eq(agent.get_status(), std::nullopt, "get_status");
        expect(!agent.is_running() && !agent.is_stopped(), "is_running/is_stopped");
        // A paused service still has its process, so the refusal carries the same code as starting
        // a running one.
        long code = refusal_code([&] { agent.do_restart(); });
        expect(code == platform::service_error::ALREADY_RUNNING, "code " + std::to_string(code));
        direct.resume();
        wait_state(direct, "RUNNING");
    });
    check("do_stop stops the service", [&] {
        agent.do_stop();
        // Waits through the other object first, so the is_stopped test below does not depend on
        // do_stop having waited.
        expect_eq(direct.fetchstatus("STOPPED", 20), std::nullopt, "fetchstatus");
        expect(agent.is_stopped(), "is_stopped");
    });
}

// monitor is held outside the checks because the second one needs the object that the first one
// built before the service existed.
void check_not_installed() {
    std::optional<Service> monitor;
    check("Service(\"monitor\") without VARNMonitor is not installed", [&] {
        // Unlike WService, whose constructor throws for an unknown name, Service prints the
        // message and can still be used.
        auto out = captured_stdout([&] { monitor.emplace("monitor"); });
        expect(!monitor->exists(), "exists");
        expect(out == "Error: The VARNMonitor service doesn't seem to exist.\n", "printed " + out);
        expect_eq(monitor->get_status(), "Not installed", "get_status");
        // A missing service counts as stopped, although its status text is "Not installed" and not
        // "STOPPED".
        expect(!monitor->is_running() && monitor->is_stopped(), "is_running/is_stopped");
        // Each of these calls must return quietly; an exception from one of them would fail the
        // check.
        monitor->do_stop();
        monitor->do_start();
        monitor->do_restart();
    });
    check("a service installed later stays not installed for that object", [&] {
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        expect(scm != nullptr, "OpenSCManager");
        // The service is registered but never started. SERVICE_ALL_ACCESS includes the delete
        // right that DeleteService needs on this same handle.
        SC_HANDLE created = CreateServiceW(
            scm, L"VARNMonitor", L"Courier Monitor Probe", SERVICE_ALL_ACCESS,
            SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
            L"C:\\courier-probe\\service_probe.exe", nullptr, nullptr, nullptr, nullptr, nullptr);
        expect(created != nullptr, "CreateService error " + std::to_string(GetLastError()));
        // Both answers are stored and the service is deleted before either is judged, so a failed
        // expectation does not leave VARNMonitor registered for the next run.
        bool old_sees = monitor->exists();
        Service fresh("monitor");
        bool fresh_sees = fresh.exists();
        DeleteService(created);
        CloseServiceHandle(created);
        CloseServiceHandle(scm);
        expect(!old_sees && monitor->get_status() == "Not installed", "old object changed");
        expect(fresh_sees, "a new object does not find it");
    });
}

void check_interrupt() {
    check("service stop hook interrupts the event loop", [] {
        boost::asio::io_context loop;
        std::thread::id ran_on;
        int calls = 0;
        platform::InterruptSource source(loop.get_executor(), [&] {
            ++calls;
            ran_on = std::this_thread::get_id();
        });
        // One delivery comes from another thread and one from this one, both before the loop runs.
        // Together they must give a single callback, on the thread that calls loop.run.
        std::thread other([] { platform::deliver_interrupt(); });
        other.join();
        platform::deliver_interrupt();
        loop.run();
        expect(calls == 1, "callback ran " + std::to_string(calls) + " times");
        expect(ran_on == std::this_thread::get_id(), "not on the loop's thread");
    });
    check("a cancelled source neither fires nor holds the loop", [] {
        boost::asio::io_context loop;
        bool called = false;
        platform::InterruptSource source(loop.get_executor(), [&] { called = true; });
        source.cancel();
        expect(!platform::deliver_interrupt(), "still listening");
        // Returns at once only if the cancelled source no longer counts as work for the loop;
        // otherwise the check would hang here.
        loop.run();
        expect(!called, "callback ran");
    });
}

// Exit codes of the Ctrl+C child.
constexpr DWORD CHILD_NOT_CALLED = 10;
// The child's codes must stay nonzero, since the parent accepts 0 as the default Ctrl+C exit.
constexpr DWORD CHILD_NO_EVENT = 11;
constexpr DWORD CHILD_SURVIVED = 12;

// In a console of its own: Ctrl+C reaches the source's callback on the loop; once
// the source is cancelled, the next Ctrl+C takes the default action and ends the
// process.
int ctrl_c_child() {
    boost::asio::io_context loop;
    bool called = false;
    platform::InterruptSource source(loop.get_executor(), [&] { called = true; });
    // Bounds the wait: if Ctrl+C never reaches the source, run_one still returns after 20 seconds
    // and the child reports CHILD_NOT_CALLED.
    boost::asio::steady_timer limit(loop, 20s);
    limit.async_wait([&](boost::system::error_code) { loop.stop(); });
    // Group 0 addresses the processes that share this console, which is why the parent gives the
    // child a console of its own.
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return CHILD_NO_EVENT;
    loop.run_one();
    if (!called) return CHILD_NOT_CALLED;
    source.cancel();
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    // Windows runs console control handling on a separate thread, so this one only has to stay
    // alive long enough to be ended.
    Sleep(20000);
    return CHILD_SURVIVED;
}

void check_ctrl_c() {
    check("Ctrl+C interrupts the loop; after cancel it ends the process", [] {
        std::wstring line(MAX_PATH, L'\0');
        DWORD length = GetModuleFileNameW(nullptr, line.data(), static_cast<DWORD>(line.size()));
        // A length equal to the buffer size means the path was cut off, so only a smaller one is
        // accepted.
        expect(length > 0 && length < line.size(), "GetModuleFileName");
        line.resize(length);
        // The quotes keep a path with blanks as one argument, and --ctrl-c sends the new process
        // into ctrl_c_child.
        line = L"\"" + line + L"\" --ctrl-c";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION child{};
        // CreateProcessW may write into the command line, so it gets the string's own buffer and
        // not a literal.
        expect(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE,
                              nullptr, nullptr, &startup, &child),
               "CreateProcess error " + std::to_string(GetLastError()));
        // 60 seconds exceeds the child's two waits of 20 seconds each, so a child that merely
        // fails can still return its own code.
        DWORD waited = WaitForSingleObject(child.hProcess, 60000);
        DWORD code = 0;
        GetExitCodeProcess(child.hProcess, &code);
        // Ends a stuck child before its handles are closed; the expectations come last because
        // they may throw.
        if (waited != WAIT_OBJECT_0) TerminateProcess(child.hProcess, 1);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
        expect(waited == WAIT_OBJECT_0, "the child did not end");
        // The default action exits with STATUS_CONTROL_C_EXIT on Windows and with 0 under
        // Wine 8; the child's own returns are all other codes.
        expect(code == static_cast<DWORD>(STATUS_CONTROL_C_EXIT) || code == 0,
               "child exit code " + std::to_string(code));
    });
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the usage test, because the child also starts with exactly one argument.
    if (argc == 2 && std::string(argv[1]) == "--ctrl-c") return ctrl_c_child();
    if (argc != 2) {
        std::cerr << "usage: service_check EXPECTED_EXE_DIR\n";
        return 2;
    }
    check_paths(argv[1]);
    check_interrupt();
    check_ctrl_c();
    check_lookup();
    check_control();
    // Expects VARNAgent stopped, as the script registered it, so it has to run before
    // check_paused, which starts the service if needed and finally stops it.
    check_service_facade();
    check_paused();
    check_not_installed();
    return windows_check::report().finish();
}
