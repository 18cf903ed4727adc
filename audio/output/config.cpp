/*
 * Ranks the configuration ranges a device offers and turns a chosen range into a configuration at
 * one rate. Sorting puts the most preferred range first, by an order that looks at channels, then
 * format, then sample rate.
 */
#include "audio/output/config.hpp"

#include <algorithm>

#include "audio/output/fatal.hpp"

namespace vask {

// The rate must lie within the range, both ends included; anything else ends in fatal, so callers
// check first.
SupportedStreamConfig config_at_rate(const SupportedConfigRange& range, std::uint32_t rate) noexcept {
    if (rate < range.min_sample_rate || rate > range.max_sample_rate) fatal("sample rate out of range");
    return {range.channels, rate, range.buffer_size, range.sample_format};
}

namespace {

// The one of a and b for which pred holds is greater; equal when both or
// neither.
template <class Pred>
std::strong_ordering prefer(const SupportedConfigRange& a, const SupportedConfigRange& b, Pred pred) {
    // False orders before true, so the result is greater when only a satisfies pred.
    return pred(a) <=> pred(b);
}

}  // namespace

std::strong_ordering config_range_default_order(const SupportedConfigRange& a,
                                                const SupportedConfigRange& b) noexcept {
    auto has_channels = [](std::uint16_t n) { return [n](const SupportedConfigRange& r) { return r.channels == n; }; };
    auto has_format = [](SampleFormat f) { return [f](const SupportedConfigRange& r) { return r.sample_format == f; }; };
    auto contains_44100 = [](const SupportedConfigRange& r) {
        return r.min_sample_rate <= 44100 && 44100 <= r.max_sample_rate;
    };
    // Stereo beats mono, mono beats the rest, and among those more channels win: 2, 1, 8, 6.
    if (auto c = prefer(a, b, has_channels(2)); c != 0) return c;
    if (auto c = prefer(a, b, has_channels(1)); c != 0) return c;
    if (auto c = a.channels <=> b.channels; c != 0) return c;
    if (auto c = prefer(a, b, has_format(SampleFormat::F32)); c != 0) return c;
    if (auto c = prefer(a, b, has_format(SampleFormat::I16)); c != 0) return c;
    if (auto c = prefer(a, b, has_format(SampleFormat::U16)); c != 0) return c;
    if (auto c = prefer(a, b, contains_44100); c != 0) return c;
    return a.max_sample_rate <=> b.max_sample_rate;
}

void sort_by_preference(std::span<SupportedConfigRange> ranges) {
    std::stable_sort(ranges.begin(), ranges.end(), [](const SupportedConfigRange& a, const SupportedConfigRange& b) {
        // Greater means preferred, hence the descending sort; ranges that compare equal keep their
        // order.
        return config_range_default_order(a, b) > 0;
    });
}

}  // namespace vask
