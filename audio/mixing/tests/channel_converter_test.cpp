/*
 * Runs ChannelConverter over a table of interleaved inputs and expected outputs, pulling one
 * sample at a time until next() returns false. Each case also checks that the converter stays
 * exhausted and that its lower size hint does not promise more than is still to come. A separate
 * death test covers a target of zero channels.
 */
#include "audio/mixing/channel_converter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "audio/mixing/tests/test_sources.hpp"

namespace cadro {
namespace {

// Samples are interleaved: with from = 2, the input {1, 2, 3, 4} is two frames.
struct ChannelCase {
    const char* name;
    std::uint16_t from;
    std::uint16_t to;
    std::vector<float> in;
    std::vector<float> out;
};

class ChannelConverterTable : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelConverterTable, MapsByPosition) {
    const auto& c = GetParam();
    testing::VectorInput in{c.in};
    ChannelConverter cc;
    cc.start(c.from, c.to);
    std::vector<float> out;
    std::vector<std::uint64_t> hints;
    while (true) {
        // Taken before every pull, including the one that fails, so hints[i] belongs to the moment
        // when i samples had come out.
        hints.push_back(cc.size_hint_lower(in));
        float s;
        if (!cc.next(in, s)) break;
        out.push_back(s);
    }
    EXPECT_EQ(out, c.out);
    float s;
    EXPECT_FALSE(cc.next(in, s)) << "stays exhausted";
    // There is one hint more than there are output samples, so out.size() - i reaches 0 at the
    // last one and does not wrap.
    for (std::size_t i = 0; i < hints.size(); ++i) EXPECT_LE(hints[i], out.size() - i) << "hint before sample " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Maps, ChannelConverterTable,
    ::testing::Values(ChannelCase{"mono_to_stereo_duplicates", 1, 2, {1, 2, 3}, {1, 1, 2, 2, 3, 3}},
                      ChannelCase{"mono_to_six", 1, 6, {1, 2}, {1, 1, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0}},
                      ChannelCase{"stereo_to_mono_keeps_left", 2, 1, {1, -1, 2, -2, 3, -3}, {1, 2, 3}},
                      ChannelCase{"two_to_six", 2, 6, {1, 2, 3, 4}, {1, 2, 0, 0, 0, 0, 3, 4, 0, 0, 0, 0}},
                      ChannelCase{"six_to_two_drops_the_rest",
                                  6,
                                  2,
                                  {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                                  {1, 2, 7, 8}},
                      ChannelCase{"same_count_unchanged", 3, 3, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
                      // The input ends inside a frame: no padding with silence.
                      ChannelCase{"ends_mid_frame_not_padded", 2, 6, {1, 2, 3}, {1, 2, 0, 0, 0, 0, 3}},
                      ChannelCase{"ends_while_discarding", 6, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 7, 8}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChannelConverterDeathTest, ZeroTargetStops) {
    ChannelConverter cc;
    // The death assertion runs start() in a child process, so the test program itself survives the
    // abort.
    EXPECT_DEATH(cc.start(2, 0), "assertion failed: to >= 1");
}

}  // namespace
}  // namespace cadro
