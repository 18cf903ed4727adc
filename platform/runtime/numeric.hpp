#pragma once
// Number helpers shared by every folder: JSON float text and saturating
// float-to-integer casts.

#include <cmath>
#include <concepts>
#include <limits>
#include <string>

namespace qv::runtime {

// The shortest text that reads back as the same float, in JSON form:
// 0.3f -> "0.3", 1.0f -> "1.0", 1e20f -> "1e20", 1e-7f -> "1e-7",
// -0.0f -> "-0.0"; NaN and infinities -> "null". Integral values keep ".0"
// up to 13 digits; larger and very small magnitudes use an exponent.
std::string format_json_float(float value);
std::string format_json_float(double value);  // the same rules, up to 16 integral digits

// `value` truncated toward zero, clamped to Int's range; NaN gives 0.
template <std::integral Int, std::floating_point F>
constexpr Int saturating_cast(F value) noexcept {
    if (value != value) return 0;
    // 2^digits is exactly representable and is the first value out of range above.
    const F above = std::ldexp(F(1), std::numeric_limits<Int>::digits);
    if (value >= above) return std::numeric_limits<Int>::max();
    if constexpr (std::is_signed_v<Int>) {
        if (value <= -above) return std::numeric_limits<Int>::min();
    } else {
        if (value <= F(0)) return 0;
    }
    return static_cast<Int>(value);
}

}  // namespace qv::runtime
