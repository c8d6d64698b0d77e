// How a program's body is hosted by the operating system. On Windows a program that
// the Service Control Manager started runs under the service dispatcher: the stop and
// shutdown controls deliver the same interrupt as Ctrl+C on a console (no console
// handler is installed there), the service shows STOP_PENDING with an advancing check
// point while the program closes and STOPPED with its exit status once the body has
// returned, or with ERROR_TIMEOUT once the stop limit has passed (StopSchedule). Started from a console (and always on POSIX) the body simply
// runs on the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace courier::platform {

// The program's body; returns the exit status.
using ProgramBody = std::function<int()>;

struct HostOptions {
    // Under the service manager: how long after a stop control the program may take
    // to close before the host reports STOPPED (with the Windows error code
    // ERROR_TIMEOUT) and ends the process itself. See StopSchedule.
    std::chrono::milliseconds stop_limit = std::chrono::seconds(20);
};

// Runs body as described above, then ends the process with its exit status without
// waiting for other threads and without running any library's exit code (workers may
// sit in a database call, holding a driver's locks). Standard output and error are
// flushed first; under the service manager, STOPPED is reported first, exactly once.
[[noreturn]] void run_hosted(const ProgramBody& body, const HostOptions& options = {});

// Records an error that ends the program where an administrator finds it without a
// console: under the service manager, the Windows event log under the service's name.
// Elsewhere nothing (the caller writes it to standard error as well).
void report_fatal_error(std::string_view text);

}  // namespace courier::platform
