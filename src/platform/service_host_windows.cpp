#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/interrupt_windows.h"
#include "platform/service_host.h"
#include "platform/wide_text_windows.h"

namespace courier::platform {

namespace {

// How long the service manager is asked to wait while the program closes: the close
// itself takes well under a second; a query stuck in the driver is not waited for.
constexpr DWORD STOP_WAIT_HINT_MS = 15000;

// Set once in service_main, before any control can arrive; read afterwards.
const ProgramBody* hosted_body = nullptr;
std::wstring service_name;
std::atomic<bool> service_main_entered{false};

std::mutex status_mutex;
SERVICE_STATUS_HANDLE status_handle = nullptr;
SERVICE_STATUS status{};

void report(DWORD state, int exit_status = 0) {
    std::lock_guard lock(status_mutex);
    if (status_handle == nullptr) return;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwControlsAccepted = pending ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    status.dwWin32ExitCode = exit_status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_status);
    status.dwWaitHint = pending ? STOP_WAIT_HINT_MS : 0;
    status.dwCheckPoint = pending ? status.dwCheckPoint + 1 : 0;
    SetServiceStatus(status_handle, &status);
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            report(SERVICE_STOP_PENDING);
            deliver_interrupt();
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

[[noreturn]] void end_process(int exit_status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(exit_status);
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) {
    service_main_entered.store(true);
    if (argc > 0 && argv[0] != nullptr) service_name = argv[0];
    {
        std::lock_guard lock(status_mutex);
        status_handle =
            RegisterServiceCtrlHandlerExW(service_name.c_str(), control_handler, nullptr);
    }
    if (status_handle == nullptr) end_process(static_cast<int>(GetLastError()));
    // The program is up as soon as its loop runs; its own start is quick and logged.
    report(SERVICE_RUNNING);
    const int exit_status = (*hosted_body)();
    // The service manager must see STOPPED before the process goes, or it records a crash.
    report(SERVICE_STOPPED, exit_status);
    end_process(exit_status);
}

}  // namespace

void run_hosted(const ProgramBody& body) {
    hosted_body = &body;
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
