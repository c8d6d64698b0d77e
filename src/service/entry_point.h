// The common entry point of both programs: configuration, application, run.
#pragma once

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/service_host.h"
#include "service/config.h"
#include "service/logging_config.h"

namespace courier {

namespace detail {

// An error that ends the program: on standard error, and where an administrator sees it
// when there is no console (the Windows event log of a service).
inline void report_fatal(const std::string& text) {
    fmt::print(stderr, "{}\n", text);
    platform::report_fatal_error(text);
}

}  // namespace detail

// Runs the application until its orderly end (close, "shutdown"), then ends the process
// without destroying the application: its client owns the worker pool, and worker
// threads may still sit in a database call, in a blocked put or on a result that will
// never come. platform::run_hosted ends the process without joining them; under the
// Windows service manager it reports STOPPED first.
template <typename App>
[[noreturn]] void run_program(const char* program) {
    platform::run_hosted([program]() -> int {
        std::unique_ptr<Config> config;
        try {
            config = std::make_unique<Config>();
        } catch (...) {
            // Nothing is logged yet: the error goes to standard error only.
            detail::report_fatal(fmt::format("{}: cannot read the configuration: {}", program,
                                             logging::describe(std::current_exception())));
            return 1;
        }
        // Deliberately never destroyed (see above); the configuration outlives it.
        std::unique_ptr<App> app;
        int status = 0;
        try {
            app = std::make_unique<App>(*config);
            app->run();
        } catch (...) {
            detail::report_fatal(
                fmt::format("{}: {}", program, logging::describe(std::current_exception())));
            status = 1;
        }
        static_cast<void>(app.release());
        static_cast<void>(config.release());
        return status;
    });
}

}  // namespace courier
