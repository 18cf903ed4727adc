#include "audio/mixing/rate_converter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "audio/mixing/tests/test_sources.hpp"

namespace cadro {
namespace {

std::vector<float> run(std::vector<float> input, std::uint32_t from, std::uint32_t to, std::uint16_t channels) {
    testing::VectorInput in{std::move(input)};
    RateConverter rc;
    rc.start(in, from, to, channels);
    std::vector<float> out;
    float s;
    while (rc.next(in, s)) out.push_back(s);
    EXPECT_FALSE(rc.next(in, s)) << "stays exhausted";
    return out;
}

// Closed form of the converter: output frame k sits at input position
// k * from / to (reduced ratio); frames with a right neighbour are
// interpolated in f32 as (right - left) * num / to + left; the first output
// frame whose left frame is the last input frame is that frame unchanged,
// and nothing follows it.
std::vector<float> reference(const std::vector<float>& in, std::uint32_t from_rate, std::uint32_t to_rate,
                             std::uint16_t channels) {
    const std::uint64_t frames = in.size() / channels;
    std::uint64_t g = from_rate, b = to_rate;
    while (b) g = std::exchange(b, g % b);
    const std::uint64_t from = from_rate / g, to = to_rate / g;
    std::vector<float> out;
    for (std::uint64_t k = 0;; ++k) {
        const std::uint64_t j = k % to;
        const std::uint64_t left = (k / to) * from + j * from / to;
        const std::uint64_t num = (j * from) % to;
        if (left + 1 < frames) {
            for (std::uint16_t c = 0; c < channels; ++c) {
                const float l = in[left * channels + c], r = in[(left + 1) * channels + c];
                out.push_back(l + ((r - l) * static_cast<float>(num)) / static_cast<float>(to));
            }
        } else {
            if (left + 1 == frames) {
                for (std::uint16_t c = 0; c < channels; ++c) out.push_back(in[left * channels + c]);
            }
            return out;
        }
    }
}

struct RateCase {
    const char* name;
    std::uint32_t from;
    std::uint32_t to;
    std::uint16_t channels;
    std::size_t frames;
};

class RateConverterTable : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateConverterTable, MatchesTheClosedForm) {
    const auto& c = GetParam();
    const auto in = testing::test_signal(c.frames, c.channels);
    const auto out = run(in, c.from, c.to, c.channels);
    const auto expected = reference(in, c.from, c.to, c.channels);
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], expected[i]) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(Pairs, RateConverterTable,
                         ::testing::Values(RateCase{"up_44100_48000_stereo", 44100, 48000, 2, 1000},
                                           RateCase{"down_48000_24000_even", 48000, 24000, 2, 1000},
                                           RateCase{"down_48000_24000_odd", 48000, 24000, 2, 1001},
                                           RateCase{"up_8000_44100_mono", 8000, 44100, 1, 300},
                                           RateCase{"up_22050_48000_six", 22050, 48000, 6, 500},
                                           RateCase{"down_48000_44100_stereo", 48000, 44100, 2, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads through read() in blocks of the given sizes (cycled); where read()
// stops short of a block (less than a frame of room), the rest of the block
// comes from next(), as UniformSource does.
std::vector<float> run_blocks(std::vector<float> input, std::uint32_t from, std::uint32_t to, std::uint16_t channels,
                              const std::vector<std::size_t>& sizes) {
    testing::VectorInput in{std::move(input)};
    RateConverter rc;
    rc.start(in, from, to, channels);
    std::vector<float> out;
    std::vector<float> block;
    for (std::size_t i = 0;; ++i) {
        block.resize(sizes[i % sizes.size()]);
        bool ended = false;
        std::size_t k = rc.read(in, block.data(), block.size(), ended);
        while (!ended && k < block.size()) {
            if (rc.next(in, block[k])) {
                ++k;
            } else {
                ended = true;
            }
        }
        out.insert(out.end(), block.begin(), block.begin() + static_cast<long>(k));
        if (ended) {
            float s;
            EXPECT_FALSE(rc.next(in, s)) << "stays exhausted";
            return out;
        }
    }
}

using BlockCase = std::tuple<std::uint32_t, std::uint32_t, std::uint16_t, std::size_t>;

class RateConverterBlocks : public ::testing::TestWithParam<BlockCase> {};

// The block path gives the very samples of the per-sample path, whatever
// the block sizes (odd ones split frames), including the input's short
// last frame.
TEST_P(RateConverterBlocks, ReadGivesWhatNextGives) {
    const auto [from, to, channels, extra] = GetParam();
    auto in = testing::test_signal(1500, channels, from);
    in.resize(in.size() + extra, 0.375f);
    const auto want = run(in, from, to, channels);
    for (const auto& sizes : std::vector<std::vector<std::size_t>>{{1}, {3, 7, 13}, {255, 5}, {1001}, {4096}}) {
        EXPECT_EQ(run_blocks(in, from, to, channels, sizes), want) << "first block size " << sizes[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, RateConverterBlocks,
                         ::testing::Combine(::testing::Values(22050u, 44100u, 48000u), ::testing::Values(48000u, 44100u),
                                            ::testing::Values(std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{6}),
                                            ::testing::Values(std::size_t{0}, std::size_t{1})));

TEST(RateConverter, HandWorkedFrames44100To48000) {
    // Mono ramp of squares, so every interval differs.
    std::vector<float> in;
    for (int i = 0; i < 400; ++i) in.push_back(static_cast<float>(i * i) / 1000.0f);
    const auto out = run(in, 44100, 48000, 1);
    EXPECT_EQ(out[0], in[0]);
    EXPECT_EQ(out[1], in[0] + ((in[1] - in[0]) * 147.0f) / 160.0f);
    EXPECT_EQ(out[2], in[1] + ((in[2] - in[1]) * 134.0f) / 160.0f);
    EXPECT_EQ(out[160], in[147]);
    EXPECT_EQ(out.back(), in.back());
}

TEST(RateConverter, DownByTwoKeepsEveryOtherFrame) {
    const std::vector<float> in = {1, 10, 2, 20, 3, 30, 4, 40, 5, 50};
    EXPECT_EQ(run(in, 48000, 24000, 2), (std::vector<float>{1, 10, 3, 30, 5, 50}));
    const std::vector<float> even(in.begin(), in.end() - 2);
    EXPECT_EQ(run(even, 48000, 24000, 2), (std::vector<float>{1, 10, 3, 30}));
}

TEST(RateConverter, EightThousandToFortyEightThousandWeightsInSixths) {
    const auto out = run({0.0f, 6.0f, 12.0f}, 8000, 48000, 1);
    EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(RateConverter, EqualRatesPassEverythingThroughIncludingAPartialFrame) {
    const std::vector<float> in = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    EXPECT_EQ(run(in, 44100, 44100, 2), in);
}

TEST(RateConverter, ShortInputs) {
    EXPECT_EQ(run({0.25f, -0.5f}, 44100, 48000, 2), (std::vector<float>{0.25f, -0.5f}));
    EXPECT_TRUE(run({}, 44100, 48000, 2).empty());
    // The input ends inside the second frame: one interpolated sample for
    // the channel both frames hold, then the first frame's remaining
    // channel is dropped with it.
    const auto out = run({0.0f, 1.0f, 8.0f}, 8000, 16000, 2);
    EXPECT_EQ(out, (std::vector<float>{0.0f, 4.0f, 8.0f}));
}

TEST(RateConverterDeathTest, ZeroArgumentsStopWithTheirTexts) {
    testing::VectorInput in{{1.0f}};
    RateConverter rc;
    EXPECT_DEATH(rc.start(in, 44100, 48000, 0), "assertion failed: num_channels >= 1");
    EXPECT_DEATH(rc.start(in, 0, 48000, 2), "assertion failed: from >= 1");
    EXPECT_DEATH(rc.start(in, 44100, 0, 2), "assertion failed: to >= 1");
}

}  // namespace
}  // namespace cadro
