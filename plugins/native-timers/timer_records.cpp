/*
 * Converts JSON values into the four timer requests, and answers back into JSON. A small shape per
 * record gives its name and keys, so one pair of readers serves all four. Each public reader
 * passes its shape to read_record, which chooses the object or array form and returns the numbers
 * in declared order, and the public reader then puts them into named fields. The first problem
 * found ends the reading and travels up as text, so the order of the checks decides which message
 * the caller sees.
 */
#include "plugins/native-timers/timer_records.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/host/host.hpp"

namespace qv::native_timers {
namespace {

using Json = nlohmann::ordered_json;

// What one record looks like to the reader: its name and its keys in
// declared order (one or two fields).
struct RecordShape {
    std::string_view name;
    std::array<std::string_view, 2> keys;
    // Bounds the loops over keys and elements, so a key slot at or beyond this count is not looked
    // at.
    std::size_t field_count;
};

// The key order is a contract with the public readers, which take slot 0 as the id and slot 1 as
// the duration. It is also the order of the array form.
constexpr RecordShape kSetTimeout{"SetTimeoutRequest", {"timeoutId", "timeout"}, 2};
constexpr RecordShape kSetInterval{"SetIntervalRequest", {"intervalId", "interval"}, 2};
constexpr RecordShape kClearTimeout{"ClearTimeoutRequest", {"timeoutId", ""}, 1};
constexpr RecordShape kClearInterval{"ClearIntervalRequest", {"intervalId", ""}, 1};

constexpr std::string_view kExpectedCount = "u64";

std::string expected_struct(const RecordShape& shape) {
    return fmt::format("struct {}", shape.name);
}

std::string expected_struct_len(const RecordShape& shape) {
    // The plural follows the count: "with 1 element", but "with 2 elements".
    return fmt::format("struct {} with {} element{}", shape.name, shape.field_count,
                       shape.field_count == 1 ? "" : "s");
}

// Accepts integers only and converts nothing: the string "7" and the number 250.0 are both
// refused.
std::expected<std::uint64_t, std::string> read_count(const Json& value) {
    // Must come before the signed check, because is_number_integer() is also true for unsigned
    // values. Read as signed, 18446744073709551615 would become -1 and be refused.
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer()) {
        // Parsed text keeps non-negative integers as unsigned, but values
        // built in code may hold them as signed.
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value >= 0) {
            return static_cast<std::uint64_t>(signed_value);
        }
        return std::unexpected(
            fmt::format("invalid value: integer `{}`, expected {}", signed_value, kExpectedCount));
    }
    return std::unexpected(host::invalid_type_text(value, kExpectedCount));
}

using Fields = std::array<std::uint64_t, 2>;

std::expected<Fields, std::string> read_object(const Json& value, const RecordShape& shape) {
    // An empty optional marks a key not seen yet; a plain 0 could not, since 0 is a valid id and
    // duration.
    std::array<std::optional<std::uint64_t>, 2> fields;
    // Walks the object's own order, so a bad value is reported before any missing key. A key
    // outside the shape is skipped without reading its value: for a clear request, "timeout": "x"
    // does no harm.
    for (auto it = value.begin(); it != value.end(); ++it) {
        for (std::size_t i = 0; i < shape.field_count; ++i) {
            if (it.key() != shape.keys[i]) {
                continue;
            }
            if (fields[i]) {
                return std::unexpected(fmt::format("duplicate field `{}`", shape.keys[i]));
            }
            auto count = read_count(it.value());
            if (!count) {
                return std::unexpected(count.error());
            }
            fields[i] = *count;
        }
    }
    Fields out{};
    // Checks in declared order, so an empty object is reported as lacking its id, not its
    // duration.
    for (std::size_t i = 0; i < shape.field_count; ++i) {
        if (!fields[i]) {
            return std::unexpected(fmt::format("missing field `{}`", shape.keys[i]));
        }
        out[i] = *fields[i];
    }
    return out;
}

std::expected<Fields, std::string> read_array(const Json& value, const RecordShape& shape) {
    // Slots start at 0, and for a one-field record the second stays so.
    Fields out{};
    for (std::size_t i = 0; i < shape.field_count; ++i) {
        // On failure i equals the array's size, so it serves as the reported length: [7] for two
        // fields fails at i = 1. The check must precede value[i], which has no defined result past
        // the end of a const array.
        if (i >= value.size()) {
            return std::unexpected(fmt::format("invalid length {}, expected {}", i, expected_struct_len(shape)));
        }
        auto count = read_count(value[i]);
        if (!count) {
            return std::unexpected(count.error());
        }
        out[i] = *count;
    }
    // Comes after the elements are read, so a bad element is reported before the surplus. The
    // extra elements themselves are not examined: [7, 250, 0] just gives length 3.
    if (value.size() > shape.field_count) {
        return std::unexpected(
            fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    return out;
}

std::expected<Fields, std::string> read_record(const Json& value, const RecordShape& shape) {
    if (value.is_object()) {
        return read_object(value, shape);
    }
    if (value.is_array()) {
        return read_array(value, shape);
    }
    // Numbers, strings, booleans and null end here, with a message that names the expected record.
    return std::unexpected(host::invalid_type_text(value, expected_struct(shape)));
}

}  // namespace

std::expected<SetTimeoutRequest, std::string> read_set_timeout_request(const nlohmann::ordered_json& value) {
    auto f = read_record(value, kSetTimeout);
    if (!f) {
        return std::unexpected(std::move(f.error()));
    }
    // Relies on kSetTimeout listing the id before the duration; both are plain 64-bit numbers, so
    // the compiler would not notice a swap.
    return SetTimeoutRequest{(*f)[0], (*f)[1]};
}

std::expected<SetIntervalRequest, std::string> read_set_interval_request(const nlohmann::ordered_json& value) {
    auto f = read_record(value, kSetInterval);
    if (!f) {
        return std::unexpected(std::move(f.error()));
    }
    return SetIntervalRequest{(*f)[0], (*f)[1]};
}

std::expected<ClearTimeoutRequest, std::string> read_clear_timeout_request(const nlohmann::ordered_json& value) {
    auto f = read_record(value, kClearTimeout);
    if (!f) {
        return std::unexpected(std::move(f.error()));
    }
    // Only slot 0 was filled from the input; the shape has a single field.
    return ClearTimeoutRequest{(*f)[0]};
}

std::expected<ClearIntervalRequest, std::string> read_clear_interval_request(const nlohmann::ordered_json& value) {
    auto f = read_record(value, kClearInterval);
    if (!f) {
        return std::unexpected(std::move(f.error()));
    }
    return ClearIntervalRequest{(*f)[0]};
}

nlohmann::ordered_json to_json(const SetTimeoutResponse& response) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // Stored as an unsigned number, so ids above the signed 64-bit range are written exactly.
    out["timeoutId"] = response.timeout_id;
    return out;
}

nlohmann::ordered_json to_json(const SetIntervalResponse& response) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["intervalId"] = response.interval_id;
    return out;
}

nlohmann::ordered_json to_json(const ClearTimeoutResponse&) {
    // The explicit object is needed because a default-constructed JSON value is null and would be
    // written as "null" instead of "{}".
    return nlohmann::ordered_json::object();
}

nlohmann::ordered_json to_json(const ClearIntervalResponse&) {
    return nlohmann::ordered_json::object();
}

std::string debug_string(const SetTimeoutRequest& request) {
    // Doubled braces are the format library's escape for a single literal brace; the remaining {}
    // pairs take the values.
    return fmt::format("SetTimeoutRequest {{ timeout_id: {}, timeout: {} }}", request.timeout_id, request.timeout);
}

std::string debug_string(const SetIntervalRequest& request) {
    return fmt::format("SetIntervalRequest {{ interval_id: {}, interval: {} }}", request.interval_id,
                       request.interval);
}

}  // namespace qv::native_timers
