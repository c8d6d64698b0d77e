// cpp_int's own conversion divides by a small power of ten once per group of digits:
// quadratic with a large constant (seconds for a hundred numbers of 100,000 bits).
// Here the number is split at 10^(19 * 2^i) recursively: a handful of big divisions,
// and groups of 19 digits, one machine word each, at the leaves.
#include "platform/big_decimal.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace courier::platform {

namespace mp = boost::multiprecision;

namespace {

constexpr std::uint64_t TEN_19 = 10'000'000'000'000'000'000ull;
constexpr std::size_t LEAF_DIGITS = 19;

// powers[i] = 10^(19 * 2^i), made on demand and shared by all threads.
class Powers {
public:
    const mp::cpp_int& at(std::size_t i) {
        std::lock_guard lock(mutex_);
        if (powers_.empty()) powers_.push_back(std::make_unique<mp::cpp_int>(TEN_19));
        while (powers_.size() <= i) {
            const auto& last = *powers_.back();
            powers_.push_back(std::make_unique<mp::cpp_int>(last * last));
        }
        return *powers_[i];
    }

private:
    std::mutex mutex_;
    // Stable addresses: a reference handed out stays valid while more are added.
    std::vector<std::unique_ptr<mp::cpp_int>> powers_;
};

Powers& powers() {
    static Powers p;
    return p;
}

void append_word(std::uint64_t word, bool pad, std::string& out) {
    std::array<char, LEAF_DIGITS> digits{};
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + word % 10);
        word /= 10;
    } while (word != 0);
    if (pad) out.append(LEAF_DIGITS - n, '0');
    while (n > 0) out.push_back(digits[--n]);
}

// Appends x < 10^(19 * 2^level), padded with zeros to 19 * 2^level digits when pad.
void append_decimal(const mp::cpp_int& x, std::size_t level, bool pad, std::string& out) {
    if (level == 0) {
        append_word(static_cast<std::uint64_t>(x), pad, out);
        return;
    }
    const mp::cpp_int& half = powers().at(level - 1);
    if (!pad && x < half) {
        append_decimal(x, level - 1, false, out);
        return;
    }
    mp::cpp_int high, low;
    mp::divide_qr(x, half, high, low);
    append_decimal(high, level - 1, pad, out);
    append_decimal(low, level - 1, true, out);
}

}  // namespace

std::string decimal_text(const mp::cpp_int& x) {
    std::string out;
    if (x < 0) out.push_back('-');
    const mp::cpp_int magnitude = abs(x);
    std::size_t level = 0;
    while (magnitude >= powers().at(level)) ++level;
    append_decimal(magnitude, level, false, out);
    return out;
}

}  // namespace courier::platform
