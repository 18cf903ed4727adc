#pragma once
// The shared-mode host's format rules and render-thread constants, kept
// apart from the host so that they can be checked on their own.
#include <array>
#include <cstdint>
#include <optional>

#include "audio/output/config.hpp"
#include "audio/output/sample_format.hpp"
#include "platform/audio_endpoints/audio_endpoints.hpp"

namespace vask::wasapi {

// The rates the supported-configuration probe tries, in this order.
inline constexpr std::array<std::uint32_t, 14> kCommonSampleRates = {
    5512, 8000, 11025, 16000, 22050, 32000, 44100, 48000, 64000, 88200, 96000, 176400, 192000, 384000};

// The render thread's name.
inline constexpr const char* kRenderThreadName = "vask_wasapi_out";

// The stream format built for (channels, rate, format): PCM-tagged for U8
// and I16, extensible for I32, I64 and F32; nullopt for the other formats.
std::optional<qv::audio_endpoints::WaveFormat> wave_format(std::uint16_t channels, std::uint32_t sample_rate,
                                                           SampleFormat format) noexcept;

// The SampleFormat of an engine format, or nullopt when it has none.
std::optional<SampleFormat> sample_format_of(const qv::audio_endpoints::WaveFormat& format) noexcept;

// A limit in 100 ns units as frames at `sample_rate`: duration x (rate x
// 100) / 1e9 in signed 64-bit arithmetic, truncated, cut to 32 bits.
std::uint32_t hns_to_frames(std::int64_t hns, std::uint32_t sample_rate) noexcept;

// The requested buffer duration in 100 ns units: Fixed frames x 1e7 / rate
// (truncated), Default 0.
std::int64_t buffer_duration_hns(const BufferSize& size, std::uint32_t sample_rate) noexcept;

}  // namespace vask::wasapi
