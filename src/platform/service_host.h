// How a program's body is hosted by the operating system. On Windows a program that
// the Service Control Manager started runs under the service dispatcher: the stop and
// shutdown controls deliver the same interrupt as Ctrl+C on a console, the service
// shows STOP_PENDING while the program closes and STOPPED with its exit status once
// the body has returned. Started from a console (and always on POSIX) the body simply
// runs on the main thread.
#pragma once

#include <functional>
#include <string_view>

namespace courier::platform {

// The program's body; returns the exit status.
using ProgramBody = std::function<int()>;

// Runs body as described above, then ends the process with its exit status without
// waiting for other threads (workers may sit in a database call). Standard output and
// error are flushed first; under the service manager, STOPPED is reported first.
[[noreturn]] void run_hosted(const ProgramBody& body);

// Records an error that ends the program where an administrator finds it without a
// console: under the service manager, the Windows event log under the service's name.
// Elsewhere nothing (the caller writes it to standard error as well).
void report_fatal_error(std::string_view text);

}  // namespace courier::platform
