/*
 * Checks that UniformSource turns input of changing format into one fixed channel count and rate,
 * sample for sample. Most tests feed a ScriptedSource through it, collect the output with drain or
 * read_in_blocks, and compare it with resample_whole or with a second UniformSource over the same
 * spans. Since a source is used up by reading, each run builds its own. Comparisons are exact,
 * because both sides are meant to do the same float arithmetic.
 */
#include "audio/mixing/uniform_source.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio/mixing/rate_converter.hpp"
#include "audio/mixing/tests/test_sources.hpp"

namespace cadro {
namespace {

using testing::cut_into_spans;
using testing::drain;
using testing::ScriptedSource;
using testing::Span;
using testing::test_signal;

std::vector<float> convert(std::unique_ptr<Source> input, std::uint16_t channels, std::uint32_t rate) {
    UniformSource u(std::move(input), channels, rate);
    return drain(u);
}

TEST(UniformSource, SameFormatPassesThroughUnchangedPastTheSpanCap) {
    const auto in = test_signal(40000, 2);  // 80000 samples, more than two capped pieces
    // The cut gives two spans of 40000 samples each, so the output also crosses a reported span
    // boundary.
    auto spans = cut_into_spans(in, 2, 48000, {40000});
    EXPECT_EQ(convert(std::make_unique<ScriptedSource>(spans), 2, 48000), in);
}

TEST(UniformSource, MonoToStereoAtANewRateRepeatsEachResampledValue) {
    const auto in = test_signal(500, 1);
    // The reference is resampled as mono, so each of its values must appear twice in a row, once
    // for the left and once for the right channel.
    const auto expected_mono = testing::resample_whole(in, 44100, 48000, 1);
    const auto out = convert(std::make_unique<ScriptedSource>(1, 44100, in), 2, 48000);
    ASSERT_EQ(out.size(), expected_mono.size() * 2);
    for (std::size_t i = 0; i < expected_mono.size(); ++i) {
        ASSERT_EQ(out[2 * i], expected_mono[i]);
        ASSERT_EQ(out[2 * i + 1], expected_mono[i]);
    }
}

// Output must not depend on how the input packs its spans: many short
// spans of one format convert exactly like one unbroken stream (no phase
// restart, no repeated frame at each span end).
TEST(UniformSource, ShortSpansOfOneFormatConvertLikeOneLongSpan) {
    const auto in = test_signal(20000, 2);
    const auto one = convert(std::make_unique<ScriptedSource>(2, 44100, in), 2, 48000);
    // 2304 samples are 1152 stereo frames; 1 and the odd lengths split frames across spans; the 0
    // puts an empty span in mid-stream; 40000 holds the whole signal in one span.
    for (const auto& lengths : std::vector<std::vector<std::size_t>>{
             {2304}, {1}, {3, 7, 2, 1000, 1}, {1152, 0, 576}, {40000}}) {
        auto spans = cut_into_spans(in, 2, 44100, lengths);
        const auto many = convert(std::make_unique<ScriptedSource>(spans), 2, 48000);
        ASSERT_EQ(many, one) << "span lengths starting " << lengths[0];
    }
    // Without this line the test would pass if both runs were wrong in the same way.
    EXPECT_EQ(one, testing::resample_whole(in, 44100, 48000, 2));
}

// A real change of channel count or rate ends one conversion (its last
// frame is emitted unchanged) and starts the next on the new format; no
// sample of either side is lost.
TEST(UniformSource, FormatChangeRestartsTheConvertersOnTheNewFormat) {
    const auto a = test_signal(300, 2, 1);
    const auto b = test_signal(200, 1, 2);
    const auto c = test_signal(100, 2, 3);
    // The first two spans share a format, so the cut at sample 200 must not restart anything, and
    // the expected output resamples a as a whole. The mono span already has the target rate and is
    // only doubled to two channels; the last span only changes rate.
    std::vector<Span> spans = {{2, 44100, {a.begin(), a.begin() + 200}},
                               {2, 44100, {a.begin() + 200, a.end()}},
                               {1, 48000, b},
                               {2, 24000, c}};
    const auto out = convert(std::make_unique<ScriptedSource>(spans), 2, 48000);

    std::vector<float> expected = testing::resample_whole(a, 44100, 48000, 2);
    for (float s : b) expected.insert(expected.end(), {s, s});
    const auto c_up = testing::resample_whole(c, 24000, 48000, 2);
    expected.insert(expected.end(), c_up.begin(), c_up.end());
    EXPECT_EQ(out, expected);
}

// Chain heads hold the decoder-level instance by value and may move it.
TEST(UniformSource, MovedMidStreamCarriesOn) {
    const auto in = test_signal(3000, 2);
    const auto whole = convert(std::make_unique<ScriptedSource>(cut_into_spans(in, 2, 44100, {1152})), 2, 48000);
    UniformSource first(std::make_unique<ScriptedSource>(cut_into_spans(in, 2, 44100, {1152})), 2, 48000);
    // 1001 is odd, so the move happens between the two samples of a stereo frame, and the
    // half-delivered frame has to travel with the object.
    auto out = drain(first, 1001);
    UniformSource second(std::move(first));
    const auto rest = drain(second);
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(out, whole);
}

TEST(UniformSource, ZeroLengthSpanDoesNotSilenceTheInput) {
    const auto in = test_signal(100, 2);
    // Before any sample is returned the source reports the empty span, with length 0, and that
    // must not be taken for the end of the input.
    std::vector<Span> spans = {{2, 44100, {}}, {2, 44100, in}};
    EXPECT_EQ(convert(std::make_unique<ScriptedSource>(spans), 2, 44100), in);
}

TEST(UniformSource, StaysExhaustedAndKeepsItsFormat) {
    // Both spans differ from the target in channels and rate, so a getter that passed on the
    // input's format after the end would be caught. The total duration, in contrast, is expected
    // to come through as the input gave it.
    auto input = std::make_unique<ScriptedSource>(
        std::vector<Span>{{1, 22050, {0.5f, 0.25f}}, {6, 96000, std::vector<float>(12, 0.1f)}}, true,
        Duration{3, 500});
    UniformSource u(std::move(input), 2, 48000);
    EXPECT_EQ(u.total_duration(), (Duration{3, 500}));
    drain(u);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(u.next());
    EXPECT_EQ(u.channels(), 2);
    EXPECT_EQ(u.sample_rate(), 48000u);
    EXPECT_EQ(u.current_span_len(), std::nullopt);
}

TEST(UniformSource, SeekGoesToTheInputAndItsErrorComesBackUnchanged) {
    auto owned = std::make_unique<ScriptedSource>(2, 44100, test_signal(100, 2));
    // The reference stays usable after the move because only the pointer changes hands; the source
    // itself stays where it is on the heap, owned by u.
    ScriptedSource& input = *owned;
    UniformSource u(std::move(owned), 2, 48000);
    ASSERT_TRUE(u.try_seek(Duration{1, 250}));
    input.seek_error = SeekError::not_supported("probe");
    const auto r = u.try_seek(Duration{2, 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Seeking is not supported by source: probe");
    // The scripted source records a position before it answers, so the refused seek is listed too.
    EXPECT_EQ(input.seeks, (std::vector<Duration>{{1, 250}, {2, 0}}));
}

// Reads the whole source through read() in blocks of the given sizes
// (cycled).
std::vector<float> read_in_blocks(Source& s, const std::vector<std::size_t>& sizes) {
    std::vector<float> out;
    std::vector<float> block;
    for (std::size_t i = 0;; ++i) {
        block.resize(sizes[i % sizes.size()]);
        const std::size_t n = s.read(block);
        out.insert(out.end(), block.begin(), block.begin() + static_cast<long>(n));
        // A short block is taken as the end of the source. If read() stopped early at a span
        // boundary, the output would be cut off here and the comparison in the caller would fail.
        // At least one size must be nonzero, since an empty block can never come back short.
        if (n < block.size()) return out;
    }
}

// read() takes the input in blocks; it must give exactly what next() gives,
// across span boundaries, format changes and converters.
TEST(UniformSource, ReadInBlocksGivesWhatNextGives) {
    const auto a = test_signal(3000, 2, 1);
    const auto b = test_signal(700, 1, 2);
    // The three inputs cover one format in uneven spans with an empty one among them, a change to
    // mono at another rate and back, and an empty span at the very start.
    const std::vector<std::vector<Span>> inputs = {
        cut_into_spans(a, 2, 44100, {2304, 1, 0, 1152}),
        {{2, 44100, {a.begin(), a.begin() + 2000}}, {1, 48000, b}, {2, 44100, {a.begin() + 2000, a.end()}}},
        {{2, 48000, {}}, {2, 48000, a}},
    };
    struct Target {
        std::uint16_t channels;
        std::uint32_t rate;
    };
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // Against stereo at 44100 Hz these targets change only the rate, nothing, only the
        // channels, and both, so each combination of converters is read in blocks.
        for (Target t : {Target{2, 48000}, Target{2, 44100}, Target{1, 44100}, Target{6, 96000}}) {
            UniformSource by_sample(std::make_unique<ScriptedSource>(inputs[i]), t.channels, t.rate);
            const auto want = drain(by_sample);
            UniformSource by_block(std::make_unique<ScriptedSource>(inputs[i]), t.channels, t.rate);
            EXPECT_EQ(read_in_blocks(by_block, {1, 5, 300, 4096, 7}), want)
                << "input " << i << " to " << t.channels << " ch " << t.rate << " Hz";
        }
    }
}

struct RateBlockCase {
    std::uint32_t from;
    std::uint32_t to;
    std::uint16_t channels;
};

class UniformSourceRateBlocks : public ::testing::TestWithParam<RateBlockCase> {};

// Only the rate changes, so read() takes the rate converter's block path:
// packet-sized spans of one format, read in odd blocks, give the same
// samples as next(), up to the input's end.
TEST_P(UniformSourceRateBlocks, ReadGivesWhatNextGives) {
    const auto c = GetParam();
    auto in = test_signal(6000, c.channels, c.from);
    in.push_back(0.25f);  // a short last frame (a whole one for mono)
    // In stereo, 577 samples end in the middle of a frame and the span of 1 completes it, so
    // frames straddle a span boundary. With six channels 577 + 1 is not a multiple of 6, so the
    // spans drift against the frames.
    const auto spans = cut_into_spans(in, c.channels, c.from, {1152 * c.channels, 577, 1});
    UniformSource by_sample(std::make_unique<ScriptedSource>(spans), c.channels, c.to);
    const auto want = drain(by_sample);
    // Guards against two empty outputs comparing equal below.
    ASSERT_FALSE(want.empty());
    for (const auto& sizes : std::vector<std::vector<std::size_t>>{{1, 3}, {7, 13, 255}, {1001}}) {
        UniformSource by_block(std::make_unique<ScriptedSource>(spans), c.channels, c.to);
        EXPECT_EQ(read_in_blocks(by_block, sizes), want) << "first block size " << sizes[0];
    }
}

// Both directions of rate change are covered, and the last row has equal rates, where no
// interpolation is needed.
INSTANTIATE_TEST_SUITE_P(Formats, UniformSourceRateBlocks,
                         ::testing::Values(RateBlockCase{22050, 48000, 1}, RateBlockCase{22050, 44100, 2},
                                           RateBlockCase{44100, 48000, 2}, RateBlockCase{44100, 48000, 6},
                                           RateBlockCase{48000, 44100, 1}, RateBlockCase{48000, 44100, 2},
                                           RateBlockCase{48000, 44100, 6}, RateBlockCase{44100, 44100, 6}));

TEST(UniformSource, SizeHintLowerBoundNeverExceedsWhatComes) {
    const auto in = test_signal(1000, 2);
    UniformSource u(std::make_unique<ScriptedSource>(cut_into_spans(in, 2, 44100, {2304})), 1, 44100);
    // Stereo to mono at the same rate halves the count: 2000 samples in, 1000 out. left is
    // therefore the true number still to come.
    std::uint64_t left = in.size() / 2;
    while (true) {
        // Checked before each pull and once more at the end, when left is 0 and the lower bound
        // must be 0 as well.
        ASSERT_LE(u.size_hint().lower, left);
        if (!u.next()) break;
        --left;
    }
    // Too few samples leave left above 0, and one too many wraps the unsigned count to a huge
    // value, so either fails here.
    EXPECT_EQ(left, 0u);
}

struct DeathCase {
    const char* name;
    std::uint16_t in_channels;
    std::uint32_t in_rate;
    std::uint16_t target_channels;
    std::uint32_t target_rate;
    // EXPECT_DEATH searches for this as a pattern in the error output of the dying process.
    const char* text;
};

class UniformSourceDeathTest : public ::testing::TestWithParam<DeathCase> {};

TEST_P(UniformSourceDeathTest, ImpossibleFormatsStop) {
    const auto& c = GetParam();
    // Nothing is pulled: building the UniformSource must already stop the process.
    EXPECT_DEATH(UniformSource(std::make_unique<ScriptedSource>(c.in_channels, c.in_rate, std::vector<float>{0.1f}),
                               c.target_channels, c.target_rate),
                 c.text);
}

// Each row has exactly one zero, so the stop has a single cause. A zero target rate and a zero
// target channel count stop with the same text, so only the row name tells those two apart.
INSTANTIATE_TEST_SUITE_P(
    Stops, UniformSourceDeathTest,
    ::testing::Values(DeathCase{"input_channels", 0, 44100, 2, 48000, "assertion failed: num_channels >= 1"},
                      DeathCase{"input_rate", 2, 0, 2, 48000, "assertion failed: from >= 1"},
                      DeathCase{"target_rate", 2, 44100, 2, 0, "assertion failed: to >= 1"},
                      DeathCase{"target_channels", 2, 44100, 0, 48000, "assertion failed: to >= 1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cadro
