// Throughput of the platform's TLS stream (tls::Stream: OpenSSL on Linux, Schannel
// on Windows) reading a stream of lines, built for both platforms so that
// scripts/bench.sh can run the same client against the same server on each.
//   tls_stream_read URL CA_BUNDLE
// GETs URL (https://host:port/path) with verification on, then reads until the end
// of the stream in 64 KiB reads and finds every line end, as a counting receiver
// does. Prints one line: bytes, lines, wall seconds from the connect to the end,
// CPU seconds of the whole process, MB/s.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "platform/process_info.h"
#include "platform/tls.h"

namespace asio = boost::asio;
using namespace courier;

namespace {

struct Totals {
    unsigned long long bytes = 0;
    unsigned long long lines = 0;
};

asio::awaitable<Totals> read_lines(tls::Context& context, std::string host, std::string port,
                                   std::string target) {
    auto stream = co_await tls::Stream::connect(context, host, port);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + ":" + port +
                                "\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(*stream, asio::buffer(request), asio::use_awaitable);
    Totals totals;
    std::vector<char> buffer(65536);
    for (;;) {
        std::size_t n = 0;
        try {
            n = co_await stream->async_read_some(asio::buffer(buffer), asio::use_awaitable);
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::eof) break;
            throw;
        }
        totals.bytes += n;
        const char* at = buffer.data();
        const char* end = at + n;
        while (const void* nl = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
            ++totals.lines;
            at = static_cast<const char*>(nl) + 1;
        }
    }
    stream->close();
    co_return totals;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tls_stream_read URL CA_BUNDLE\n");
        return 2;
    }
    try {
        // "https://host:port/path"
        const std::string url = argv[1];
        const auto host_at = url.find("://") + 3;
        const auto colon = url.find(':', host_at);
        const auto slash = url.find('/', colon);
        const std::string host = url.substr(host_at, colon - host_at);
        const std::string port = url.substr(colon + 1, slash - colon - 1);
        const std::string target = url.substr(slash);

        platform::ProcessInfo self;
        tls::Context context(argv[2], true);
        asio::io_context loop;
        const auto start = std::chrono::steady_clock::now();
        auto result = asio::co_spawn(loop, read_lines(context, host, port, target), asio::use_future);
        loop.run();
        const Totals totals = result.get();
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto cpu = self.cpu_times();
        std::printf("bytes=%llu lines=%llu wall_s=%.3f cpu_s=%.3f mb_s=%.1f\n", totals.bytes,
                    totals.lines, wall, cpu.user + cpu.system, totals.bytes / wall / 1e6);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tls_stream_read: %s\n", e.what());
        return 1;
    }
}
