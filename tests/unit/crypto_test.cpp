/*
 * Checks the platform layer's HMAC-SHA256, random bytes and comparison through their public
 * functions alone, so the same expectations can hold for different implementations. MACs are
 * turned into hex text and compared with known answers. Random output has no known answer, so it
 * is tested by properties that a working generator fails only with negligible chance.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

namespace platform = courier::platform;

// Writes the high half of each byte first, so 0xb0 becomes "b0". The digits are lower case because
// the expected texts are compared as strings.
std::string hex(const platform::Sha256Digest& mac) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto byte : mac) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0f]);
    }
    return out;
}

std::string bytes(unsigned char value, std::size_t n) {
    return std::string(n, static_cast<char>(value));
}

// The test vectors of RFC 4231 (HMAC-SHA256), the same as tests/windows/crypto_check.cpp
// runs against the Windows implementation.
TEST(Crypto, HmacSha256MatchesTheStandardVectors) {
    // The key is the bytes 1 to 25 in order, so a reversed or shifted key would give another MAC.
    std::string counting;
    for (int i = 1; i <= 25; ++i) counting.push_back(static_cast<char>(i));
    struct Case {
        const char* name;
        std::string key;
        std::string data;
        std::string expected;  // shorter than 64 digits: a truncated MAC
    };
    const std::vector<Case> cases = {
        {"1", bytes(0x0b, 20), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", bytes(0xaa, 20), bytes(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", counting, bytes(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"5", bytes(0x0c, 20), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {"6", bytes(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", bytes(0xaa, 131),
         "This is a test using a larger than block-size key and a larger than block-size "
         "data. The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        // Empty key and message: the seam must not refuse them.
        {"empty", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    // Only as many digits as the case expects are compared: 32 digits check the first 16 bytes in
    // case 5, and 64 digits check the whole MAC. An empty expected text would match anything.
    for (const auto& c : cases)
        EXPECT_EQ(hex(platform::hmac_sha256(c.key, c.data)).substr(0, c.expected.size()),
                  c.expected)
            << "case " << c.name;
}

TEST(Crypto, RandomBytesAreFreshAndFillTheBuffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        // Zeroed each time round, so a call that wrote nothing would give four equal buffers and a
        // set of size 1.
        std::array<std::uint8_t, 32> buffer{};
        platform::secure_random_bytes(buffer.data(), buffer.size());
        seen.insert(std::string(buffer.begin(), buffer.end()));
    }
    EXPECT_EQ(seen.size(), 4u);

    // The last bytes of a long buffer are written too (about 390 of 100,000 are zero).
    std::vector<std::uint8_t> big(100000, 0);
    platform::secure_random_bytes(big.data(), big.size());
    std::size_t zeros_in_tail = 0;
    // Each comparison adds 0 or 1. Random data gives about 1000 / 256, or 4, zeros in this tail,
    // while an unwritten tail gives 1000, so the limit of 100 separates the two clearly.
    for (std::size_t i = big.size() - 1000; i < big.size(); ++i) zeros_in_tail += big[i] == 0;
    EXPECT_LT(zeros_in_tail, 100u);
}

// Checks the results only; the time taken is not measured.
TEST(Crypto, ConstantTimeEqual) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    // The strings with a zero byte need their explicit length of 3, or they would end after "a"
    // and compare equal. The pairs of unequal length are tried in both orders, so neither
    // argument's length alone may decide how much is compared.
    const std::vector<Case> cases = {
        {"", "", true},
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"abc", "Abc", false},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {std::string("a\0b", 3), std::string("a\0b", 3), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
