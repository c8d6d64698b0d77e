// Version texts from the version document and version files: parsing, and an
// ordering that holds together (antisymmetric, reflexive, transitive).
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "service/version_compare.h"

using namespace courier;

namespace {

// A pair that compare_versions refuses becomes nullopt, so the checks below can treat "cannot be
// compared" as an answer of its own instead of ending the run.
std::optional<std::strong_ordering> order(const Version& a, const Version& b) {
    try {
        return compare_versions(a, b);
    } catch (const VersionError&) {
        return std::nullopt;
    }
}

std::strong_ordering flip(std::strong_ordering o) {
    if (o == std::strong_ordering::less) return std::strong_ordering::greater;
    if (o == std::strong_ordering::greater) return std::strong_ordering::less;
    return o;
}

}  // namespace

// Input: up to three version texts separated by "\n".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<Version> versions;
    // An empty line is refused and not stored, so it does not count toward the three: "1\n\n2"
    // yields two versions. Text after the third stored version is not read.
    while (versions.size() < 3) {
        const auto nl = rest.find('\n');
        const std::string_view text = rest.substr(0, nl);
        try {
            versions.push_back(Version::parse(text));
            if (versions.back().text() != text) __builtin_trap();
        } catch (const VersionError&) {
            if (!text.empty()) __builtin_trap();  // only the empty text is refused
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    for (const auto& a : versions) {
        // nullopt also differs from equal, so a version that cannot be compared with itself traps
        // here too.
        if (order(a, a) != std::strong_ordering::equal) __builtin_trap();
        for (const auto& b : versions) {
            const auto ab = order(a, b);
            const auto ba = order(b, a);
            if (ab.has_value() != ba.has_value()) __builtin_trap();
            // The check above makes ba hold a value whenever ab does, so *ba can be read.
            if (ab && *ab != flip(*ba)) __builtin_trap();
            if (ab && is_newer(a, b) != (*ab == std::strong_ordering::greater)) __builtin_trap();
        }
    }
    if (versions.size() == 3) {
        const auto ab = order(versions[0], versions[1]);
        const auto bc = order(versions[1], versions[2]);
        const auto ac = order(versions[0], versions[2]);
        // Only strict chains count: a < b and b < c demand a < c. A chain with an equal or
        // incomparable pair in it is not tested.
        if (ab && bc && ac && *ab == *bc && *ab != std::strong_ordering::equal && *ac != *ab)
            __builtin_trap();
    }
    return 0;
}
