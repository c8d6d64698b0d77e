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

// Worker threads may still sit in a database call or a blocked put when the body
// returns; the process ends without waiting for them (platform::run_hosted).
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
        try {
            App app(*config);
            app.run();
        } catch (...) {
            detail::report_fatal(
                fmt::format("{}: {}", program, logging::describe(std::current_exception())));
            return 1;
        }
        return 0;
    });
}

}  // namespace courier
