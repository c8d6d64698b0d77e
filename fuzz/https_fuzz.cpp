// The update check's handling of what the version server answers: the HTTP response
// (status line, headers, chunked or sized body, limits) and the version document in
// it, over a real TLS connection to a loopback peer that sends the input as the
// response. The first byte picks the reader:
//   even: one whole update check (UpdateChecker::check_update), fresh for each input,
//         so a restart code is only ever seen for the first time (no service restart)
//         and update attempts are recorded, not run;
//   odd:  a download (https::download), body streamed in pieces.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "fuzz_util.h"
#include "service/config.h"
#include "service/https_client.h"
#include "service/update_check.h"

using namespace courier;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

struct Setup {
    Setup() {
        fuzz::quiet_debug_logging();
        const auto dir = fuzz::scratch_dir() / "https";
        fuzz::write_text(dir / "config.ini", "[DEFAULT]\nversion_url = https://127.0.0.1:" +
                                                 std::to_string(peer.port()) + "/version\n");
        // The installed version the check compares with: <exe dir>/../agent/VERSION_agent.
        fuzz::write_text(dir / "agent" / "VERSION_agent", "1.4.2\n");
        config = std::make_unique<Config>((dir / "config.ini").string(), dir.string(),
                                          (dir / "bin").string());
        context = std::make_shared<tls::Context>(fuzz::certs().ca_cert.string(), true);
    }
    fuzz::TlsPeer peer;
    std::unique_ptr<Config> config;
    std::shared_ptr<tls::Context> context;
};

Setup& setup() {
    static Setup* s = new Setup;
    return *s;
}

https::Limits limits() {
    https::Limits l;
    l.connect = 5s;
    l.document = 2s;
    l.idle = 2s;
    l.total = 5s;
    l.max_document_bytes = 64 * 1024;
    l.max_download_bytes = 64 * 1024;
    return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Setup& s = setup();
    const bool download = (data[0] & 1) != 0;
    const std::string response(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::thread server([&] {
        if (!s.peer.accept()) return;
        if (!s.peer.read_head()) return;
        s.peer.write(response);
        s.peer.finish(5s);
    });

    asio::io_context io;
    std::exception_ptr failure;
    if (download) {
        std::uint64_t received = 0;
        auto sink = [&received](const char*, std::size_t n) {
            if (n == 0 || n > 1024) __builtin_trap();
            received += n;
        };
        asio::co_spawn(
            io,
            https::download(*s.context, "https://127.0.0.1:" + std::to_string(s.peer.port()) + "/x",
                            sink, limits()),
            [&](std::exception_ptr e, int) { failure = e; });
        io.run();
        if (received > limits().max_download_bytes) __builtin_trap();
    } else {
        int attempts = 0;
        UpdateChecker checker(s.context, *s.config, io, "agent",
                              [&attempts](std::string, asio::awaitable<void>) { ++attempts; });
        checker.set_limits(limits());
        asio::co_spawn(io, checker.check_update(), [&](std::exception_ptr e) { failure = e; });
        io.run();
    }
    server.join();
    // Failures are the caller's to report (the task list logs them); only the
    // sanitizers' findings and hangs count here.
    (void)failure;
    return 0;
}
