// Boost.Multiprecision (header-only): builds on any platform, so the benchmarks run
// it on Linux beside GMP.
#include "platform/random_number.h"

#include <cstdint>
#include <random>
#include <vector>

#include "platform/big_decimal.h"

namespace courier::platform {

namespace mp = boost::multiprecision;

struct RandomNumbers::Impl {
    unsigned bits;
    std::mt19937_64 generator;
    std::vector<std::uint64_t> words;
    explicit Impl(unsigned b) : bits(b), words((b + 63) / 64) {
        // Seeded with 256 bits of the system's entropy.
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(),
                           device(), device(), device(), device()};
        generator.seed(seed);
    }
};

RandomNumbers::RandomNumbers(unsigned bits) : impl_(std::make_unique<Impl>(bits)) {}
RandomNumbers::~RandomNumbers() = default;

std::string RandomNumbers::next_decimal() {
    auto& words = impl_->words;
    for (auto& w : words) w = impl_->generator();
    if (const unsigned spare = static_cast<unsigned>(words.size() * 64 - impl_->bits); spare != 0)
        words.back() >>= spare;  // uniform in [0, 2^bits)
    mp::cpp_int value;
    // Most significant word last: import expects it first.
    mp::import_bits(value, words.rbegin(), words.rend());
    return decimal_text(value);
}

const char* random_numbers_library() { return "Boost.Multiprecision"; }

}  // namespace courier::platform
