#pragma once
// Points on a stream's clock and the timestamp given with every buffer.
#include <cstdint>
#include <optional>

namespace vask {

// A non-negative length of time: whole seconds plus nanoseconds.
struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // < 1'000'000'000
    friend bool operator==(const Duration&, const Duration&) = default;
};

// A point on one stream's clock: secs + nanos / 1e9 seconds, with
// 0 <= nanos < 1e9. It may be negative and has no fixed origin; only
// differences between instants of one stream mean anything.
struct StreamInstant {
    std::int64_t secs = 0;
    std::uint32_t nanos = 0;
    friend bool operator==(const StreamInstant&, const StreamInstant&) = default;
    friend auto operator<=>(const StreamInstant&, const StreamInstant&) = default;
};

struct OutputTimestamp {
    StreamInstant callback;  // when the host asked for data
    StreamInstant playback;  // when the first frame written now is heard
    friend bool operator==(const OutputTimestamp&, const OutputTimestamp&) = default;
};

// frames / rate seconds, computed in f64 and split into whole seconds
// (saturating) and truncated nanoseconds. A seconds overflow while carrying
// nanoseconds stops the program. Audio thread.
Duration duration_of_frames(std::uint64_t frames, std::uint32_t rate) noexcept;

// instant + d, or nullopt when the seconds leave the signed 64-bit range.
// Audio thread.
std::optional<StreamInstant> instant_add(StreamInstant instant, Duration d) noexcept;

}  // namespace vask
