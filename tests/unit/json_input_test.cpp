// Parsing JSON from outside the process: the nesting bound, in every entry point.
#include "service/json_input.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace courier {
namespace {

using test::nested_arrays;

TEST(JsonInputDepth, DeepestNestingFound) {
    struct Case {
        std::string text;
        std::size_t max_depth;
        std::size_t expected;  // offset of the bracket past the limit, or npos
    };
    const auto npos = std::string_view::npos;
    const Case cases[] = {
        {"", 1, npos},
        {"1", 0, npos},
        {"[]", 1, npos},
        {"[]", 0, 0},
        {"[[]]", 1, 1},
        {R"({"a": [1, {"b": []}]})", 3, 16},
        {R"({"a": [1, {"b": []}]})", 4, npos},
        // Siblings do not add up; closing brackets end a level.
        {"[[], [], [[]]]", 3, npos},
        {"[[], [], [[]]]", 2, 10},
        // Brackets in strings are text, escaped quotes included.
        {R"(["[[[[", "\"[[[[", "\\", [1]])", 2, npos},
        {R"(["[[[[", "\"[[[[", "\\", [[1]]])", 2, 26},
        {"{\"k\\\\\": [[]]}", 2, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json::find_too_deep(c.text, c.max_depth), c.expected);
    }
}

TEST(JsonInputDepth, EveryEntryPointRefusesDeeperThan256Levels) {
    const std::string at_limit = nested_arrays(256);
    const std::string object_at_limit = R"({"a": )" + nested_arrays(255) + "}";
    const std::string too_deep = nested_arrays(257);
    const std::string far_too_deep = nested_arrays(120000);

    EXPECT_EQ(json::parse(at_limit), nlohmann::json::parse(at_limit));
    EXPECT_EQ(json::parse_ordered(object_at_limit), nlohmann::ordered_json::parse(object_at_limit));
    EXPECT_EQ(json::parse_or_discard(at_limit), nlohmann::json::parse(at_limit));
    EXPECT_EQ(json::parse_ordered_or_discard(object_at_limit),
              nlohmann::ordered_json::parse(object_at_limit));

    for (const std::string* text : {&too_deep, &far_too_deep}) {
        SCOPED_TRACE(text->size());
        EXPECT_THROW(json::parse(*text), nlohmann::json::parse_error);
        EXPECT_THROW(json::parse_ordered(*text), nlohmann::json::parse_error);
        EXPECT_TRUE(json::parse_or_discard(*text).is_discarded());
        EXPECT_TRUE(json::parse_ordered_or_discard(*text).is_discarded());
    }
    try {
        json::parse(too_deep);
    } catch (const nlohmann::json::parse_error& e) {
        EXPECT_NE(std::string(e.what()).find("nested deeper than 256 levels"), std::string::npos)
            << e.what();
        EXPECT_EQ(e.byte, 257u);  // the 257th "[", counted from 1
    }
    // Text that is not JSON stays refused as before.
    EXPECT_THROW(json::parse("[1,"), nlohmann::json::parse_error);
    EXPECT_TRUE(json::parse_or_discard("{\"a\"}").is_discarded());
}

}  // namespace
}  // namespace courier
