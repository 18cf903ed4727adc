/*
 * Pins the exact wording of the texts that describe a JSON value and report bad command arguments,
 * so a change of wording shows up here as a failure.
 */
#include "platform/host/json_args.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::host {
namespace {

struct DescribeCase {
    Json value;
    std::string text;
};

class DescribeJsonValue : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(DescribeJsonValue, NamesTheKindAndShowsScalars) {
    EXPECT_EQ(describe_json_value(GetParam().value), GetParam().text);
}

// Scalars are shown with their value, containers by kind alone. The integer 18446744073709551615
// is the largest unsigned 64-bit value and would come out wrong through a signed type. The quote
// inside a"b must appear escaped. A binary value has its own name, distinct from an array's.
INSTANTIATE_TEST_SUITE_P(Kinds, DescribeJsonValue,
                         ::testing::Values(DescribeCase{Json(nullptr), "null"},
                                           DescribeCase{Json(false), "boolean `false`"},
                                           DescribeCase{Json(-3), "integer `-3`"},
                                           DescribeCase{Json(18446744073709551615u), "integer `18446744073709551615`"},
                                           DescribeCase{Json(2.5), "floating point `2.5`"},
                                           DescribeCase{Json("a\"b"), R"(string "a\"b")"},
                                           DescribeCase{Json::array({1}), "sequence"},
                                           DescribeCase{Json::object({{"k", 1}}), "map"},
                                           DescribeCase{Json::binary({1, 2}), "byte array"}));

TEST(JsonArgsText, InvalidTypeAndInvalidArgs) {
    EXPECT_EQ(invalid_type_text(Json(1), "a string"), "invalid type: integer `1`, expected a string");
    EXPECT_EQ(invalid_args_text("url", "open_url"), "invalid args `url` for command `open_url`");
    // The optional third argument is the reason, added after a colon. Without it the text ends at
    // the command name.
    EXPECT_EQ(invalid_args_text("params", "load", "missing field `songId`"),
              "invalid args `params` for command `load`: missing field `songId`");
}

}  // namespace
}  // namespace qv::host
