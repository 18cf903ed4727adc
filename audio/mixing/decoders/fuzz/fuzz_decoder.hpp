#pragma once
// Shared body of the per-format fuzz targets: recognise and open one format
// over the input, pull a bounded number of samples, seek, pull again.
#include <cstddef>
#include <cstdint>
#include <memory>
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

inline void pull(Decoder& d, std::uint64_t max_calls) {
    volatile float sink = 0.0f;
    std::uint64_t misses = 0;
    for (std::uint64_t i = 0; i < max_calls && misses < 4; ++i) {
        auto s = d.next();
        if (s) {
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
    (void)d.total_duration();
    pull(d, 1u << 20);
    (void)d.try_seek(Duration{static_cast<std::uint64_t>(knobs >> 4), static_cast<std::uint32_t>(knobs) * 3'000'000u});
    pull(d, 1u << 16);
    (void)d.try_seek(Duration{0, 0});
    pull(d, 1u << 12);
    return 0;
}

}  // namespace cadro::fuzzing
