#include <cstdio>
#include <cstdlib>

#include "platform/service_host.h"

namespace courier::platform {

void run_hosted(const ProgramBody& body, const HostOptions&) {
    const int status = body();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

void report_fatal_error(std::string_view) {}

}  // namespace courier::platform
