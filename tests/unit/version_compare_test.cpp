/*
 * Checks how version texts split into components and how two versions order. The table tests send
 * both texts through Version::parse and compare_versions, once in each direction, so a row covers
 * both orders of the arguments. Where a number meets text at the same position the comparison must
 * throw VersionError, and an empty text must already fail in parsing.
 */
#include "service/version_compare.h"

#include <gtest/gtest.h>

#include <string>

namespace courier {
namespace {

// Returns a std::string so that EXPECT_EQ compares characters, not pointers, against the table's
// literals.
std::string order(const char* a, const char* b) {
    const auto r = compare_versions(Version::parse(a), Version::parse(b));
    return r == std::strong_ordering::less ? "<" : r == std::strong_ordering::greater ? ">" : "==";
}

TEST(VersionCompare, OrdersComparableVersions) {
    struct Case {
        const char* a;
        const char* b;
        const char* expected;
    } cases[] = {
        {"1.10", "1.9", ">"},
        {"1.0.0", "1.0", ">"},
        {"1.2b", "1.2", ">"},
        {"1.2-rc1", "1.2", ">"},
        {"01.2", "1.2", "=="},
        {"1.002", "1.2", "=="},
        {"1.4.0", "1.4.0", "=="},
        {"1.4.0", "1.4", ">"},
        {"1.3.9", "1.4.0", "<"},
        {"1.2a", "1.2b", "<"},
        // A run of other characters is one component; texts compare by codes.
        {"1.2-rc", "1.2_rc", "<"},
        {"1.2RC", "1.2rc", "<"},
        // A trailing blank is one more text component, so the text is newer.
        {"1.4.1 ", "1.4.1", ">"},
        {"1.4.1  ", "1.4.1 ", ">"},
        // Numbers of any length compare by value.
        {"1.123456789012345678901234567890", "1.99999999999999999999999999999", ">"},
        {"1.0", "1.", ">"},
        {"1..2", "1.2", "=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(order(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // The ordering is antisymmetric.
        const std::string reverse = std::string(c.expected) == ">"   ? "<"
                                    : std::string(c.expected) == "<" ? ">"
                                                                     : "==";
        EXPECT_EQ(order(c.b, c.a), reverse) << c.b << " vs " << c.a;
    }
}

// The throw must not depend on which side holds the number, so each pair is also tried swapped.
TEST(VersionCompare, NumberAgainstTextCannotBeCompared) {
    struct Case {
        const char* a;
        const char* b;
    } cases[] = {
        {"1.2.a", "1.2.3"}, {"rev1.3", "1.2"},
        {"1.4.a", "1.4.2"}, {" 1.4.1", "1.4.1"},  // the leading blank meets the number 1
        {"1.2-1", "1.2.1"},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(compare_versions(Version::parse(c.a), Version::parse(c.b)), VersionError)
            << c.a << " vs " << c.b;
        EXPECT_THROW(compare_versions(Version::parse(c.b), Version::parse(c.a)), VersionError)
            << c.b << " vs " << c.a;
    }
}

TEST(VersionCompare, EmptyTextIsAnError) { EXPECT_THROW(Version::parse(""), VersionError); }

TEST(VersionCompare, SplitsIntoComponents) {
    // Dots separate without giving a component, while letters, digits, blanks and other characters
    // form separate runs: "-rc10b" gives "-", "rc", "10", "b".
    const auto v = Version::parse("01.2-rc10b  x.Y");
    std::vector<Version::Component> expected = {
        {true, "1"},  {true, "2"},   {false, "-"}, {false, "rc"}, {true, "10"},
        {false, "b"}, {false, "  "}, {false, "x"}, {false, "Y"},
    };
    EXPECT_EQ(v.components(), expected);
    EXPECT_EQ(v.text(), "01.2-rc10b  x.Y");
    // A number of zeros only keeps no digits but still counts as a component, which is why "1.0.0"
    // ranks above "1.0".
    EXPECT_EQ(Version::parse("0.00").components(),
              (std::vector<Version::Component>{{true, ""}, {true, ""}}));
}

}  // namespace
}  // namespace courier
