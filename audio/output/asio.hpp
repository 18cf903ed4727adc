#pragma once
// The low-latency driver host ("ASIO") over platform/audio_driver: every
// driver that loads is one output device; a stream writes the mixer's
// samples into the driver's double buffers on the driver's own thread,
// adding onto the other streams of the same driver.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "audio/output/asio_binding.hpp"
#include "audio/output/config.hpp"
#include "audio/output/errors.hpp"
#include "audio/output/host.hpp"
#include "audio/output/sample_format.hpp"
#include "audio/output/timestamp.hpp"
#include "platform/audio_driver/audio_driver.hpp"

namespace vask {

namespace asio {

// The rates the supported-configuration query tries, in this order.
inline constexpr std::array<std::uint32_t, 14> kCommonSampleRates = {
    5512, 8000, 11025, 16000, 22050, 32000, 44100, 48000, 64000, 88200, 96000, 176400, 192000, 384000};

// A driver error while a default configuration is read.
DefaultStreamConfigError asio_default_config_error(AsioError error);
// A driver error while a stream is built.
BuildStreamError asio_build_stream_error(AsioError error);

// The SampleFormat of a driver sample type, nullopt when it has none.
std::optional<SampleFormat> sample_format_of_type(std::int32_t type) noexcept;

// The callback instant of a switch whose driver time is `system_time`
// (nanoseconds, saturating at the signed 64-bit maximum). Audio thread.
StreamInstant callback_instant(qv::audio_driver::Split64 system_time) noexcept;

}  // namespace asio

// The driver host over `drivers` (not null). The host's binding loads one
// driver at a time; devices and streams keep it loaded.
std::shared_ptr<AudioHost> make_asio_host(std::shared_ptr<qv::audio_driver::DriverSystem> drivers);

}  // namespace vask
