#pragma once
// Stream configurations: what a device supports, what a stream is built
// with, and the preference order used to pick a fallback configuration.
#include <compare>
#include <cstdint>
#include <span>
#include <variant>

#include "audio/output/sample_format.hpp"

namespace vask {

// The buffer sizes a device accepts, in frames.
struct BufferSizeRange {
    struct Range {
        std::uint32_t min = 0;
        std::uint32_t max = 0;
        friend bool operator==(const Range&, const Range&) = default;
    };
    struct Unknown {
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };
    std::variant<Range, Unknown> value = Unknown{};
    friend bool operator==(const BufferSizeRange&, const BufferSizeRange&) = default;
};

// One entry of a device's supported output configurations.
struct SupportedConfigRange {
    std::uint16_t channels = 0;
    std::uint32_t min_sample_rate = 0;  // Hz, <= max_sample_rate
    std::uint32_t max_sample_rate = 0;  // Hz
    BufferSizeRange buffer_size;
    SampleFormat sample_format = SampleFormat::F32;
    friend bool operator==(const SupportedConfigRange&, const SupportedConfigRange&) = default;
};

// One concrete configuration: a device default, or a range fixed at a rate.
struct SupportedStreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;  // Hz
    BufferSizeRange buffer_size;
    SampleFormat sample_format = SampleFormat::F32;
    friend bool operator==(const SupportedStreamConfig&, const SupportedStreamConfig&) = default;
};

// The buffer size asked for when a stream is built.
struct BufferSize {
    struct Default {
        friend bool operator==(const Default&, const Default&) = default;
    };
    struct Fixed {
        std::uint32_t frames = 0;
        friend bool operator==(const Fixed&, const Fixed&) = default;
    };
    std::variant<Default, Fixed> value = Default{};
    friend bool operator==(const BufferSize&, const BufferSize&) = default;
};

// What a host's stream builder gets besides the sample format.
struct HostStreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;  // Hz
    BufferSize buffer_size;
    friend bool operator==(const HostStreamConfig&, const HostStreamConfig&) = default;
};

// The range fixed at `rate`. A rate outside [min, max] stops the program
// with "sample rate out of range".
SupportedStreamConfig config_at_rate(const SupportedConfigRange& range, std::uint32_t rate) noexcept;

// How much `a` is preferred over `b`; greater is better. Rules, first that
// differs decides: 2 channels; 1 channel; more channels; F32; I16; U16;
// contains 44100 Hz; higher max_sample_rate.
std::strong_ordering config_range_default_order(const SupportedConfigRange& a,
                                                const SupportedConfigRange& b) noexcept;

// Stable sort, most preferred first; equal ranges keep the host's order.
void sort_by_preference(std::span<SupportedConfigRange> ranges);

}  // namespace vask
