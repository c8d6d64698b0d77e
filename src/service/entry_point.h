// The common entry point of both programs: configuration, application, run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "service/config.h"
#include "service/logging_config.h"

namespace courier {

template <typename App>
int run_program(const char* program) {
    std::unique_ptr<Config> config;
    try {
        config = std::make_unique<Config>();
    } catch (...) {
        // Nothing is logged yet: the error goes to standard error only.
        fmt::print(stderr, "{}: cannot read the configuration: {}\n", program,
                   logging::describe(std::current_exception()));
        return 1;
    }
    int status = 0;
    try {
        App app(*config);
        app.run();
    } catch (...) {
        fmt::print(stderr, "{}: {}\n", program, logging::describe(std::current_exception()));
        status = 1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Worker threads may still sit in a database call or a blocked put; the process
    // ends without waiting for them.
    std::_Exit(status);
}

}  // namespace courier
