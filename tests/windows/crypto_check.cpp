// Runs under Wine (or on Windows): checks the BCrypt side of the crypto seam against
// the HMAC-SHA256 test vectors of RFC 4231 and the endpoint's documented worked
// example, and that the random generator gives bytes that differ between calls.
// Prints PASS/FAIL per check and "N passed, M failed"; exits 1 on any failure.
// Built by the Windows CMake build with the platform library; scripts/windows-check.sh
// runs it (stage scripts/windows/20-crypto.sh).
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/crypto.h"

namespace {

namespace platform = courier::platform;

int passed = 0;
int failed = 0;

void report(bool ok, const std::string& name, const std::string& detail = {}) {
    std::printf("%s: %s%s%s\n", ok ? "PASS" : "FAIL", name.c_str(), detail.empty() ? "" : " - ",
                detail.c_str());
    (ok ? passed : failed)++;
}

std::string hex(const std::uint8_t* data, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
    return out;
}

std::string repeat(unsigned char byte, std::size_t n) { return std::string(n, static_cast<char>(byte)); }

struct Vector {
    const char* name;
    std::string key;
    std::string data;
    const char* expected;  // hex; shorter than 64 digits means a truncated MAC
};

}  // namespace

int main() {
    std::string counting_key;
    for (int i = 1; i <= 25; ++i) counting_key.push_back(static_cast<char>(i));
    const std::vector<Vector> vectors = {
        {"RFC 4231 case 1", repeat(0x0b, 20), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"RFC 4231 case 2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"RFC 4231 case 3", repeat(0xaa, 20), repeat(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"RFC 4231 case 4", counting_key, repeat(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"RFC 4231 case 5 (truncated)", repeat(0x0c, 20), "Test With Truncation",
         "a3b6167473100ee06e0c796c2955552b"},
        {"RFC 4231 case 6", repeat(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"RFC 4231 case 7", repeat(0xaa, 131),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {"endpoint worked example", "example-key",
         "client:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
         "aedaec2b3a1e9a9a696e51c9b3f8ff76675d27e7607addaf081ee5422ca296f9"},
    };
    for (const auto& v : vectors) {
        try {
            const auto mac = platform::hmac_sha256(v.key, v.data);
            const std::string expected = v.expected;
            const std::string got = hex(mac.data(), mac.size()).substr(0, expected.size());
            report(got == expected, v.name, got == expected ? "" : "got " + got);
        } catch (const std::exception& e) {
            report(false, v.name, e.what());
        }
    }

    try {
        std::uint8_t a[32] = {};
        std::uint8_t b[32] = {};
        platform::secure_random_bytes(a, sizeof a);
        platform::secure_random_bytes(b, sizeof b);
        const std::string ha = hex(a, sizeof a);
        const std::string hb = hex(b, sizeof b);
        report(ha != hb && ha != std::string(64, '0'), "random bytes differ between calls",
               ha + " " + hb);
        std::vector<std::uint8_t> big(100000, 0);
        platform::secure_random_bytes(big.data(), big.size());
        std::size_t zeros = 0;
        for (auto byte : big) zeros += byte == 0;
        // About 390 expected; all zeros would mean nothing was written.
        report(zeros < 1000, "a large request is filled", std::to_string(zeros) + " zero bytes");
    } catch (const std::exception& e) {
        report(false, "random bytes", e.what());
    }

    report(platform::constant_time_equal("abc", "abc") && !platform::constant_time_equal("abc", "abd") &&
               !platform::constant_time_equal("abc", "ab"),
           "constant-time comparison");

    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
