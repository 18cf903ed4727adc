#pragma once
// Shared body of the per-format fuzz targets: recognise and open one format
// over the input, pull a bounded number of samples (one by one and in
// blocks), seek, pull again; every sample is checked on the way.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "audio/mixing/decoders/formats.hpp"
#include "audio/mixing/decoders/tests/memory_reader.hpp"

namespace cadro::fuzzing {

inline const detail::DecoderFormat& format_named(std::string_view name) {
    for (const auto& f : detail::decoder_formats()) {
        if (name == f.name) return f;
    }
    __builtin_trap();
}

// A sample no decoder may hand on: not finite, or beyond +-4.0 (+12 dB).
inline void check(float v, bool) {
    if (!std::isfinite(v)) __builtin_trap();
    if (std::fabs(v) > detail::kLoudestSample) __builtin_trap();
}

inline void pull(Decoder& d, std::uint64_t max_calls, bool mp3) {
    volatile float sink = 0.0f;
    std::uint64_t misses = 0;
    for (std::uint64_t i = 0; i < max_calls && misses < 4; ++i) {
        auto s = d.next();
        if (s) {
            check(*s, mp3);
            sink = sink + *s;
            misses = 0;
        } else {
            ++misses;
        }
        (void)d.size_hint();
        (void)d.current_span_len();
        (void)d.channels();
        (void)d.sample_rate();
    }
}

// The same through read(), in blocks of varying size.
inline void pull_blocks(Decoder& d, std::uint64_t max_samples, bool mp3) {
    float block[1031];
    std::uint64_t taken = 0;
    std::uint64_t misses = 0;
    for (std::size_t size = 1; taken < max_samples && misses < 4; size = size * 7 % 1031 + 1) {
        const std::size_t n = d.read(std::span(block, size));
        for (std::size_t i = 0; i < n; ++i) check(block[i], mp3);
        taken += n;
        misses = n == 0 ? misses + 1 : 0;
        (void)d.size_hint();
        (void)d.current_span_len();
    }
}

inline int run_one(std::string_view format_name, const std::uint8_t* data, std::size_t size) {
    const auto& format = format_named(format_name);
    // The first byte steers the settings and the seek target; the rest is
    // the stream.
    if (size < 1) return 0;
    const std::uint8_t knobs = data[0];
    ++data;
    --size;
    auto reader = std::make_unique<testing::MemoryReader>(data, size, (knobs & 1) != 0);
    DecoderSettings settings;
    settings.seekable = (knobs & 2) != 0;
    settings.coarse_seeking = (knobs & 4) != 0;
    settings.gapless_playback = (knobs & 8) != 0;
    if (knobs & 1) settings.stream_length = size;
    if (format.recognizes != nullptr) {
        if (!format.recognizes(*reader)) return 0;
        if (!reader->seek(0, SeekWhence::Start)) __builtin_trap();
    }
    // A recognised stream must open again: a throw here is a bug and
    // aborts the run.
    auto decoder = format.open(std::move(reader), settings);
    if (!decoder) return 0;
    Decoder& d = **decoder;
    const bool mp3 = format_name == "mp3";
    (void)d.total_duration();
    pull(d, 1u << 16, mp3);
    pull_blocks(d, 1u << 20, mp3);
    (void)d.try_seek(Duration{static_cast<std::uint64_t>(knobs >> 4), static_cast<std::uint32_t>(knobs) * 3'000'000u});
    pull(d, 1u << 16, mp3);
    (void)d.try_seek(Duration{0, 0});
    pull_blocks(d, 1u << 12, mp3);
    return 0;
}

}  // namespace cadro::fuzzing
