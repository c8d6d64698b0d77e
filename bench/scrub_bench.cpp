// The support bundle's secret masking on a log tail as large as the bundle takes
// (5 MiB): a log in which a 4-character secret occurs on every few bytes against the
// same size of log in which it never occurs, in interleaved rounds. The masking is one
// pass over the text, so the dense log may cost a small multiple of the clean one (its
// output is larger), never a factor that grows with the number of occurrences.
//
//   scrub_bench [rounds]
//
// Prints one line per round (wall and CPU seconds of each log, the ratio), then the
// medians and the median of the per-round ratios against the bound, PASS or MISS.
// Exits 1 when a round collected nothing or an output is wrong.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "config_app/diagnose/support_bundle.h"

namespace {

// Dense over clean, median of the rounds: the bound of a linear pass.
constexpr double MAX_RATIO = 4.0;

struct Sample {
    double wall_s = 0;
    double cpu_s = 0;
};

template <typename F>
Sample measure(F&& f) {
    const auto wall = std::chrono::steady_clock::now();
    const std::clock_t cpu = std::clock();
    f();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count(),
            double(std::clock() - cpu) / CLOCKS_PER_SEC};
}

// Lines of `piece` repeated, up to `size` bytes.
std::string log_of(const std::string& piece, std::size_t size) {
    std::string out;
    out.reserve(size);
    while (out.size() + piece.size() <= size) out += piece;
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const std::vector<std::string> secrets = {"abcd", "db-password-long-77", "status-key-1"};
    const std::size_t size = courier::bundle::LOG_TAIL_BYTES;
    // "abcd" 6 times in 55 bytes: about 570,000 times in 5 MiB.
    const std::string dense =
        log_of("10:00:00,000 DEBUG abcd abcd=abcd,abcd;abcd/abcd end\r\n", size);
    const std::string clean =
        log_of("10:00:00,000 DEBUG wxyz wxyz=wxyz,wxyz;wxyz/wxyz end\r\n", size);
    std::size_t occurrences = 0;
    for (auto at = dense.find("abcd"); at != std::string::npos; at = dense.find("abcd", at + 4))
        ++occurrences;
    fmt::print("scrub: {} bytes per log, the secret {} times in the dense one\n", size,
               occurrences);

    std::vector<double> ratios, dense_wall, clean_wall, dense_cpu, clean_cpu;
    for (int round = 1; round <= rounds; ++round) {
        std::string out_dense, out_clean;
        // Alternate which goes first, so that neither always meets a warm cache.
        Sample d, c;
        if (round % 2) {
            d = measure([&] { out_dense = courier::bundle::scrub(dense, secrets); });
            c = measure([&] { out_clean = courier::bundle::scrub(clean, secrets); });
        } else {
            c = measure([&] { out_clean = courier::bundle::scrub(clean, secrets); });
            d = measure([&] { out_dense = courier::bundle::scrub(dense, secrets); });
        }
        if (out_dense.find("abcd") != std::string::npos ||
            out_dense.size() != dense.size() + 4 * occurrences || out_clean != clean) {
            fmt::print("scrub: round {}: wrong output\n", round);
            return 1;
        }
        if (c.wall_s <= 0 || d.wall_s <= 0) continue;  // no sample from this round
        ratios.push_back(d.wall_s / c.wall_s);
        dense_wall.push_back(d.wall_s);
        clean_wall.push_back(c.wall_s);
        dense_cpu.push_back(d.cpu_s);
        clean_cpu.push_back(c.cpu_s);
        fmt::print(
            "scrub round {}: dense {:.4f} s wall / {:.4f} s CPU, clean {:.4f} s wall / {:.4f} s "
            "CPU, ratio {:.2f}\n",
            round, d.wall_s, d.cpu_s, c.wall_s, c.cpu_s, ratios.back());
    }
    if (ratios.empty()) {
        fmt::print("scrub: no round collected a sample\n");
        return 1;
    }
    const double ratio = median(ratios);
    fmt::print(
        "scrub medians ({} rounds): dense {:.4f} s wall / {:.4f} s CPU, clean {:.4f} s wall / "
        "{:.4f} s CPU; dense/clean {:.2f} (bound {:.1f}) {}\n",
        ratios.size(), median(dense_wall), median(dense_cpu), median(clean_wall),
        median(clean_cpu), ratio, MAX_RATIO, ratio <= MAX_RATIO ? "PASS" : "MISS");
    return 0;
}
