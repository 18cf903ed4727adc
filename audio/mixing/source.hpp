#pragma once
// Source: the pull-driven producer of 32-bit float samples that every stage
// of the playback chain implements (decoders, converters, the sink, the
// mixer's inputs). Samples are interleaved frame by frame, channel 0 first.
//
// Threads: a Source is used by one thread at a time. Once a chain is handed
// to an output stream, next() runs on the audio thread and must not
// allocate, lock or block.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "audio/mixing/seek_error.hpp"

namespace cadro {

// A duration as whole seconds plus nanoseconds (0..999'999'999).
struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    static constexpr Duration from_millis(std::uint64_t ms) {
        return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
    }
    constexpr double as_secs_f64() const { return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9; }
    // Whole milliseconds, truncated.
    constexpr std::uint64_t as_millis() const { return secs * 1000 + nanos / 1'000'000; }
    friend constexpr bool operator==(const Duration&, const Duration&) = default;
    friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// How many samples are still to come: a lower bound and, when known, an
// upper bound.
struct SizeHint {
    std::uint64_t lower = 0;
    std::optional<std::uint64_t> upper;
};

class Source {
public:
    virtual ~Source() = default;

    // The next sample, or nullopt once the source is exhausted.
    // Audio thread once the chain plays.
    virtual std::optional<float> next() noexcept = 0;

    virtual SizeHint size_hint() const noexcept { return {}; }

    // Fills `out` with the next samples, as out.size() calls of next()
    // would, stopping at the first that gives none; returns how many were
    // written. A faster path for sources that can avoid a call per sample.
    // Audio thread once the chain plays.
    virtual std::size_t read(std::span<float> out) noexcept {
        std::size_t n = 0;
        for (; n < out.size(); ++n) {
            const auto s = next();
            if (!s) break;
            out[n] = *s;
        }
        return n;
    }

    // Length of the current span (one channel count and one rate) in
    // samples; nullopt means the format never changes.
    virtual std::optional<std::uint64_t> current_span_len() const noexcept = 0;
    virtual std::uint16_t channels() const noexcept = 0;
    virtual std::uint32_t sample_rate() const noexcept = 0;
    virtual std::optional<Duration> total_duration() const noexcept = 0;

    // Moves the source to a position from its start.
    virtual std::expected<void, SeekError> try_seek(Duration position) = 0;
};

}  // namespace cadro
