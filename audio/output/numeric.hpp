#pragma once
// Saturating float-to-integer conversion: truncates toward zero, clamps to
// the integer's range, NaN gives 0.
#include <cmath>
#include <concepts>
#include <limits>

namespace vask {

template <std::integral Int, std::floating_point F>
constexpr Int saturating_cast(F value) noexcept {
    if (std::isnan(value)) return 0;
    // Both limits + 1 and min are powers of two, exact in F.
    constexpr F upper = static_cast<F>(std::numeric_limits<Int>::max() / 2 + 1) * F(2);
    constexpr F lower = static_cast<F>(std::numeric_limits<Int>::min());
    if (value >= upper) return std::numeric_limits<Int>::max();
    if (value <= lower) return std::numeric_limits<Int>::min();
    return static_cast<Int>(value);
}

}  // namespace vask
