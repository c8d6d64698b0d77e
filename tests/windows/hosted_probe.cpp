// A program hosted like the agent and the monitor (platform::run_hosted), for
// scripts/windows/30-e2e.sh: as a service of Wine's service manager and from a console.
//   hosted_probe.exe LOG_FILE STATUS
// Writes "running" to LOG_FILE, waits for the orderly interrupt (the service's stop
// control, or Ctrl+C), writes "interrupted", and ends with STATUS. STATUS "fail" ends at
// once with status 3 after reporting a start failure, as a program does when its
// configuration cannot be read. STATUS "hang" notes the interrupt but never ends, as a
// program whose loop is stuck: the host's stop limit, 3 s here, must end it.
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/interrupt.h"
#include "platform/service_host.h"

namespace {

void append(const std::string& path, const char* line) {
    if (std::FILE* f = std::fopen(path.c_str(), "ab")) {
        std::fprintf(f, "%s\n", line);
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string log = argc > 1 ? argv[1] : "hosted_probe.log";
    const std::string status = argc > 2 ? argv[2] : "0";
    courier::platform::HostOptions options;
    if (status == "hang") options.stop_limit = std::chrono::seconds(3);
    courier::platform::run_hosted([&]() -> int {
        if (status == "fail") {
            std::fprintf(stderr, "hosted_probe: cannot start\n");
            courier::platform::report_fatal_error("hosted_probe: cannot start");
            append(log, "failed");
            return 3;
        }
        boost::asio::io_context loop;
        courier::platform::InterruptSource interrupt(loop.get_executor(), [&] {
            append(log, "interrupted");
            if (status != "hang") loop.stop();
        });
        append(log, "running");
        // The interrupt source alone keeps the loop running until the interrupt; a
        // hanging probe keeps it busy for ever.
        auto work = boost::asio::make_work_guard(loop);
        if (status != "hang") work.reset();
        loop.run();
        return std::stoi(status);
    }, options);
}
