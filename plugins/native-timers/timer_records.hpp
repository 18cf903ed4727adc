#pragma once
// Request and answer records of the four "native-timers" commands, read from
// the page's "payload" argument and written back as compact JSON.
//
// A request is accepted as an object ({"timeoutId": 7, "timeout": 250}) or as
// an array of its fields in declared order ([7, 250]). Every field is an
// unsigned 64-bit integer; nothing else about ids or durations is checked.
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::native_timers {

struct SetTimeoutRequest {
    std::uint64_t timeout_id = 0;
    std::uint64_t timeout = 0;  // milliseconds
};

struct SetIntervalRequest {
    std::uint64_t interval_id = 0;
    std::uint64_t interval = 0;  // milliseconds
};

struct ClearTimeoutRequest {
    std::uint64_t timeout_id = 0;
};

struct ClearIntervalRequest {
    std::uint64_t interval_id = 0;
};

struct SetTimeoutResponse {
    std::uint64_t timeout_id = 0;
};

struct SetIntervalResponse {
    std::uint64_t interval_id = 0;
};

struct ClearTimeoutResponse {};
struct ClearIntervalResponse {};

// Readers: the record, or the JSON reader's error text
// ("missing field `timeoutId`", "invalid length 1, expected struct
// SetTimeoutRequest with 2 elements", ...). Any thread; never throw.
std::expected<SetTimeoutRequest, std::string> read_set_timeout_request(const nlohmann::ordered_json& value);
std::expected<SetIntervalRequest, std::string> read_set_interval_request(const nlohmann::ordered_json& value);
std::expected<ClearTimeoutRequest, std::string> read_clear_timeout_request(const nlohmann::ordered_json& value);
std::expected<ClearIntervalRequest, std::string> read_clear_interval_request(const nlohmann::ordered_json& value);

// Answers, written as the page receives them: {"timeoutId":42},
// {"intervalId":9}, {} for both clears.
nlohmann::ordered_json to_json(const SetTimeoutResponse& response);
nlohmann::ordered_json to_json(const SetIntervalResponse& response);
nlohmann::ordered_json to_json(const ClearTimeoutResponse& response);
nlohmann::ordered_json to_json(const ClearIntervalResponse& response);

// Diagnostic text for trace records:
// "SetTimeoutRequest { timeout_id: 7, timeout: 250 }".
std::string debug_string(const SetTimeoutRequest& request);
std::string debug_string(const SetIntervalRequest& request);

}  // namespace qv::native_timers
