/*
 * Rewrites decimal text character by character, never going through a binary number, so that
 * digits and trailing zeros survive. append_scientific_string parses the whole input first and
 * rejects it through bad() before it appends anything, which is what leaves the caller's string
 * unchanged on an error. It then views the number as an integer coefficient times a power of ten,
 * and picks plain or exponent notation from those two.
 */
#include "service/decimal_text.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace courier {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds only `a`, and only ASCII letters whatever the locale; `b` must already be lower case.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

[[noreturn]] void bad(std::string_view text) {
    throw DecimalFormatError("not a decimal number: '" + std::string(text.substr(0, 64)) + "'");
}

void append_exponent(std::string& out, std::int64_t e) {
    out.push_back('E');
    out.push_back(e < 0 ? '-' : '+');
    // Adding one before negating avoids overflow for the smallest int64: -8 becomes 7, then 8.
    const std::uint64_t mag =
        e < 0 ? static_cast<std::uint64_t>(-(e + 1)) + 1 : static_cast<std::uint64_t>(e);
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, mag);
    out.append(buf, r.ptr);
}

}  // namespace

void append_scientific_string(std::string& out, std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::string_view body = text.substr(i);
    if (iequals(body, "nan")) {
        out.append("NaN");
        return;
    }
    if (iequals(body, "infinity") || iequals(body, "inf")) {
        out.append(negative ? "-Infinity" : "Infinity");
        return;
    }

    const std::size_t int_begin = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    const std::string_view int_digits = text.substr(int_begin, i - int_begin);
    std::string_view frac_digits;
    if (i < text.size() && text[i] == '.') {
        const std::size_t frac_begin = ++i;
        while (i < text.size() && is_digit(text[i])) ++i;
        frac_digits = text.substr(frac_begin, i - frac_begin);
    }
    // Input such as "", "-", "." or "E5" ends here.
    if (int_digits.empty() && frac_digits.empty()) bad(text);

    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            exp_negative = text[i] == '-';
            ++i;
        }
        const std::size_t exp_begin = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        // At most 15 exponent digits, leading zeros included, so from_chars cannot overflow and
        // the sums with digit counts below stay within int64.
        if (i == exp_begin || i - exp_begin > 15) bad(text);
        std::int64_t e = 0;
        std::from_chars(text.data() + exp_begin, text.data() + i, e);
        exponent = exp_negative ? -e : e;
    }
    if (i != text.size()) bad(text);
    // Moves the point behind the last digit: "12.50" becomes coefficient 1250 with exponent -2.
    exponent -= static_cast<std::int64_t>(frac_digits.size());

    // The coefficient's digits without leading zeros (at least one digit). The two
    // digit runs are not contiguous in the input, so index them through a helper.
    const std::size_t total = int_digits.size() + frac_digits.size();
    auto digit_at = [&](std::size_t k) {
        return k < int_digits.size() ? int_digits[k] : frac_digits[k - int_digits.size()];
    };
    // Stops before the last digit so that zero keeps one: "0.00" leaves coefficient 0 with
    // exponent -2 and is written "0.00" again.
    std::size_t first = 0;
    while (first + 1 < total && digit_at(first) == '0') ++first;
    const std::size_t ndigits = total - first;
    auto append_digits = [&](std::size_t from, std::size_t to) {  // coefficient positions
        for (std::size_t k = from; k < to; ++k) out.push_back(digit_at(first + k));
    };

    // The power of ten of the leading digit: "0.0000000123" has coefficient 123 and exponent -10,
    // so -8, and takes exponent form.
    const std::int64_t adjusted = exponent + static_cast<std::int64_t>(ndigits) - 1;
    out.reserve(out.size() + ndigits + 16);
    if (negative) out.push_back('-');
    if (exponent <= 0 && adjusted >= -6) {
        if (exponent == 0) {
            append_digits(0, ndigits);
            return;
        }
        // Number of coefficient digits before the point: 1250 with exponent -2 gives 2, "12.50";
        // 100 with exponent -4 gives -1, hence one zero after "0." and "0.0100". The test on
        // `adjusted` limits those zeros to five.
        const std::int64_t point = static_cast<std::int64_t>(ndigits) + exponent;
        if (point > 0) {
            append_digits(0, static_cast<std::size_t>(point));
            out.push_back('.');
            append_digits(static_cast<std::size_t>(point), ndigits);
        } else {
            out.append("0.");
            out.append(static_cast<std::size_t>(-point), '0');
            append_digits(0, ndigits);
        }
        return;
    }
    append_digits(0, 1);
    if (ndigits > 1) {
        out.push_back('.');
        append_digits(1, ndigits);
    }
    append_exponent(out, adjusted);
}

}  // namespace courier
