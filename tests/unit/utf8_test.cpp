// UTF-8 text: which byte sequences are well formed, what they decode to, and how the
// repairs and the UTF-16 conversions treat what is not.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "service/utf8.h"

namespace courier {
namespace {

using namespace std::string_literals;

TEST(Utf8, DecodesWellFormedSequencesAndRefusesTheRest) {
    struct Case {
        std::string bytes;
        char32_t code_point;
        std::size_t length;  // 0: ill-formed
    } cases[] = {
        {"A", U'A', 1},
        {"\0"s, 0, 1},
        {"\x7f", 0x7F, 1},
        {"\xc2\x80", 0x80, 2},
        {"\xc3\xa9", 0xE9, 2},
        {"\xdf\xbf", 0x7FF, 2},
        {"\xe0\xa0\x80", 0x800, 3},
        {"\xe2\x82\xac", 0x20AC, 3},
        {"\xed\x9f\xbf", 0xD7FF, 3},
        {"\xee\x80\x80", 0xE000, 3},
        {"\xef\xbf\xbf", 0xFFFF, 3},
        {"\xf0\x90\x80\x80", 0x10000, 4},
        {"\xf0\x9f\x98\x80", 0x1F600, 4},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
        // Overlong forms.
        {"\xc0\x80", 0, 0},
        {"\xc1\xbf", 0, 0},
        {"\xe0\x9f\xbf", 0, 0},
        {"\xf0\x8f\xbf\xbf", 0, 0},
        // Surrogates and values above U+10FFFF.
        {"\xed\xa0\x80", 0, 0},
        {"\xed\xbf\xbf", 0, 0},
        {"\xf4\x90\x80\x80", 0, 0},
        {"\xf5\x80\x80\x80", 0, 0},
        {"\xff", 0, 0},
        // A continuation byte alone, a sequence cut short, a lead byte followed by ASCII.
        {"\x80", 0, 0},
        {"\xbf", 0, 0},
        {"\xe2\x82", 0, 0},
        {"\xf0\x9f\x98", 0, 0},
        {"\xc3(", 0, 0},
        {"\xe2\x28\xac", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const auto d = utf8::decode(c.bytes, 0);
        EXPECT_EQ(d.length, c.length);
        if (c.length) {
            EXPECT_EQ(d.code_point, c.code_point);
        }
        EXPECT_EQ(utf8::sequence_length(c.bytes, 0), c.length);
        EXPECT_EQ(utf8::is_valid(c.bytes), c.length == c.bytes.size());
        if (c.length) {
            // Encoding gives the same bytes back.
            std::string encoded;
            utf8::append(encoded, c.code_point);
            EXPECT_EQ(encoded, c.bytes);
        }
    }
}

TEST(Utf8, FindsTheFirstIllFormedByteAndRepairsEachOne) {
    struct Case {
        std::string text;
        std::size_t first_invalid;
        std::string repaired;
        std::size_t code_points;  // of the repaired text
    } cases[] = {
        {"", std::string::npos, "", 0},
        {"plain", std::string::npos, "plain", 5},
        {"caf\xc3\xa9 \xe2\x82\xac", std::string::npos, "caf\xc3\xa9 \xe2\x82\xac", 6},
        {"ab\xff", 2, "ab\xef\xbf\xbd", 3},
        // A sequence cut short at the end: each of its bytes is replaced.
        {"x\xe2\x82", 1, "x\xef\xbf\xbd\xef\xbf\xbd", 3},
        {"\xed\xa0\x80z", 0, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz", 4},
        {"ok\xc3\xa9\xc0\xafok", 4, "ok\xc3\xa9\xef\xbf\xbd\xef\xbf\xbdok", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(utf8::find_invalid(c.text), c.first_invalid);
        const std::string repaired = utf8::to_valid(c.text);
        EXPECT_EQ(repaired, c.repaired);
        EXPECT_TRUE(utf8::is_valid(repaired));
        EXPECT_EQ(utf8::count_code_points(repaired), c.code_points);
    }
}

TEST(Utf8, ConvertsToAndFromUtf16) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
        bool round_trip;
    } cases[] = {
        {"", u"", true},
        {"a\xc3\xa9\xe2\x82\xac", u"a\u00e9\u20ac", true},
        {"\xf0\x9f\x98\x80", u"\U0001F600", true},
        {"\xf4\x8f\xbf\xbf", u"\U0010FFFF", true},
        {"a\xffz", u"a\uFFFDz", false},
        {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.utf8));
        EXPECT_EQ(utf8::to_utf16(c.utf8), c.utf16);
        if (c.round_trip) {
            EXPECT_EQ(utf8::from_utf16(c.utf16), c.utf8);
        }
    }
    // Unpaired surrogates in UTF-16 become U+FFFD; a pair in the wrong order is two.
    const std::u16string lone = {u'a', char16_t(0xD800), u'b', char16_t(0xDC00), char16_t(0xD800)};
    EXPECT_EQ(utf8::from_utf16(lone), "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd");
    // A code point that has no UTF-8 form is appended as U+FFFD.
    std::string out;
    utf8::append(out, 0xD800);
    utf8::append(out, 0x110000);
    EXPECT_EQ(out, "\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace courier
