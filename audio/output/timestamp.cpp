/*
 * Converts frame counts to lengths of time and adds such lengths to stream instants. The first
 * step works in floating point and carries excess nanoseconds into the seconds; the second is
 * exact, because it sums in 128-bit integers before splitting and checking the range. A render
 * pass chains them to get from its callback instant to its playback instant.
 */
#include "audio/output/timestamp.hpp"

#include <limits>

#include "audio/output/fatal.hpp"
#include "platform/runtime/runtime.hpp"

namespace vask {

Duration duration_of_frames(std::uint64_t frames, std::uint32_t rate) noexcept {
    const double x = static_cast<double>(frames) / static_cast<double>(rate);
    std::uint64_t secs = qv::runtime::saturating_cast<std::uint64_t>(x);
    std::uint32_t nanos = qv::runtime::saturating_cast<std::uint32_t>((x - static_cast<double>(secs)) * 1'000'000'000.0);
    if (nanos >= 1'000'000'000u) {
        const std::uint64_t carry = nanos / 1'000'000'000u;
        if (secs > std::numeric_limits<std::uint64_t>::max() - carry) fatal("overflow when adding durations");
        secs += carry;
        nanos %= 1'000'000'000u;
    }
    return {secs, nanos};
}

namespace {
__extension__ using I128 = __int128;
}  // namespace

std::optional<StreamInstant> instant_add(StreamInstant instant, Duration d) noexcept {
    constexpr I128 kBillion = 1'000'000'000;
    const I128 total = static_cast<I128>(instant.secs) * kBillion + instant.nanos +
                           static_cast<I128>(d.secs) * kBillion + d.nanos;
    // Floor split, so that the nanoseconds stay in [0, 1e9) also below zero.
    I128 secs = total / kBillion;
    I128 nanos = total % kBillion;
    // Integer division truncates toward zero: a total of -1'500'000'000 gives secs -1 and nanos
    // -500'000'000, which become -2 and 500'000'000.
    if (nanos < 0) {
        nanos += kBillion;
        secs -= 1;
    }
    if (secs > std::numeric_limits<std::int64_t>::max() || secs < std::numeric_limits<std::int64_t>::min()) {
        return std::nullopt;
    }
    return StreamInstant{static_cast<std::int64_t>(secs), static_cast<std::uint32_t>(nanos)};
}

}  // namespace vask
