#pragma once
// The decoder formats behind decoder_new, one file each, and the helpers
// they share. Internal to the decoders folder.
#include <bit>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <span>

#include "audio/mixing/decoders/decoders.hpp"

namespace cadro::detail {

using OpenResult = std::expected<std::unique_ptr<Decoder>, DecoderError>;

struct DecoderFormat {
    const char* name;
    // Reads from the reader's current position and tells whether the bytes
    // are this format; the caller rewinds afterwards.
    bool (*recognizes)(SongReader& reader);
    // Opens the format, owning the reader. A recognised stream that fails to
    // open here throws DecoderBuildFailure("should still be <format>").
    OpenResult (*open)(std::unique_ptr<SongReader> reader, const DecoderSettings& settings);
};

// In probe order: WAV, FLAC, Ogg Vorbis, MP3; data that none of them
// recognises is no song.
std::span<const DecoderFormat> decoder_formats();

bool wav_recognizes(SongReader& reader);
OpenResult wav_open(std::unique_ptr<SongReader> reader, const DecoderSettings& settings);
bool flac_recognizes(SongReader& reader);
OpenResult flac_open(std::unique_ptr<SongReader> reader, const DecoderSettings& settings);
bool vorbis_recognizes(SongReader& reader);
OpenResult vorbis_open(std::unique_ptr<SongReader> reader, const DecoderSettings& settings);
bool mp3_recognizes(SongReader& reader);
OpenResult mp3_open(std::unique_ptr<SongReader> reader, const DecoderSettings& settings);

// std::optional<float> built in a register. GCC otherwise writes the value
// and the engaged flag to the stack separately and reads them back as one
// 8-byte word, a store-forwarding stall that costs several nanoseconds on
// every sample of the audio thread. The layout is checked by a test.
inline std::optional<float> sample(float v) noexcept {
    static_assert(sizeof(std::optional<float>) == sizeof(std::uint64_t));
    const std::uint64_t bits = std::bit_cast<std::uint32_t>(v) | (std::uint64_t{1} << 32);
    return std::bit_cast<std::optional<float>>(bits);
}
inline std::optional<float> no_sample() noexcept { return std::bit_cast<std::optional<float>>(std::uint64_t{0}); }
inline std::optional<float> sample(std::optional<float> v) noexcept { return v ? sample(*v) : no_sample(); }

// The loudest sample a decoder hands on: +-4.0 (+12 dB). Decoded overs of
// real songs stay well below it; beyond it, or not finite, a sample comes
// only from damage, and the converters after the decoder could overflow on
// it.
inline constexpr float kLoudestSample = 4.0f;

// A sample as it may be handed on: silence when not finite or beyond
// kLoudestSample.
inline float checked_sample(float v) noexcept { return std::fabs(v) <= kLoudestSample ? v : 0.0f; }

// The error of a song that decodes to no sample at all.
inline DecoderError no_samples_error() {
    return {DecoderError::Kind::DecodeError, "The song holds no samples"};
}

// Float to unsigned integer, truncating towards zero; NaN and negatives give
// 0, values above the range give its maximum.
template <class Int>
constexpr Int saturating_float_cast(float v) noexcept {
    if (!(v > 0.0f)) return 0;
    if (v >= static_cast<float>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    return static_cast<Int>(v);
}

// A position in seconds as f32: whole seconds plus nanoseconds / 1e9.
inline float secs_f32(Duration d) noexcept {
    return static_cast<float>(d.secs) + static_cast<float>(d.nanos) / 1'000'000'000.0f;
}

// frames / rate as a duration (integer arithmetic); rate must not be 0.
inline Duration frames_to_duration(std::uint64_t frames, std::uint64_t rate) noexcept {
    return {frames / rate, static_cast<std::uint32_t>((frames % rate) * 1'000'000'000ull / rate)};
}

// Integer PCM to float by bit depth: 8, 16, 32 and other depths up to 32 by
// a power of two; 24 gives nullopt outside the 24-bit range.
inline std::optional<float> int_sample_to_f32(std::int32_t v, unsigned bits) noexcept {
    switch (bits) {
    case 8: return static_cast<float>(static_cast<std::int8_t>(v)) * 0x1p-7f;
    case 16: return static_cast<float>(static_cast<std::int16_t>(v)) * 0x1p-15f;
    case 24:
        if (v < -8388608 || v > 8388607) return std::nullopt;
        return static_cast<float>(v) * 0x1p-23f;
    case 32: return static_cast<float>(v) * 0x1p-31f;
    default: {
        const auto shifted = static_cast<std::uint32_t>(v) << ((32u - bits) % 32u);
        return static_cast<float>(static_cast<std::int32_t>(shifted)) * 0x1p-31f;
    }
    }
}

// Samples to decode and drop after an MP3 seek that landed `gap` early:
// ceil(gap × rate × channels) in f32, cut to whole frames.
inline std::uint64_t mp3_gap_samples(Duration gap, std::uint32_t rate, std::uint16_t channels) noexcept {
    const float want = std::ceil(secs_f32(gap) * static_cast<float>(rate) * static_cast<float>(channels));
    std::uint64_t m = saturating_float_cast<std::uint64_t>(want);
    if (channels != 0) m -= m % channels;
    return m;
}

}  // namespace cadro::detail
