/*
 * Checks the guard against deeply nested JSON at three points: counting depth in raw text,
 * refusing text before it is parsed, and measuring a value already built. Text and value must
 * agree on what a level is, so the same document is measured both ways.
 */
#include "platform/host/json_limits.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::host {
namespace {

// Three levels give "[[[]]]", which is twice as many characters as levels.
std::string nested(std::size_t levels, char open = '[', char close = ']') {
    return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonTextDepth, CountsNestingOutsideStrings) {
    struct Case {
        std::string text;
        std::size_t depth;
    };
    const Case cases[] = {
        {"1", 0},
        {"{}", 1},
        {R"({"a":[1,{"b":[]}],"c":{}})", 4},
        {R"(["[[[[", "\"[[[", "\\"])", 1},  // brackets and escaped quotes inside strings
        {R"({"k\\":[[]]})", 3},               // an escaped backslash ends before the quote
        {"]]]][[", 2},                       // unbalanced text is only counted, never trusted
    };
    // In the third case the object, array, object and inner array reach 4, and the later {}
    // reaches only 2, so the maximum counts. Closing brackets at depth 0 do not go below it, which
    // is why "]]]][[" gives 2.
    for (const auto& c : cases) EXPECT_EQ(json_text_depth(c.text), c.depth) << c.text;
    EXPECT_EQ(json_text_depth(nested(kMaxJsonDepth)), kMaxJsonDepth);
    EXPECT_EQ(json_text_depth(nested(60'000)), kMaxJsonDepth + 1);  // stops counting past the limit
}

TEST(ParseOutsideJson, RefusesTextNestedTooDeepBeforeParsingIt) {
    EXPECT_TRUE(parse_outside_json(nested(kMaxJsonDepth, '[', ']')).has_value());
    auto deep = parse_outside_json(nested(60'000));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "nested deeper than 128 levels");
    EXPECT_EQ(parse_outside_json("{").error(), "not JSON");
}

TEST(JsonValueDepth, MatchesTheTextsDepth) {
    const auto value = Json::parse(R"({"a":[1,{"b":[]}],"c":{}})");
    EXPECT_EQ(json_value_depth(value), 4u);
    EXPECT_EQ(json_value_depth(Json(3)), 0u);
    Json deep = Json::array();
    Json* inner = &deep;
    // Builds 1001 levels without any text. The pointer stays valid because each array receives a
    // single element and does not grow again. The count stops one past the limit, as it does for
    // text.
    for (int i = 0; i < 1000; ++i) inner = &inner->emplace_back(Json::array());
    EXPECT_EQ(json_value_depth(deep), kMaxJsonDepth + 1);
}

}  // namespace
}  // namespace qv::host
