#pragma once
// Opening an output stream with a fresh mixer, and a device's other
// configurations, most preferred first, for a caller's fallback.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "audio/mixing/mixer.hpp"
#include "audio/output/output.hpp"

namespace cadro {

struct StreamOpenConfig {
    vask::BufferSize buffer_size;
    std::uint32_t sample_rate = 0;
    std::uint16_t channel_count = 0;
    vask::SampleFormat sample_format = vask::SampleFormat::F32;
    friend bool operator==(const StreamOpenConfig&, const StreamOpenConfig&) = default;
};

// An open error. Its debug text is the kind's name and, for the kinds that
// carry a host error, that error's debug text in parentheses:
// BuildStreamError(StreamConfigNotSupported), UnsupportedSampleFormat.
struct StreamError {
    struct UnsupportedSampleFormat {
        friend bool operator==(const UnsupportedSampleFormat&, const UnsupportedSampleFormat&) = default;
    };
    std::variant<vask::PlayStreamError, vask::BuildStreamError, vask::SupportedStreamConfigsError,
                 UnsupportedSampleFormat>
        error;

    std::string debug() const;
    friend bool operator==(const StreamError&, const StreamError&) = default;
};

// A playing stream with its mixer. Destroying it stops the audio thread's
// callbacks (and with them every playing source) and releases its handle.
class OutputStream {
public:
    OutputStream(std::unique_ptr<vask::HostStream> stream, MixerHandle mixer, StreamOpenConfig config)
        : stream_(std::move(stream)), mixer_(std::move(mixer)), config_(config) {}

    const MixerHandle& mixer() const noexcept { return mixer_; }
    const StreamOpenConfig& config() const noexcept { return config_; }

private:
    std::unique_ptr<vask::HostStream> stream_;
    MixerHandle mixer_;
    StreamOpenConfig config_;
};

// Returns when `config` is usable; a Fixed(0) buffer, a rate of 0 or a
// channel count of 0 stops the program (checked in this order).
void check_stream_config(const StreamOpenConfig& config) noexcept;

// Checks the config, makes a mixer of its channels and rate, builds a stream
// of its format on `device` with the mixer's data callback and `error`, and
// starts it. I24 gives UnsupportedSampleFormat without asking the host.
// Caller's thread; blocks until the host built and started the stream.
std::expected<OutputStream, StreamError> output_stream_open(vask::AudioDevice& device, const StreamOpenConfig& config,
                                                            vask::ErrorCallback error);

// The device's supported ranges, most preferred first, each expanded into
// Default-buffer configurations at its max rate, at 44100 Hz when strictly
// inside, and at its min rate.
std::expected<std::vector<StreamOpenConfig>, StreamError> sorted_supported_output_configs(
    const vask::AudioDevice& device);

}  // namespace cadro
