// A small Windows service for scripts/windows-check.sh: it hosts an event loop the
// way the product's programs do and ends it through InterruptSource when the
// service manager sends stop. Each pending state is held for the number of
// milliseconds given as the first argument, so callers can see STARTING and
// STOPPING; a second argument, when given, is the stop's own hold (a service that
// takes its time to end).
#include <windows.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <mutex>

#include "platform/interrupt.h"
#include "platform/interrupt_windows.h"

namespace {

SERVICE_STATUS_HANDLE status_handle = nullptr;
std::mutex status_mutex;
SERVICE_STATUS status{};
DWORD pending_ms = 0;
DWORD stop_pending_ms = 0;

void report(DWORD state) {
    std::lock_guard lock(status_mutex);
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwControlsAccepted =
        pending ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PAUSE_CONTINUE;
    status.dwWin32ExitCode = NO_ERROR;
    status.dwWaitHint = pending ? pending_ms + 5000 : 0;
    status.dwCheckPoint = pending ? status.dwCheckPoint + 1 : 0;
    SetServiceStatus(status_handle, &status);
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            report(SERVICE_STOP_PENDING);
            courier::platform::deliver_interrupt();
            return NO_ERROR;
        case SERVICE_CONTROL_PAUSE:
            report(SERVICE_PAUSED);
            return NO_ERROR;
        case SERVICE_CONTROL_CONTINUE:
            report(SERVICE_RUNNING);
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) {
    status_handle =
        RegisterServiceCtrlHandlerExW(argc > 0 ? argv[0] : L"", control_handler, nullptr);
    if (status_handle == nullptr) return;
    report(SERVICE_START_PENDING);

    boost::asio::io_context loop;
    courier::platform::InterruptSource interrupt(loop.get_executor(), [] {});
    Sleep(pending_ms);
    report(SERVICE_RUNNING);
    // The waiting source keeps the loop busy until the stop control arrives.
    loop.run();
    Sleep(stop_pending_ms);
    report(SERVICE_STOPPED);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc > 1) pending_ms = static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10));
    stop_pending_ms =
        argc > 2 ? static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)) : pending_ms;
    wchar_t name[] = L"";
    SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : static_cast<int>(GetLastError());
}
