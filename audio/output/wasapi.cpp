/*
 * Translates between sample formats and the engine's wave formats, and between 100 ns units and
 * frames. A descriptor built by wave_format reads back through sample_format_of as the same sample
 * format. Both time conversions truncate, so a trip through the two can lose a frame. No state is
 * kept between calls.
 */
#include "audio/output/wasapi.hpp"

namespace vask::wasapi {

namespace ae = qv::audio_endpoints;

std::optional<ae::WaveFormat> wave_format(std::uint16_t channels, std::uint32_t sample_rate,
                                          SampleFormat format) noexcept {
    std::uint16_t bytes = 0;
    bool extensible = true;
    ae::Guid sub = ae::kSubtypePcm;
    switch (format) {
    case SampleFormat::U8: bytes = 1; extensible = false; break;
    case SampleFormat::I16: bytes = 2; extensible = false; break;
    case SampleFormat::I32: bytes = 4; break;
    case SampleFormat::I64: bytes = 8; break;
    case SampleFormat::F32: bytes = 4; sub = ae::kSubtypeIeeeFloat; break;
    default: return std::nullopt;
    }
    ae::WaveFormat f;
    f.format_tag = extensible ? ae::kFormatTagExtensible : ae::kFormatTagPcm;
    f.channels = channels;
    f.samples_per_sec = sample_rate;
    // The sizes follow from the sample width: stereo F32 at 48000 Hz has 4 bytes per sample, hence
    // 384000 bytes per second, a block_align of 8 and 32 bits.
    f.avg_bytes_per_sec = sample_rate * channels * bytes;
    f.block_align = static_cast<std::uint16_t>(channels * bytes);
    f.bits_per_sample = static_cast<std::uint16_t>(8 * bytes);
    f.cb_size = extensible ? 22 : 0;
    f.valid_bits_per_sample = f.bits_per_sample;
    f.channel_mask = 0;
    f.sub_format = sub;
    return f;
}

// Accepts more than wave_format produces, such as 16-bit PCM under the extensible tag. A 24-bit
// PCM format gives nullopt under either PCM or extensible tag.
std::optional<SampleFormat> sample_format_of(const ae::WaveFormat& f) noexcept {
    switch (f.format_tag) {
    case ae::kFormatTagPcm:
        if (f.bits_per_sample == 8) return SampleFormat::U8;
        if (f.bits_per_sample == 16) return SampleFormat::I16;
        return std::nullopt;
    case ae::kFormatTagIeeeFloat:
        if (f.bits_per_sample == 32) return SampleFormat::F32;
        return std::nullopt;
    case ae::kFormatTagExtensible:
        if (f.sub_format == ae::kSubtypePcm) {
            switch (f.bits_per_sample) {
            case 8: return SampleFormat::U8;
            case 16: return SampleFormat::I16;
            case 32: return SampleFormat::I32;
            case 64: return SampleFormat::I64;
            default: return std::nullopt;
            }
        }
        if (f.sub_format == ae::kSubtypeIeeeFloat && f.bits_per_sample == 32) return SampleFormat::F32;
        return std::nullopt;
    default: return std::nullopt;
    }
}

// 100'000 units (10 ms) at 48000 Hz: 100'000 x 4'800'000 / 1e9 = 480 frames.
std::uint32_t hns_to_frames(std::int64_t hns, std::uint32_t sample_rate) noexcept {
    // Wrapping signed arithmetic, as the engine's own conversion does.
    const auto product = static_cast<std::int64_t>(static_cast<std::uint64_t>(hns) *
                                                   (static_cast<std::uint64_t>(sample_rate) * 100ULL));
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(product / 1'000'000'000LL));
}

std::int64_t buffer_duration_hns(const BufferSize& size, std::uint32_t sample_rate) noexcept {
    if (const auto* fixed = std::get_if<BufferSize::Fixed>(&size.value)) {
        if (sample_rate == 0) return 0;
        // 512 frames at 48000 Hz give 106'666 units, the fraction dropped; hns_to_frames turns
        // that back into 511.
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(fixed->frames) * 10'000'000ULL / sample_rate);
    }
    return 0;
}

}  // namespace vask::wasapi
