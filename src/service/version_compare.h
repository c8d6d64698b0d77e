// Version texts as the version document and the version files carry them, and
// their ordering. A text is cut into number components (runs of digits), text
// components (runs of a-z, or runs of any other characters) and separators (".").
#pragma once

#include <compare>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace courier {

// An empty version text, or two versions that cannot be ordered (a number meets a
// text at the first differing position).
class VersionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Version {
public:
    struct Component {
        bool is_number;
        // Numbers keep their digits without leading zeros ("" for zero), so that any
        // length compares by value.
        std::string text;
        bool operator==(const Component&) const = default;
    };

    // Throws VersionError for an empty text.
    static Version parse(std::string_view text);

    const std::string& text() const { return text_; }
    const std::vector<Component>& components() const { return components_; }

private:
    std::string text_;
    std::vector<Component> components_;
};

// less: a is older than b; greater: a is newer. Throws VersionError when the two
// cannot be ordered.
std::strong_ordering compare_versions(const Version& a, const Version& b);

// True when `latest` is newer than `running`; throws like compare_versions.
bool is_newer(const Version& latest, const Version& running);

}  // namespace courier
