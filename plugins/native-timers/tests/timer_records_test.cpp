/*
 * Checks how JSON values become timer requests and how answers and diagnostic text are written. A
 * table of cases names a record kind, a JSON text and either the expected fields or the exact
 * error. One helper sends each case to the matching reader and brings the four result types down
 * to a plain list of numbers, so a single test body can compare them all. Error texts are compared
 * in full, so a change of wording or of the order of checks fails here.
 */
#include "plugins/native-timers/timer_records.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::native_timers {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Selects the reader that a case goes through.
enum class Record { SetTimeout, SetInterval, ClearTimeout, ClearInterval };

// Fields of the record read, or the error text.
std::expected<std::vector<std::uint64_t>, std::string> read(Record record, const Json& value) {
    using Out = std::vector<std::uint64_t>;
    // Each branch lists the fields in declared order, id first, whatever order the JSON used; the
    // clear records give a single number.
    switch (record) {
    case Record::SetTimeout:
        if (auto r = read_set_timeout_request(value)) {
            return Out{r->timeout_id, r->timeout};
        } else {
            return std::unexpected(r.error());
        }
    case Record::SetInterval:
        if (auto r = read_set_interval_request(value)) {
            return Out{r->interval_id, r->interval};
        } else {
            return std::unexpected(r.error());
        }
    case Record::ClearTimeout:
        if (auto r = read_clear_timeout_request(value)) {
            return Out{r->timeout_id};
        } else {
            return std::unexpected(r.error());
        }
    case Record::ClearInterval:
        if (auto r = read_clear_interval_request(value)) {
            return Out{r->interval_id};
        } else {
            return std::unexpected(r.error());
        }
    }
    // Reached only with a value outside the enumerators; the function still has to return
    // something there.
    return std::unexpected("unreachable");
}

struct Case {
    const char* name;
    Record record;
    const char* json;
    // Id first, then the duration if the record has one; left empty in cases that expect an error.
    std::vector<std::uint64_t> fields;  // expected on success
    // This pointer, not the field list, decides which half of the test body runs.
    const char* error;                  // expected error text, or nullptr on success
};

// Makes GoogleTest show the case name in failures rather than the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RequestReading : public ::testing::TestWithParam<Case> {};

TEST_P(RequestReading, GivesTheRecordOrTheReadersText) {
    const Case& c = GetParam();
    // Parsing real text matters, because the parser decides the number kind: 250 is stored as
    // unsigned, -3 as signed and 250.0 as floating point, and the reader tells them apart.
    auto got = read(c.record, Json::parse(c.json));
    if (c.error == nullptr) {
        // Has to stop the test here, since the next line reads the value, which does not exist
        // after an error.
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, c.fields);
    } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.error);
    }
}

// The largest id or duration a record can hold, used to show that no digit is lost on the way in
// or out.
constexpr std::uint64_t kMax = 18446744073709551615ULL;

// Several cases fix which error wins when more than one applies. "[-1]" is too short and also has
// a bad element, and the element is reported because it is read before the length runs out. "{}"
// lacks both keys and names the first declared one. 18446744073709551616 is one above the 64-bit
// limit, so the parser turns it into a floating point number and the error shows it as such. Keys
// that the record does not declare are passed over, even with a value of the wrong kind.
INSTANTIATE_TEST_SUITE_P(
    Records, RequestReading,
    ::testing::Values(
        Case{"object_form", Record::SetTimeout, R"({"timeoutId": 7, "timeout": 250})", {7, 250}, nullptr},
        Case{"array_form", Record::SetTimeout, "[7, 250]", {7, 250}, nullptr},
        Case{"interval_object", Record::SetInterval, R"({"interval": 5, "intervalId": 9})", {9, 5}, nullptr},
        Case{"zero_and_max", Record::SetTimeout, "[18446744073709551615, 0]", {kMax, 0}, nullptr},
        Case{"surplus_key_not_examined", Record::SetTimeout, R"({"timeoutId": 7, "timeout": 250, "intervalId": -9})",
             {7, 250}, nullptr},
        Case{"clear_skips_timeout_of_any_kind", Record::ClearTimeout, R"({"timeoutId": 7, "timeout": "x"})", {7},
             nullptr},
        Case{"clear_array", Record::ClearInterval, "[3]", {3}, nullptr},
        Case{"too_short_1", Record::SetTimeout, "[7]", {},
             "invalid length 1, expected struct SetTimeoutRequest with 2 elements"},
        Case{"too_short_0", Record::SetInterval, "[]", {},
             "invalid length 0, expected struct SetIntervalRequest with 2 elements"},
        Case{"clear_too_short_singular", Record::ClearTimeout, "[]", {},
             "invalid length 0, expected struct ClearTimeoutRequest with 1 element"},
        Case{"too_long", Record::SetTimeout, "[7, 250, 0]", {}, "invalid length 3, expected fewer elements in array"},
        Case{"clear_too_long", Record::ClearTimeout, "[7, 8]", {}, "invalid length 2, expected fewer elements in array"},
        Case{"bad_first_element_before_length", Record::SetTimeout, "[-1]", {},
             "invalid value: integer `-1`, expected u64"},
        Case{"digit_string", Record::SetTimeout, R"(["7", 250])", {}, "invalid type: string \"7\", expected u64"},
        Case{"float", Record::SetTimeout, R"({"timeoutId": 7, "timeout": 250.0})", {},
             "invalid type: floating point `250.0`, expected u64"},
        Case{"negative", Record::SetTimeout, R"({"timeoutId": -3, "timeout": 250})", {},
             "invalid value: integer `-3`, expected u64"},
        Case{"null_id", Record::SetTimeout, R"({"timeoutId": null, "timeout": 250})", {},
             "invalid type: null, expected u64"},
        Case{"beyond_u64_is_float", Record::ClearTimeout, R"({"timeoutId": 18446744073709551616})", {},
             "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        Case{"id_missing_first", Record::SetTimeout, "{}", {}, "missing field `timeoutId`"},
        Case{"duration_missing", Record::SetTimeout, R"({"timeoutId": 7})", {}, "missing field `timeout`"},
        Case{"key_case_matters", Record::SetTimeout, R"({"timeoutid": 7, "timeout": 250})", {},
             "missing field `timeoutId`"},
        Case{"wrong_kind", Record::SetTimeout, "5", {}, "invalid type: integer `5`, expected struct SetTimeoutRequest"},
        Case{"wrong_kind_clear", Record::ClearInterval, "true", {},
             "invalid type: boolean `true`, expected struct ClearIntervalRequest"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimerAnswers, AreCompactWithTheirOneMember) {
    EXPECT_EQ(to_json(SetTimeoutResponse{42}).dump(), R"({"timeoutId":42})");
    // The largest id must come out as all its digits, neither negative nor rounded to a floating
    // point number.
    EXPECT_EQ(to_json(SetIntervalResponse{kMax}).dump(), R"({"intervalId":18446744073709551615})");
    EXPECT_EQ(to_json(ClearTimeoutResponse{}).dump(), "{}");
    EXPECT_EQ(to_json(ClearIntervalResponse{}).dump(), "{}");
}

TEST(TimerRequests, DiagnosticText) {
    // The text uses the C++ field names with underscores, not the JSON keys.
    EXPECT_EQ(debug_string(SetTimeoutRequest{7, 250}), "SetTimeoutRequest { timeout_id: 7, timeout: 250 }");
    EXPECT_EQ(debug_string(SetIntervalRequest{9, 0}), "SetIntervalRequest { interval_id: 9, interval: 0 }");
}

}  // namespace
}  // namespace qv::native_timers
