/*
 * Converts media durations to and from signed microsecond counts and renders platform errors as
 * quoted debug text; the conversions clamp or refuse out-of-range input instead of overflowing.
 */
#include "platform/media_session/media_session.hpp"

#include <limits>

namespace qv::media_session {

std::int64_t MediaDuration::micros_saturated() const {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Checked before the multiplication, which would otherwise overflow; at 9223372036854 seconds
    // the product still fits, with room for 775807 microseconds more.
    if (seconds > static_cast<std::uint64_t>(kMax / 1'000'000)) return kMax;
    const auto whole = static_cast<std::int64_t>(seconds) * 1'000'000;
    const auto part = static_cast<std::int64_t>(nanos / 1000u);
    return whole > kMax - part ? kMax : whole + part;
}

std::optional<MediaDuration> MediaDuration::from_micros(std::int64_t us) {
    if (us < 0) return std::nullopt;
    return MediaDuration{static_cast<std::uint64_t>(us / 1'000'000),
                         static_cast<std::uint32_t>(us % 1'000'000) * 1000u};
}

std::string PlatformMediaError::debug() const {
    std::string quoted = "\"";
    for (char c : message) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return "Error(Error { code: " + std::to_string(code) + ", message: " + quoted + " })";
}

}  // namespace qv::media_session
