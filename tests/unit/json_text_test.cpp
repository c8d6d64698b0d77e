/*
 * Pins down the exact text a JSON writer produces and the input and call orders it refuses. Table
 * tests compare strings, doubles and integers with literal output, and the writer tests chain
 * calls to check separators, nesting and the state left after an error. A fixture then generates
 * random values from a seeded generator, writes them, and reads them back through nlohmann's
 * parser. That second half covers combinations the tables do not list, and relies on the generator
 * producing only values the writer accepts.
 */
#include "service/json_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace {

using courier::json::append_double;
using courier::json::dump;
using courier::json::EncodingError;
using courier::json::quote;
using courier::json::Writer;

// append_double() adds to an existing string, so this starts from an empty one to get the number's
// text alone.
std::string dbl(double d) {
    std::string out;
    append_double(out, d);
    return out;
}

struct StringCase {
    const char* name;
    std::string input;
    // Includes the surrounding quotes, so the empty input expects two quote characters.
    std::string expected;
};

TEST(JsonTextString, EscapesExactly) {
    const StringCase cases[] = {
        {"empty", "", R"("")"},
        {"plain", "abc XYZ 019 ~", R"("abc XYZ 019 ~")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"solidus kept", "a/b</script>", R"("a/b</script>")"},
        {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"delete", "\x7f", R"("\u007f")"},
        {"latin", "caf\xc3\xa9", R"("caf\u00e9")"},
        {"two-byte upper bound", "\xdf\xbf", R"("\u07ff")"},
        {"cjk", "\xe4\xb8\xad\xe6\x96\x87", R"("\u4e2d\u6587")"},
        {"bmp top", "\xef\xbf\xbf", R"("\uffff")"},
        {"emoji", "\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
        {"highest code point", "\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
        {"crlf in text", "line1\r\nline2", R"("line1\r\nline2")"},
        {"mixed", "x\xc3\xa9y\"\xf0\x9f\x98\x80z", R"("x\u00e9y\"\ud83d\ude00z")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.input), c.expected) << c.name;
}

// Besides broken sequences, this covers bytes that would decode but are forbidden: c0 af is a
// two-byte spelling of 0x2f, ed a0 80 is the surrogate U+D800, and f4 90 80 80 is U+110000, one
// past the last code point.
TEST(JsonTextString, RejectsInvalidUtf8) {
    const std::pair<const char*, std::string> cases[] = {
        {"stray continuation", "a\x80"},
        {"overlong two-byte", "\xc0\xaf"},
        {"overlong two-byte c1", "\xc1\xbf"},
        {"overlong three-byte", "\xe0\x80\xaf"},
        {"overlong four-byte", "\xf0\x80\x80\xaf"},
        {"encoded high surrogate", "\xed\xa0\x80"},
        {"encoded low surrogate", "\xed\xbf\xbf"},
        {"above U+10FFFF", "\xf4\x90\x80\x80"},
        {"f5 lead", "\xf5\x80\x80\x80"},
        {"ff byte", "\xff"},
        {"truncated two-byte", "ab\xc3"},
        {"truncated three-byte", "\xe4\xb8"},
        {"truncated four-byte", "\xf0\x9f\x98"},
        {"lead followed by ascii", "\xc3("},
        {"bad second continuation", "\xe4\xb8("},
    };
    for (const auto& [name, input] : cases) EXPECT_THROW(quote(input), EncodingError) << name;
}

// A refused string must leave behind neither an opening quote nor a comma; otherwise "b" would
// follow a stray separator.
TEST(JsonTextString, FailedStringLeavesWriterUsable) {
    Writer w;
    w.begin_array().value("a");
    EXPECT_THROW(w.value(std::string_view("\xff")), EncodingError);
    w.value("b").end_array();
    EXPECT_EQ(w.str(), R"(["a", "b"])");
}

// The digits are the fewest that read back as the same double. Magnitudes from 1e-4 up to but not
// including 1e16 are positional, with .0 added to whole numbers; others take an exponent of at
// least two digits. 9999999999999998.0 is the last double below the upper switch, as neighbours
// there are 2 apart. Zero keeps its sign.
TEST(JsonTextFloat, ShortestFormAndSwitchPoints) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {2.0, "2.0"},
        {-2.0, "-2.0"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.00012, "0.00012"},
        {0.0001, "0.0001"},
        {-0.0001, "-0.0001"},
        {0.00009999, "9.999e-05"},
        {0.00001, "1e-05"},
        {-0.00001, "-1e-05"},
        {1.2345e-7, "1.2345e-07"},
        {123456789012345.0, "123456789012345.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {-1e16, "-1e+16"},
        {1.5e16, "1.5e+16"},
        {1e22, "1e+22"},
        {1e100, "1e+100"},
        {1e300, "1e+300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {123.456, "123.456"},
        {-1234.5, "-1234.5"},
        {100.0, "100.0"},
        {3.141592653589793, "3.141592653589793"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(dbl(value), expected) << expected;
}

TEST(JsonTextFloat, NonFiniteValuesAreRefused) {
    for (double bad :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(dbl(bad), std::domain_error);
        Writer w;
        w.begin_array();
        EXPECT_THROW(w.value(bad), std::domain_error);
        // The refused number left no partial text in the array.
        EXPECT_EQ(w.str(), "[");
    }
}

// The unsigned 64-bit maximum does not fit a signed type, so it must not pass through one. The
// unsigned char has to come out as the number 200 and not as a character.
TEST(JsonTextInteger, FullRanges) {
    Writer w;
    w.begin_array()
        .value(std::numeric_limits<std::int64_t>::min())
        .value(std::numeric_limits<std::int64_t>::max())
        .value(std::numeric_limits<std::uint64_t>::max())
        .value(0)
        .value(static_cast<short>(-7))
        .value(static_cast<unsigned char>(200))
        .end_array();
    EXPECT_EQ(w.str(),
              "[-9223372036854775808, 9223372036854775807, 18446744073709551615, 0, -7, 200]");
}

// The digits arrive as text, so their length is not bound by a machine integer. The text is
// normalised: a plus sign, leading zeros and the sign of zero are dropped, so 000123 becomes 123
// and -000 becomes 0.
TEST(JsonTextInteger, BigIntegerDigits) {
    const std::string big(200, '7');
    const std::pair<std::string, std::string> cases[] = {
        {big, big},  {"-" + big, "-" + big}, {"+42", "42"}, {"0", "0"},
        {"-0", "0"}, {"000123", "123"},      {"-000", "0"},
    };
    for (const auto& [in, expected] : cases) {
        Writer w;
        w.big_integer(in);
        EXPECT_EQ(w.str(), expected) << in;
    }
    // JSON numbers in general are not enough here: 1.5 and 1e5 are refused too, as are a lone
    // sign, a double sign and a leading space.
    for (const char* bad : {"", "-", "+", "12a", "1.5", " 1", "1e5", "--1"}) {
        Writer w;
        EXPECT_THROW(w.big_integer(bad), std::invalid_argument) << bad;
    }
}

// A comma belongs between siblings but not after an opening bracket or a key, also when the
// sibling is a container, an empty one, or raw text. The integer key 17 is written as a quoted
// string, since JSON keys must be strings.
TEST(JsonTextWriter, SeparatorsInNestedStructures) {
    Writer w;
    // clang-format off
    w.begin_object()
        .key("fields").begin_array().value("a").value("b").end_array()
        .key("data").begin_array()
            .begin_array().value(1).value(2.5).value(nullptr).end_array()
            .begin_array().value(true).value(false).value("x").end_array()
        .end_array()
        .key("empty_a").begin_array().end_array()
        .key("empty_o").begin_object().end_object()
        .key(17).value(-3)
        .key("raw").raw(R"({"k": [1, 2]})")
        .key("big").big_integer("123456789012345678901234567890")
        .end_object();
    // clang-format on
    EXPECT_EQ(w.str(), R"({"fields": ["a", "b"], "data": [[1, 2.5, null], [true, false, "x"]], )"
                       R"("empty_a": [], "empty_o": {}, "17": -3, "raw": {"k": [1, 2]}, )"
                       R"("big": 123456789012345678901234567890})");
}

// Kinds survive as well as order: 1.0 stays a float instead of becoming 1, and
// 18446744073709551615 stays an integer. Text is formatted anew and not copied, so 1e-7 comes out
// as 1e-07.
TEST(JsonTextWriter, ParsedValuesKeepKindAndOrder) {
    const auto ordered = nlohmann::ordered_json::parse(
        R"({"z": 1, "a": -2, "m": 18446744073709551615, "f": 1.0, "g": 1e-7,
            "s": "\u00e9/", "n": null, "l": [true, {"y": [], "b": {}}]})");
    EXPECT_EQ(dump(ordered),
              R"({"z": 1, "a": -2, "m": 18446744073709551615, "f": 1.0, "g": 1e-07, )"
              R"("s": "\u00e9/", "n": null, "l": [true, {"y": [], "b": {}}]})");

    // The sorted flavour writes its own (sorted) member order.
    const auto sorted = nlohmann::json::parse(R"({"z": 1, "a": [2.0, "x"]})");
    EXPECT_EQ(dump(sorted), R"({"a": [2.0, "x"], "z": 1})");

    // Nested inside a streamed structure.
    Writer w;
    // The parsed value counts as one array element, so the commas on both sides must be right and
    // its inner state must not disturb the outer array.
    w.begin_array().value(1).value(ordered["l"]).value(2).end_array();
    EXPECT_EQ(w.str(), R"([1, [true, {"y": [], "b": {}}], 2])");
}

// Each block starts with a new writer and brings it into one state: an object awaiting a key, a
// key awaiting its value, an open array, and nothing open. Calls that do not fit that state must
// throw. Where a block makes several, the later ones also need the refused call to have left the
// state alone.
TEST(JsonTextWriter, MisuseIsRefused) {
    {
        Writer w;
        w.begin_object();
        EXPECT_THROW(w.value(1), std::logic_error);
    }
    {
        Writer w;
        w.begin_object().key("a");
        EXPECT_THROW(w.key("b"), std::logic_error);
        EXPECT_THROW(w.end_object(), std::logic_error);
    }
    {
        Writer w;
        w.begin_array();
        EXPECT_THROW(w.key("a"), std::logic_error);
        EXPECT_THROW(w.end_object(), std::logic_error);
    }
    {
        Writer w;
        EXPECT_THROW(w.end_array(), std::logic_error);
        EXPECT_THROW(w.end_object(), std::logic_error);
        EXPECT_THROW(w.key("a"), std::logic_error);
    }
}

// Cleared while a key still waits for its value, so the nesting and the pending key must go along
// with the text; otherwise the array would be taken as the value of "a".
TEST(JsonTextWriter, ClearStartsAfresh) {
    Writer w;
    w.begin_object().key("a");
    w.clear();
    w.begin_array().value(1).end_array();
    EXPECT_EQ(w.str(), "[1]");
}

// Random values written by our writer must read back, through an ordinary JSON
// reader, as the very same values.
class JsonTextRoundTrip : public ::testing::Test {
  protected:
    // The fixed seed makes a failure repeatable. gtest builds a new fixture for each test, so a
    // test's values do not depend on which tests ran before it.
    std::mt19937_64 rng{20240611};

    // Mixes four sources, because random bit patterns alone would seldom give everyday magnitudes
    // or values near the points where the format switches.
    double random_double() {
        switch (rng() % 4) {
            case 0: {  // any finite bit pattern
                double d;
                // Draws again on NaN and infinity, which the writer refuses.
                do d = std::bit_cast<double>(static_cast<std::uint64_t>(rng()));
                while (!std::isfinite(d));
                return d;
            }
            case 1:
                return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
            case 2: {  // around the positional/exponent switch points
                const double base = (rng() % 2) ? 1e-4 : 1e16;
                const auto bits = std::bit_cast<std::uint64_t>(base);
                const auto delta = static_cast<std::int64_t>(rng() % 2001) - 1000;
                // Adding to the bit pattern of a positive double moves to its neighbours, here up
                // to 1000 steps either way. A negative delta works through unsigned wrap-around:
                // -1 becomes 2^64 - 1, and the sum is bits - 1.
                return std::bit_cast<double>(bits + static_cast<std::uint64_t>(delta));
            }
            default:
                return static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) /
                       static_cast<double>(1 + rng() % 1000);
        }
    }

    // Builds valid UTF-8 by hand from 0 to 11 code points. Four of the cases each aim at one
    // encoded length, from one byte to four, and the default adds printable ASCII.
    std::string random_text() {
        std::string s;
        const int len = static_cast<int>(rng() % 12);
        for (int i = 0; i < len; ++i) {
            std::uint32_t cp;
            switch (rng() % 5) {
                case 0:
                    cp = static_cast<std::uint32_t>(rng() % 0x80);
                    break;
                case 1:
                    cp = 0x80 + static_cast<std::uint32_t>(rng() % 0x780);
                    break;
                case 2:
                    cp = 0x800 + static_cast<std::uint32_t>(rng() % 0xf800);
                    break;
                case 3:
                    cp = 0x10000 + static_cast<std::uint32_t>(rng() % 0x100000);
                    break;
                default:
                    cp = static_cast<std::uint32_t>(0x20 + rng() % 0x5f);
                    break;
            }
            // Surrogates can turn up in the three-byte range, but their encoding is invalid UTF-8
            // and quote() would throw, so U+FFFD takes their place before encoding.
            if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;
            if (cp < 0x80) {
                s.push_back(static_cast<char>(cp));
            } else if (cp < 0x800) {
                s.push_back(static_cast<char>(0xc0 | (cp >> 6)));
                s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
            } else if (cp < 0x10000) {
                // The lead byte carries the top 4 bits and two continuation bytes carry 6 each:
                // 0x4e2d gives e4, b8, ad.
                s.push_back(static_cast<char>(0xe0 | (cp >> 12)));
                s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
                s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
            } else {
                s.push_back(static_cast<char>(0xf0 | (cp >> 18)));
                s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
                s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
                s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
            }
        }
        return s;
    }

    nlohmann::ordered_json random_value(int depth) {
        // Kinds 6 and 7 are the containers. Beyond depth 3 they can no longer be drawn, so the
        // recursion ends at depth 4 at the latest.
        const int kind = static_cast<int>(rng() % (depth > 3 ? 6 : 8));
        switch (kind) {
            case 0:
                return nullptr;
            case 1:
                return rng() % 2 == 0;
            case 2:
                return static_cast<std::int64_t>(rng());
            case 3:
                return static_cast<std::uint64_t>(rng());
            case 4:
                return random_double();
            case 5:
                return random_text();
            case 6: {
                auto a = nlohmann::ordered_json::array();
                const int n = static_cast<int>(rng() % 5);
                for (int i = 0; i < n; ++i) a.push_back(random_value(depth + 1));
                return a;
            }
            default: {
                auto o = nlohmann::ordered_json::object();
                const int n = static_cast<int>(rng() % 5);
                // Random keys can repeat, the empty one included; a repeat overwrites the earlier
                // member, so the object may hold fewer than n.
                for (int i = 0; i < n; ++i) o[random_text()] = random_value(depth + 1);
                return o;
            }
        }
    }

    // The unsigned loop variable matters: as a signed char, a byte from 0x80 up would be negative.
    // A failed ASSERT leaves this helper but not the calling test, which carries on with its own
    // checks.
    static void expect_ascii_line(const std::string& text) {
        for (unsigned char c : text) {
            ASSERT_GE(c, 0x20) << text;
            ASSERT_LT(c, 0x7f) << text;
        }
    }
};

TEST_F(JsonTextRoundTrip, DoublesReadBackBitForBit) {
    for (int i = 0; i < 20000; ++i) {
        const double d = random_double();
        const std::string text = dbl(d);
        const auto parsed = nlohmann::json::parse(text);
        // Whole values need the .0 or an exponent for this to hold; a bare 2 would be parsed as an
        // integer.
        ASSERT_TRUE(parsed.is_number_float()) << text;
        // Compares bits because == treats 0.0 and -0.0 as equal and would miss a lost sign.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(parsed.get<double>()),
                  std::bit_cast<std::uint64_t>(d))
            << text;
        // The form follows the magnitude: positional exactly in [1e-4, 1e16) and for zero.
        const double a = std::fabs(d);
        const bool positional = a == 0.0 || (a >= 1e-4 && a < 1e16);
        ASSERT_EQ(text.find('e') == std::string::npos, positional) << text;
        if (positional) {
            ASSERT_NE(text.find('.'), std::string::npos) << text;
        }
    }
}

TEST_F(JsonTextRoundTrip, StructuresReadBackEqual) {
    for (int i = 0; i < 2000; ++i) {
        const auto value = random_value(0);
        const std::string text = dump(value);
        expect_ascii_line(text);
        const auto parsed = nlohmann::ordered_json::parse(text);
        // nlohmann compares integers by value across its signed and unsigned kinds, so a positive
        // signed value that is read back as unsigned still matches.
        ASSERT_EQ(parsed, value) << text;
        // Our writer is deterministic on its own output.
        ASSERT_EQ(dump(parsed), text);
    }
}

// Compares decoded bytes, so the escapes, surrogate pairs included, must decode to the UTF-8 that
// random_text() built.
TEST_F(JsonTextRoundTrip, StringsReadBackAsSameBytes) {
    for (int i = 0; i < 5000; ++i) {
        const std::string s = random_text();
        const std::string text = quote(s);
        expect_ascii_line(text);
        ASSERT_EQ(nlohmann::json::parse(text).get<std::string>(), s) << text;
    }
}

}  // namespace
