/*
 * Checks the conversion of frame counts to durations and the addition of a duration to a stream
 * instant. Both work on whole seconds plus nanoseconds, with signed seconds in an instant and
 * unsigned ones in a duration. An addition that leaves the instant's range gives no value, whereas
 * a duration that overflows ends the process.
 */
#include "audio/output/timestamp.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vask {
namespace {

struct FramesCase {
    std::uint64_t frames;
    std::uint32_t rate;
    Duration expected;
};

class DurationOfFrames : public testing::TestWithParam<FramesCase> {};

TEST_P(DurationOfFrames, SplitsIntoSecondsAndTruncatedNanos) {
    const auto& c = GetParam();
    EXPECT_EQ(duration_of_frames(c.frames, c.rate), c.expected);
}

// One frame at 48000 is 20833.3 ns, cut to 20833; 120000 frames are 2.5 s. The last case would
// overflow 64 bits if the whole frame count were multiplied by 1e9 first.
INSTANTIATE_TEST_SUITE_P(Table, DurationOfFrames,
                         testing::Values(FramesCase{44100, 44100, {1, 0}},
                                         FramesCase{1, 48000, {0, 20833}},
                                         FramesCase{0, 48000, {0, 0}},
                                         FramesCase{96000 + 24000, 48000, {2, 500000000}},
                                         FramesCase{std::numeric_limits<std::uint64_t>::max(), 1,
                                                    {std::numeric_limits<std::uint64_t>::max(), 0}}));

struct AddCase {
    StreamInstant instant;
    Duration d;
    std::optional<StreamInstant> expected;
};

class InstantAdd : public testing::TestWithParam<AddCase> {};

TEST_P(InstantAdd, AddsInNanosecondsAndChecksTheRange) {
    const auto& c = GetParam();
    EXPECT_EQ(instant_add(c.instant, c.d), c.expected);
}

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

// Nanoseconds count upwards even below zero, so {-3, 500000000} means -2.5 s, and adding 1 s gives
// -1.5 s, written {-2, 500000000}. The largest instant is kMax seconds plus 999999999 ns; one more
// nanosecond has no result.
INSTANTIATE_TEST_SUITE_P(
    Table, InstantAdd,
    testing::Values(AddCase{{1, 600000000}, {2, 700000000}, StreamInstant{4, 300000000}},
                    AddCase{{-3, 500000000}, {1, 0}, StreamInstant{-2, 500000000}},
                    // A negative total keeps its nanoseconds in [0, 1e9).
                    AddCase{{-5, 0}, {3, 500000000}, StreamInstant{-2, 500000000}},
                    AddCase{{kMax, 0}, {0, 999999999}, StreamInstant{kMax, 999999999}},
                    AddCase{{kMax, 999999999}, {0, 1}, std::nullopt},
                    AddCase{{0, 0}, {std::numeric_limits<std::uint64_t>::max(), 0}, std::nullopt}));

}  // namespace
}  // namespace vask

namespace vask {
namespace {

TEST(DurationOfFramesDeathTest, SecondsOverflowWhileCarryingStops) {
    // A zero rate makes the time infinite: the saturated nanoseconds carry
    // into seconds that are already at their maximum.
    EXPECT_DEATH(duration_of_frames(1, 0), "overflow");
}

}  // namespace
}  // namespace vask
