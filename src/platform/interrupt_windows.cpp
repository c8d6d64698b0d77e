// Interrupts on Windows: each InterruptSource waits on an event of its own through
// the event loop; the console control handler and the service host's stop control
// set the events of every listening source.
#include "platform/interrupt_windows.h"

#include <windows.h>

#include <algorithm>
#include <boost/asio/windows/object_handle.hpp>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/interrupt.h"

namespace courier::platform {

namespace {

// Events of the listening sources. A source takes its event out before closing it,
// so whoever holds the lock may set every event in the list.
std::mutex listeners_mutex;
std::vector<HANDLE> listeners;
bool console_handler_installed = false;
HostMode host_mode = HostMode::Console;
// An interrupt delivered by the service host while nobody listened yet (the stop
// control came before the event loop ran): the next source to listen gets it at once.
bool interrupt_pending = false;

bool set_listeners() {
    std::lock_guard lock(listeners_mutex);
    for (HANDLE event : listeners) SetEvent(event);
    return !listeners.empty();
}

BOOL WINAPI console_handler(DWORD type) {
    ConsoleEvent event;
    switch (type) {
        case CTRL_C_EVENT: event = ConsoleEvent::CtrlC; break;
        case CTRL_BREAK_EVENT: event = ConsoleEvent::CtrlBreak; break;
        case CTRL_CLOSE_EVENT: event = ConsoleEvent::Close; break;
        case CTRL_LOGOFF_EVENT: event = ConsoleEvent::Logoff; break;
        case CTRL_SHUTDOWN_EVENT: event = ConsoleEvent::Shutdown; break;
        default: return FALSE;
    }
    if (console_event_action(event) == ConsoleAction::Ignore) return TRUE;
    // Nobody listening: the next handler (in the end the default one, which ends the
    // process) decides.
    return set_listeners() ? TRUE : FALSE;
}

}  // namespace

struct InterruptSource::Impl {
    Impl(boost::asio::any_io_executor ex, HANDLE event) : raw(event), handle(ex, event) {}
    HANDLE raw;
    boost::asio::windows::object_handle handle;
    std::function<void()> callback;
    bool cancelled = false;
};

void set_host_mode(HostMode mode) {
    std::lock_guard lock(listeners_mutex);
    host_mode = mode;
}

bool deliver_interrupt() {
    std::lock_guard lock(listeners_mutex);
    for (HANDLE event : listeners) SetEvent(event);
    if (listeners.empty()) interrupt_pending = true;
    return !listeners.empty();
}

InterruptSource::InterruptSource(boost::asio::any_io_executor executor,
                                 std::function<void()> on_interrupt) {
    // Manual reset: an interrupt that arrives before the wait starts is not lost.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "CreateEvent");
    impl_ = std::make_shared<Impl>(executor, event);
    impl_->callback = std::move(on_interrupt);
    {
        std::lock_guard lock(listeners_mutex);
        if (!console_handler_installed && console_handler_wanted(host_mode)) {
            console_handler_installed = SetConsoleCtrlHandler(console_handler, TRUE) != FALSE;
        }
        listeners.push_back(event);
        if (interrupt_pending) SetEvent(event);
    }
    impl_->handle.async_wait([impl = impl_](const boost::system::error_code& ec) {
        if (ec || impl->cancelled) return;
        impl->cancelled = true;
        impl->callback();
    });
}

InterruptSource::~InterruptSource() { cancel(); }

void InterruptSource::cancel() {
    if (!impl_) return;
    impl_->cancelled = true;
    {
        std::lock_guard lock(listeners_mutex);
        listeners.erase(std::remove(listeners.begin(), listeners.end(), impl_->raw),
                        listeners.end());
    }
    boost::system::error_code ec;
    impl_->handle.cancel(ec);
}

}  // namespace courier::platform
