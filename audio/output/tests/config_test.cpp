/*
 * Checks how supported configuration ranges are ranked, how a list of them is sorted, and how one
 * range becomes a configuration at a chosen sample rate. The comparison returns greater for the
 * better range, so a sorted list runs from greater to less. The ranges come from one helper that
 * leaves the buffer size at its default; tests that need another size set it afterwards.
 */
#include "audio/output/config.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vask {
namespace {

SupportedConfigRange range(std::uint16_t channels, SampleFormat format, std::uint32_t min, std::uint32_t max) {
    return {channels, min, max, BufferSizeRange{}, format};
}

// Each entry is strictly preferred over every later one.
TEST(ConfigRangeOrder, ListedBestFirstEachBeatsAllLaterOnes) {
    // The table pins the rank of the rules: channel count first (2, then 1, then larger counts
    // before smaller), then format (F32, I16, U16, then the rest as equals), then whether 44100
    // lies inside, then the higher maximum. So stereo I8 beats mono F32, and F32 without 44100
    // still beats I16 with it.
    const std::vector<SupportedConfigRange> best_first = {
        range(2, SampleFormat::F32, 44100, 48000),  // 44100 at the lower edge counts
        range(2, SampleFormat::F32, 8000, 44100),   // ... and at the upper edge
        range(2, SampleFormat::F32, 48000, 192000), // higher max, but no 44100
        range(2, SampleFormat::F32, 48000, 96000),
        range(2, SampleFormat::I16, 8000, 192000),
        range(2, SampleFormat::U16, 8000, 192000),
        range(2, SampleFormat::I32, 8000, 192000),
        range(2, SampleFormat::I8, 8000, 96000),    // like I32 but a lower max
        range(1, SampleFormat::F32, 8000, 192000),
        range(8, SampleFormat::F32, 8000, 192000),
        range(6, SampleFormat::F32, 8000, 192000),
        range(3, SampleFormat::F32, 8000, 192000),
    };
    for (std::size_t i = 0; i < best_first.size(); ++i) {
        for (std::size_t j = i + 1; j < best_first.size(); ++j) {
            EXPECT_EQ(config_range_default_order(best_first[i], best_first[j]), std::strong_ordering::greater)
                << i << " vs " << j;
            EXPECT_EQ(config_range_default_order(best_first[j], best_first[i]), std::strong_ordering::less)
                << j << " vs " << i;
        }
    }
    // I32 with max 192000 against I8 with max 192000: all rules tie.
    EXPECT_EQ(config_range_default_order(range(2, SampleFormat::I32, 8000, 192000),
                                         range(2, SampleFormat::I8, 8000, 192000)),
              std::strong_ordering::equal);
}

TEST(ConfigRangeOrder, SortIsStableAndBestFirst) {
    auto a = range(2, SampleFormat::I32, 8000, 96000);
    a.buffer_size.value = BufferSizeRange::Range{1, 1};
    auto b = range(2, SampleFormat::I8, 8000, 96000);  // ties with a
    auto c = range(6, SampleFormat::F32, 8000, 96000);
    auto d = range(2, SampleFormat::F32, 8000, 96000);
    // a and b tie although their buffer sizes differ, so they keep their input order: a before b
    // here, b before a in the second run.
    std::vector<SupportedConfigRange> ranges = {c, a, b, d};
    sort_by_preference(ranges);
    EXPECT_EQ(ranges, (std::vector<SupportedConfigRange>{d, a, b, c}));
    ranges = {c, b, a, d};
    sort_by_preference(ranges);
    EXPECT_EQ(ranges, (std::vector<SupportedConfigRange>{d, b, a, c}));
}

TEST(ConfigAtRate, KeepsTheRangeAndTakesTheRateAtBothEnds) {
    auto r = range(6, SampleFormat::I16, 44100, 96000);
    r.buffer_size.value = BufferSizeRange::Range{64, 4096};
    for (std::uint32_t rate : {44100u, 48000u, 96000u}) {
        const SupportedStreamConfig c = config_at_rate(r, rate);
        EXPECT_EQ(c, (SupportedStreamConfig{6, rate, r.buffer_size, SampleFormat::I16}));
    }
}

TEST(ConfigAtRateDeathTest, RateOutsideTheRangeStops) {
    const auto r = range(2, SampleFormat::F32, 44100, 48000);
    // Each rate is one past an inclusive bound. The call runs in a child process, so its death
    // does not end the test.
    EXPECT_DEATH(config_at_rate(r, 44099), "sample rate out of range");
    EXPECT_DEATH(config_at_rate(r, 48001), "sample rate out of range");
}

}  // namespace
}  // namespace vask
