#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "platform/interrupt_windows.h"
#include "platform/service_host.h"
#include "platform/service_stop.h"
#include "platform/wide_text_windows.h"

namespace courier::platform {

namespace {

// Set once in run_hosted / service_main, before any control can arrive; read afterwards.
const ProgramBody* hosted_body = nullptr;
HostOptions host_options;
std::wstring service_name;
std::atomic<bool> service_main_entered{false};

// The service's status, reported in the order that ServiceStatusTracker decides: once
// STOPPED has been reported nothing is reported again, so that a control that comes
// late (a SHUTDOWN just after the stop) cannot bring a stopped service back.
std::mutex status_mutex;
SERVICE_STATUS_HANDLE status_handle = nullptr;
ServiceStatusTracker tracker;

// Reports what the tracker decided, if anything; under status_mutex. Returns whether
// something was reported.
bool send_locked(const std::optional<ServiceStatusTracker::Report>& report) {
    if (!report || status_handle == nullptr) return false;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    switch (report->state) {
        case ServiceStatusTracker::State::Running: status.dwCurrentState = SERVICE_RUNNING; break;
        case ServiceStatusTracker::State::StopPending:
            status.dwCurrentState = SERVICE_STOP_PENDING;
            break;
        case ServiceStatusTracker::State::Stopped: status.dwCurrentState = SERVICE_STOPPED; break;
    }
    status.dwControlsAccepted =
        report->accepts_stop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = report->win32_exit_code;
    status.dwServiceSpecificExitCode = report->specific_exit_code;
    status.dwCheckPoint = report->check_point;
    status.dwWaitHint = report->wait_hint_ms;
    SetServiceStatus(status_handle, &status);
    return true;
}

[[noreturn]] void end_process(int exit_status) {
    // Every log record is written through and flushed when it is made; the standard
    // streams may still hold text.
    std::fflush(stdout);
    std::fflush(stderr);
    // Not ExitProcess or exit: they run every library's detach code while the worker
    // threads are gone mid-call, and a driver's detach can wait for ever on a lock that
    // a vanished worker held, with the status port still bound.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exit_status));
    for (;;) Sleep(INFINITE);
}

// Runs from the first stop control on: advances the check point every tick; once the
// limit has passed, reports STOPPED and ends the process without the program.
void watch_stop() {
    const StopSchedule schedule(host_options.stop_limit);
    const auto begin = std::chrono::steady_clock::now();
    for (;;) {
        const auto elapsed = std::chrono::duration_cast<StopSchedule::Duration>(
            std::chrono::steady_clock::now() - begin);
        const StopSchedule::Step step = schedule.at(elapsed);
        if (step.limit_reached) {
            bool reported = false;
            {
                std::lock_guard lock(status_mutex);
                reported = send_locked(tracker.stopped_by_limit());
            }
            if (reported) end_process(static_cast<int>(StopSchedule::STOP_LIMIT_EXIT_CODE));
            return;  // the program reported STOPPED itself and is ending the process
        }
        {
            std::lock_guard lock(status_mutex);
            if (tracker.stopped()) return;
            send_locked(tracker.stop_pending(step));
        }
        const auto next = std::min(StopSchedule::TICK * step.check_point, schedule.limit());
        std::this_thread::sleep_until(begin + next);
    }
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN: {
            bool first = false;
            {
                std::lock_guard lock(status_mutex);
                if (tracker.stopped()) return NO_ERROR;
                first = tracker.stop_requested();
            }
            if (first) {
                try {
                    std::thread(watch_stop).detach();
                } catch (...) {
                    // Without the watch the program still closes; only the limit is lost.
                }
            }
            deliver_interrupt();
            return NO_ERROR;
        }
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) {
    service_main_entered.store(true);
    set_host_mode(HostMode::ServiceManager);
    if (argc > 0 && argv[0] != nullptr) service_name = argv[0];
    {
        std::lock_guard lock(status_mutex);
        status_handle =
            RegisterServiceCtrlHandlerExW(service_name.c_str(), control_handler, nullptr);
    }
    if (status_handle == nullptr) end_process(static_cast<int>(GetLastError()));
    // The program is up as soon as its loop runs; its own start is quick and logged.
    {
        std::lock_guard lock(status_mutex);
        send_locked(tracker.running());
    }
    const int exit_status = (*hosted_body)();
    // The service manager must see STOPPED before the process goes, or it records a
    // crash. When the stop limit got there first, its STOPPED stands and its own end
    // of the process is under way.
    bool reported = false;
    {
        std::lock_guard lock(status_mutex);
        reported = send_locked(tracker.stopped_with_status(exit_status));
    }
    if (!reported) {
        for (;;) Sleep(INFINITE);
    }
    end_process(exit_status);
}

}  // namespace

void run_hosted(const ProgramBody& body, const HostOptions& options) {
    hosted_body = &body;
    host_options = options;
    wchar_t any_name[] = L"";
    SERVICE_TABLE_ENTRYW table[] = {{any_name, service_main}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table)) {
        // The dispatcher returns once the service reported STOPPED, which service_main
        // does just before it ends the process with the body's status: let it, rather
        // than race it with a status of our own. Without a start it never ran at all.
        if (service_main_entered.load()) {
            for (;;) Sleep(INFINITE);
        }
        end_process(1);
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        // Started by the service manager, but the dispatcher could not take over: a
        // console run now would be a service that never reports.
        std::fprintf(stderr, "cannot start the service dispatcher (error %lu)\n",
                     static_cast<unsigned long>(error));
        end_process(1);
    }
    // Not started by the service manager: a console program (or one started by
    // another program) runs as it does everywhere else.
    end_process(body());
}

void report_fatal_error(std::string_view text) {
    if (service_name.empty()) return;
    HANDLE source = RegisterEventSourceW(nullptr, service_name.c_str());
    if (source == nullptr) return;
    const std::wstring wide = widen(std::string(text));
    LPCWSTR strings[] = {wide.c_str()};
    ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

}  // namespace courier::platform
