/*
 * Cuts version texts into components and orders two versions by the first component that differs.
 * Parsing strips leading zeros from numbers, and the comparison relies on that to order numbers of
 * any length without converting them.
 */
#include "service/version_compare.h"

#include <fmt/format.h>

namespace courier {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_other(char c) { return !is_digit(c) && !is_lower(c) && c != '.'; }

// Without leading zeros the longer number is the larger, so "10" beats "9"; equal lengths compare
// digit by digit.
std::strong_ordering compare_numbers(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

}  // namespace

Version Version::parse(std::string_view text) {
    if (text.empty()) throw VersionError("empty version text");
    Version v;
    v.text_ = std::string(text);
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '.') {
            ++i;
            continue;
        }
        // The chosen predicate accepts c itself, so each run has at least one character and the
        // loop advances. "1.4rc2" becomes 1, 4, "rc", 2.
        bool (*same_kind)(char) = is_digit(c) ? is_digit : is_lower(c) ? is_lower : is_other;
        std::size_t end = i;
        while (end < text.size() && same_kind(text[end])) ++end;
        std::string run(text.substr(i, end - i));
        if (same_kind == is_digit) {
            // "007" becomes "7"; a run of zeros becomes empty.
            run.erase(0, run.find_first_not_of('0') == std::string::npos
                             ? run.size()
                             : run.find_first_not_of('0'));
            v.components_.push_back({true, std::move(run)});
        } else {
            v.components_.push_back({false, std::move(run)});
        }
        i = end;
    }
    return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
    const auto& ca = a.components();
    const auto& cb = b.components();
    const std::size_t n = std::min(ca.size(), cb.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (ca[i] == cb[i]) continue;
        if (ca[i].is_number != cb[i].is_number) {
            throw VersionError(
                fmt::format("versions '{}' and '{}' cannot be compared", a.text(), b.text()));
        }
        // std::string compares characters as unsigned codes.
        return ca[i].is_number ? compare_numbers(ca[i].text, cb[i].text)
                               : ca[i].text.compare(cb[i].text) <=> 0;
    }
    // All shared components are equal, so the longer version is newer: "1.4" is older than
    // "1.4.0".
    return ca.size() <=> cb.size();
}

bool is_newer(const Version& latest, const Version& running) {
    return compare_versions(latest, running) == std::strong_ordering::greater;
}

}  // namespace courier
