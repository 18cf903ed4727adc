/*
 * Turns a requested configuration into a playing device stream fed by its own mixer, and lists the
 * configurations a caller can try instead. Opening splits the mixer in two: the summing half moves
 * into the host's data callback, while the adding half is returned beside the stream. Host
 * failures come back as a StreamError value, but a zero in the configuration stops the program.
 */
#include "audio/mixing/output_stream.hpp"

#include <algorithm>

#include "audio/mixing/fatal.hpp"

namespace cadro {

std::string StreamError::debug() const {
    // One overload per alternative of the variant, so a new error kind without one here fails to
    // compile.
    struct Visitor {
        std::string operator()(const vask::PlayStreamError& e) const { return "PlayStreamError(" + e.debug() + ")"; }
        std::string operator()(const vask::BuildStreamError& e) const { return "BuildStreamError(" + e.debug() + ")"; }
        std::string operator()(const vask::SupportedStreamConfigsError& e) const {
            return "SupportedStreamConfigsError(" + e.debug() + ")";
        }
        std::string operator()(const UnsupportedSampleFormat&) const { return "UnsupportedSampleFormat"; }
    };
    return std::visit(Visitor{}, error);
}

void check_stream_config(const StreamOpenConfig& config) noexcept {
    // Only a Fixed size is tested; any other buffer setting passes. Each message states the
    // condition that was not met.
    if (const auto* fixed = std::get_if<vask::BufferSize::Fixed>(&config.buffer_size.value); fixed && fixed->frames == 0) {
        fatal("fixed buffer size is greater than zero");
    }
    if (config.sample_rate == 0) fatal("sample rate is greater than zero");
    if (config.channel_count == 0) fatal("channel number is greater than zero");
}

std::expected<OutputStream, StreamError> output_stream_open(vask::AudioDevice& device, const StreamOpenConfig& config,
                                                            vask::ErrorCallback error) {
    // Must come before mixer_create, which needs a rate and channel count of at least 1.
    check_stream_config(config);
    auto [handle, output] = mixer_create(config.channel_count, config.sample_rate);
    // Has to return before mixer_data_callback is called, since that stops the program for I24.
    if (config.sample_format == vask::SampleFormat::I24) {
        return std::unexpected(StreamError{StreamError::UnsupportedSampleFormat{}});
    }
    const vask::HostStreamConfig host_config{config.channel_count, config.sample_rate, config.buffer_size};
    auto stream = device.build_output_stream(host_config, config.sample_format,
                                             mixer_data_callback(config.sample_format, std::move(output)),
                                             std::move(error));
    if (!stream) return std::unexpected(StreamError{stream.error()});
    // The error is held in `played`, so it outlives the stream destroyed here.
    if (auto played = (*stream)->play(); !played) {
        stream->reset();
        return std::unexpected(StreamError{played.error()});
    }
    return OutputStream(std::move(*stream), std::move(handle), config);
}

std::expected<std::vector<StreamOpenConfig>, StreamError> sorted_supported_output_configs(
    const vask::AudioDevice& device) {
    auto ranges = device.supported_output_configs();
    if (!ranges) return std::unexpected(StreamError{ranges.error()});
    // Range preference outranks rate: every rate of one range precedes those of the next.
    vask::sort_by_preference(*ranges);
    std::vector<StreamOpenConfig> out;
    for (const vask::SupportedConfigRange& r : *ranges) {
        auto at = [&](std::uint32_t rate) {
            out.push_back(StreamOpenConfig{vask::BufferSize{}, rate, r.channels, r.sample_format});
        };
        at(r.max_sample_rate);
        // Strict bounds keep 44100 from repeating an end of the range: 8000 to 96000 gives 96000,
        // 44100, 8000, while 44100 to 48000 gives just 48000, 44100.
        if (r.min_sample_rate < 44100 && 44100 < r.max_sample_rate) at(44100);
        at(r.min_sample_rate);
    }
    return out;
}

}  // namespace cadro
