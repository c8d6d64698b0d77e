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

// The service's status. Once STOPPED has been reported nothing is reported again: a
// control that comes late (a SHUTDOWN just after the stop) must not bring a stopped
// service back to STOP_PENDING.
std::mutex status_mutex;
SERVICE_STATUS_HANDLE status_handle = nullptr;
SERVICE_STATUS status{};
bool stopped_reported = false;
bool stop_requested = false;

void set_status_locked(DWORD state, DWORD win32_code, DWORD specific_code, DWORD check_point,
                       DWORD wait_hint) {
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = win32_code;
    status.dwServiceSpecificExitCode = specific_code;
    status.dwCheckPoint = check_point;
    status.dwWaitHint = wait_hint;
    SetServiceStatus(status_handle, &status);
}

void report_running() {
    std::lock_guard lock(status_mutex);
    if (status_handle == nullptr || stopped_reported || stop_requested) return;
    set_status_locked(SERVICE_RUNNING, NO_ERROR, 0, 0, 0);
}

// Reports STOPPED, unless it was reported already. Returns whether this call did.
bool report_stopped(DWORD win32_code, DWORD specific_code) {
    std::lock_guard lock(status_mutex);
    if (status_handle == nullptr || stopped_reported) return false;
    stopped_reported = true;
    set_status_locked(SERVICE_STOPPED, win32_code, specific_code, 0, 0);
    return true;
}

bool report_stopped(int exit_status) {
    return exit_status == 0
               ? report_stopped(NO_ERROR, 0)
               : report_stopped(ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(exit_status));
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
            if (report_stopped(StopSchedule::STOP_LIMIT_EXIT_CODE, 0))
                end_process(static_cast<int>(StopSchedule::STOP_LIMIT_EXIT_CODE));
            return;  // the program reported STOPPED itself and is ending the process
        }
        {
            std::lock_guard lock(status_mutex);
            if (stopped_reported) return;
            set_status_locked(SERVICE_STOP_PENDING, NO_ERROR, 0, step.check_point,
                              step.wait_hint_ms);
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
                if (stopped_reported) return NO_ERROR;
                first = !stop_requested;
                stop_requested = true;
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
    report_running();
    const int exit_status = (*hosted_body)();
    // The service manager must see STOPPED before the process goes, or it records a
    // crash. When the stop limit got there first, its STOPPED stands and its own end
    // of the process is under way.
    if (!report_stopped(exit_status)) {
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
