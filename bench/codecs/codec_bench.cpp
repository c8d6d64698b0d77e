// The random handler's big numbers and the compression of cached replies, through the
// platform layer. Built twice: against the POSIX libraries (zstd, GMP) and against the
// Windows choices (zlib, Boost.Multiprecision), so that scripts/bench.sh can compare
// them on the same machine in interleaved rounds.
//
//   codec_bench [replies]
//
// Prints one line: the libraries, then wall and CPU seconds for 99 numbers below
// 2^102400 as decimal text, and per 100-row reply the wall and CPU microseconds to pack
// and unpack and the packed size as a share of the text.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/compression.h"
#include "platform/random_number.h"

namespace {

struct Clocks {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    std::clock_t cpu = std::clock();
    double wall_s() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    }
    double cpu_s() const { return double(std::clock() - cpu) / CLOCKS_PER_SEC; }
};

// A 100-row reply of the bench table's columns, as the query handler writes it.
std::string row_reply(int first) {
    std::string out =
        R"({"fields": ["id", "amount", "label", "created", "flag", "ratio"], "data": [)";
    for (int i = first; i < first + 100; ++i) {
        if (i != first) out += ", ";
        out += fmt::format(R"([{}, "{}.{:02}", "label {:08x}", "2024-01-{:02} 10:{:02}:{:02}", {}, {}])",
                           i, (i * 37) % 100000, i % 100, static_cast<unsigned>(i) * 2654435761u,
                           1 + i % 28, i / 60 % 60, i % 60, i % 2 ? "true" : "false",
                           (i % 1000) / 8.0);
    }
    return out + "]}";
}

}  // namespace

int main(int argc, char** argv) {
    const int replies = argc > 1 ? std::atoi(argv[1]) : 2000;
    using namespace courier::platform;

    Clocks numbers_clock;
    std::size_t digits = 0;
    {
        RandomNumbers numbers(102400);
        for (int i = 0; i < 99; ++i) digits += numbers.next_decimal().size();
    }
    const double numbers_wall = numbers_clock.wall_s(), numbers_cpu = numbers_clock.cpu_s();

    std::vector<std::string> texts;
    for (int r = 0; r < replies; ++r) texts.push_back(row_reply(r * 100 + 1));
    std::vector<std::string> packed(texts.size());
    std::size_t text_bytes = 0, packed_bytes = 0;
    Clocks pack_clock;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (!compress(texts[i], packed[i])) throw std::runtime_error("a reply did not shrink");
    }
    const double pack_wall = pack_clock.wall_s(), pack_cpu = pack_clock.cpu_s();
    Clocks unpack_clock;
    std::string error;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::string text(texts[i].size(), '\0');
        if (!decompress(packed[i], text, error) || text != texts[i])
            throw std::runtime_error("a reply did not come back: " + error);
        text_bytes += texts[i].size();
        packed_bytes += packed[i].size();
    }
    const double unpack_wall = unpack_clock.wall_s(), unpack_cpu = unpack_clock.cpu_s();

    const double per = 1e6 / replies;
    fmt::print(
        "numbers={} compression={} numbers_wall_s={:.4f} numbers_cpu_s={:.4f} digits={} "
        "reply_bytes={} pack_us={:.2f} pack_cpu_us={:.2f} unpack_us={:.2f} unpack_cpu_us={:.2f} "
        "ratio={:.3f}\n",
        random_numbers_library(), compression_name(), numbers_wall, numbers_cpu, digits,
        text_bytes / replies, pack_wall * per, pack_cpu * per, unpack_wall * per,
        unpack_cpu * per, double(packed_bytes) / double(text_bytes));
}
