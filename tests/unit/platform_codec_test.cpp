// The platform's compression and big random numbers through their common interface.
// Built twice on Linux: against the POSIX libraries (zstd, GMP) in the unit suite, and
// against the Windows choices (zlib, Boost.Multiprecision) in a program of its own, so
// that both sides keep the same contract.
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <random>
#include <set>
#include <string>

#include "platform/big_decimal.h"
#include "platform/compression.h"
#include "platform/random_number.h"

namespace courier::test {
namespace {

namespace mp = boost::multiprecision;

std::string row_text(int rows) {
    std::string out = R"({"fields": ["id", "amount", "label"], "data": [)";
    for (int i = 0; i < rows; ++i) {
        if (i != 0) out += ", ";
        out += "[" + std::to_string(i) + ", \"" + std::to_string(i / 7) + ".50\", \"row " +
               std::to_string(i * 2654435761u) + "\"]";
    }
    return out + "]}";
}

std::string noise(std::size_t n) {
    std::mt19937 gen(7);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

struct CompressCase {
    const char* name;
    std::string text;
    bool shrinks;
};

class Compression : public ::testing::TestWithParam<CompressCase> {};

TEST_P(Compression, RestoresExactlyWhatItPacked) {
    const auto& c = GetParam();
    std::string packed;
    ASSERT_EQ(platform::compress(c.text, packed), c.shrinks) << platform::compression_name();
    if (!c.shrinks) return;
    EXPECT_LT(packed.size(), c.text.size());
    std::string text(c.text.size(), '\0');
    std::string error;
    ASSERT_TRUE(platform::decompress(packed, text, error)) << error;
    EXPECT_EQ(text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Compression,
    ::testing::Values(CompressCase{"rows", row_text(100), true},
                      CompressCase{"many_rows", row_text(20000), true},
                      CompressCase{"one_letter_repeated", std::string(100000, 'x'), true},
                      CompressCase{"random_bytes", noise(4096), false},
                      CompressCase{"single_byte", "x", false},
                      CompressCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The stored size is trusted nowhere: a different length or cut-off bytes are refused
// instead of giving a short or padded text.
TEST(Compression, RefusesWrongLengthsAndCutBytes) {
    const std::string original = row_text(200);
    std::string packed;
    ASSERT_TRUE(platform::compress(original, packed));
    struct Case {
        const char* name;
        std::string packed;
        std::size_t size;
    };
    const Case cases[] = {
        {"one byte short", packed, original.size() - 1},
        {"one byte long", packed, original.size() + 1},
        {"cut in half", packed.substr(0, packed.size() / 2), original.size()},
        {"nothing", std::string(), original.size()},
    };
    for (const auto& c : cases) {
        std::string text(c.size, '\0');
        std::string error;
        EXPECT_FALSE(platform::decompress(c.packed, text, error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

// Every group boundary of the recursive conversion (19 digits and doublings of it),
// one below and one above, and a number of the size the random handler makes.
TEST(BigDecimal, MatchesTheLibrarysOwnConversion) {
    std::vector<mp::cpp_int> values = {0, 1, 9, 10};
    mp::cpp_int ten = 10;
    for (unsigned digits : {18u, 19u, 20u, 37u, 38u, 39u, 76u, 77u, 152u, 1000u}) {
        const mp::cpp_int p = mp::pow(ten, digits);
        values.insert(values.end(), {p - 1, p, p + 1});
    }
    // Zeros inside a group must stay: 10^60 + 7 has 54 of them in its low half.
    values.push_back(mp::pow(ten, 60) + 7);
    values.push_back((mp::cpp_int(1) << 102400) - 1);
    std::mt19937_64 gen(3);
    for (int bits : {64, 200, 5000, 33000}) {
        mp::cpp_int v = 0;
        for (int i = 0; i < bits / 64; ++i) v = (v << 64) + gen();
        values.push_back(v);
    }
    for (const auto& v : values) {
        EXPECT_EQ(platform::decimal_text(v), v.str());
        const mp::cpp_int negative = -v;
        EXPECT_EQ(platform::decimal_text(negative), negative.str());
    }
}

TEST(RandomNumbers, StayBelowTheBoundWithoutLeadingZeros) {
    for (unsigned bits : {1u, 63u, 64u, 65u, 1000u, 102400u}) {
        platform::RandomNumbers numbers(bits);
        const mp::cpp_int bound = mp::cpp_int(1) << bits;
        std::set<std::string> seen;
        const int draws = bits > 5000 ? 3 : 40;
        for (int i = 0; i < draws; ++i) {
            const std::string text = numbers.next_decimal();
            ASSERT_FALSE(text.empty());
            ASSERT_TRUE(text == "0" || text.front() != '0') << text.substr(0, 20);
            ASSERT_EQ(text.find_first_not_of("0123456789"), std::string::npos);
            EXPECT_LT(mp::cpp_int(text), bound) << bits << " bits";
            seen.insert(text);
        }
        // One bit gives both values; wider numbers do not repeat.
        EXPECT_EQ(seen.size(), bits == 1 ? 2u : static_cast<std::size_t>(draws)) << bits;
    }
    // Wide numbers use their top bits too (a draw below 2^(bits-8) is 1 in 256).
    platform::RandomNumbers numbers(102400);
    const mp::cpp_int low = mp::cpp_int(1) << (102400 - 8);
    int high = 0;
    for (int i = 0; i < 4; ++i) high += mp::cpp_int(numbers.next_decimal()) >= low;
    EXPECT_GE(high, 3);
}

}  // namespace
}  // namespace courier::test
