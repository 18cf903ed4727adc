/*
 * Tests the mixer from both sides: sources go in through the handle, and mixed samples come out
 * either one by one from next() or as whole buffers from the data callback, which also converts
 * them to the output format. The early tests fix when a source starts, the order of summing and
 * adding from another thread. A table then covers the output formats, and the last test requires
 * both ways of pulling to give identical samples. Sources are mostly constant, so sums can be
 * worked out by hand.
 */
#include "audio/mixing/mixer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "audio/mixing/tests/test_sources.hpp"

namespace cadro {
namespace {

using testing::ScriptedSource;
using vask::SampleFormat;

// The samples argument counts interleaved values, not frames: 4 samples in stereo last two frames.
std::unique_ptr<Source> constant(std::uint16_t channels, std::uint32_t rate, float value, std::size_t samples) {
    return std::make_unique<ScriptedSource>(channels, rate, std::vector<float>(samples, value));
}

// Keeps the empty results, so a test can tell that no source plays from a source that plays 0.0.
std::vector<std::optional<float>> pull(MixerOutput& out, std::size_t n) {
    std::vector<std::optional<float>> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(out.next());
    return v;
}

TEST(Mixer, SourceAddedMidFrameStartsAtTheNextFrame) {
    auto [handle, out] = mixer_create(2, 48000);
    // Indices 0 to 4 are used up, which leaves the stereo output halfway through its third frame.
    pull(out, 5);
    handle.add(constant(2, 48000, 0.5f, 4));
    // Index 5 is the second half of a frame: the source waits.
    EXPECT_EQ(out.next(), std::nullopt);
    // A source that is waiting for a frame to begin is not yet counted as playing.
    EXPECT_EQ(out.playing(), 0u);
    const auto v = pull(out, 5);  // indices 6..10
    EXPECT_EQ(v, (std::vector<std::optional<float>>{0.5f, 0.5f, 0.5f, 0.5f, std::nullopt}));
    // 5 + 1 + 5 pulls: slots that gave no sample advance the count as well, which is what keeps
    // the frame position right while nothing plays.
    EXPECT_EQ(out.sample_count(), 11u);
}

TEST(Mixer, SumsInStartOrderAndDropsEndedSourcesAtOnce) {
    auto [handle, out] = mixer_create(1, 48000);
    // Float addition is not associative: 1e8 + 1 - 1e8 is 0 in this order.
    handle.add(constant(1, 48000, 1e8f, 3));
    // Neighbouring floats near 1e8 are 8 apart, so adding 1 to 1e8 is lost. That makes the order
    // of summing visible in the results.
    handle.add(constant(1, 48000, 1.0f, 2));
    handle.add(constant(1, 48000, -1e8f, 1));
    const auto v = pull(out, 4);
    EXPECT_EQ(v[0], 0.0f);   // (1e8 + 1) + -1e8
    EXPECT_EQ(v[1], 1e8f);   // the third source ended; 1e8 + 1 rounds to 1e8
    EXPECT_EQ(v[2], 1e8f);   // the second ended too
    EXPECT_EQ(v[3], std::nullopt) << "the last source ending gives none for that very sample";
    EXPECT_EQ(out.playing(), 0u);

    // A source started later is summed after the ones already playing.
    handle.add(constant(1, 48000, -1e8f, 2));
    // This pull starts the -1e8 source, putting it ahead of the two added next. If those came
    // first, 1e8 + 1 would round to 1e8 and the sum would be 0 instead of 1.
    out.next();
    handle.add(constant(1, 48000, 1e8f, 1));
    handle.add(constant(1, 48000, 1.0f, 1));
    EXPECT_EQ(out.next(), 1.0f);  // (-1e8 + 1e8) + 1
}

TEST(Mixer, ConvertsAddedSourcesToItsFormat) {
    auto [handle, out] = mixer_create(2, 48000);
    handle.add(constant(1, 24000, 0.25f, 3));
    const auto v = pull(out, 13);
    // 3 mono frames at 24 kHz: 6 stereo frames at 48 kHz minus the last
    // frame's missing right neighbour -> 5 frames, then none.
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(v[i], 0.25f) << i;
    EXPECT_EQ(v[10], std::nullopt);
}

TEST(Mixer, SourcesAddedFromAnotherThreadAllPlay) {
    auto [handle, out] = mixer_create(2, 48000);
    constexpr int kSources = 200;
    std::atomic<bool> done{false};
    // The thread gets its own copy of the handle, while this thread goes on pulling from the
    // output.
    std::thread adder([&, h = handle] {
        // Each source is a single stereo frame of 1.0, so it adds exactly 2 to the total whenever
        // it starts and however many others overlap it.
        for (int i = 0; i < kSources; ++i) h.add(constant(2, 48000, 1.0f, 2));
        done = true;
    });
    double total = 0;
    while (!done) {
        if (auto s = out.next()) total += *s;
    }
    adder.join();
    // Sources added just before done was set may still be waiting, so the output is pulled further
    // after the join.
    for (int i = 0; i < 100; ++i) {
        if (auto s = out.next()) total += *s;
    }
    // Exact comparison works because small whole numbers add without rounding.
    EXPECT_EQ(total, 2.0 * kSources);
}

// Every output format: the values written for a set of mixed samples, and
// the silence written when no source plays.
struct FormatCase {
    SampleFormat format;
    // Held as double so that one table type serves every format, integer and float.
    std::vector<double> expected;  // for kInputs, in order
    double silence;
};

// Covers full scale, a value just below zero, values out of range, NaN, both infinities and the
// largest float below 1. The order must match the columns of the table below.
const std::vector<float> kInputs = {1.0f,  -1.0f,
                                    0.5f,  -0.00002f,
                                    1.5f,  -2.0f,
                                    std::numeric_limits<float>::quiet_NaN(),
                                    std::numeric_limits<float>::infinity(),
                                    -std::numeric_limits<float>::infinity(),
                                    0.99999994f};

class OutputFormats : public ::testing::TestWithParam<FormatCase> {};

// Sends the values through the data callback into a buffer of T. The buffer is two slots longer
// than the input and starts out as 42, which is no format's silence, so a slot left unwritten
// shows up in the comparison.
template <class T>
std::vector<double> fill(SampleFormat format, const std::vector<float>& values) {
    auto [handle, out] = mixer_create(1, 48000);
    // The source already has the mixer's channel count and rate, so the values reach the output
    // conversion without resampling.
    handle.add(std::make_unique<ScriptedSource>(1, 48000, values));
    auto callback = mixer_data_callback(format, std::move(out));
    std::vector<T> buffer(values.size() + 2, T{42});
    vask::OutputData data{buffer.data(), buffer.size(), format};
    callback(data, vask::OutputTimestamp{});
    return std::vector<double>(buffer.begin(), buffer.end());
}

// Picks the element type that belongs to a format known only at run time. An unlisted format gives
// an empty vector, which fails the size check in the test.
std::vector<double> fill_any(SampleFormat f, const std::vector<float>& v) {
    switch (f) {
    case SampleFormat::I8: return fill<std::int8_t>(f, v);
    case SampleFormat::I16: return fill<std::int16_t>(f, v);
    case SampleFormat::I32: return fill<std::int32_t>(f, v);
    case SampleFormat::I64: return fill<std::int64_t>(f, v);
    case SampleFormat::U8: return fill<std::uint8_t>(f, v);
    case SampleFormat::U16: return fill<std::uint16_t>(f, v);
    case SampleFormat::U32: return fill<std::uint32_t>(f, v);
    case SampleFormat::U64: return fill<std::uint64_t>(f, v);
    case SampleFormat::F32: return fill<float>(f, v);
    case SampleFormat::F64: return fill<double>(f, v);
    default: return {};
    }
}

TEST_P(OutputFormats, ConvertsEverySlotAndWritesSilenceAfterwards) {
    const auto& c = GetParam();
    const auto got = fill_any(c.format, kInputs);
    ASSERT_EQ(got.size(), kInputs.size() + 2);
    for (std::size_t i = 0; i < kInputs.size(); ++i) {
        // NaN compares unequal to itself, so the float formats need a separate check here.
        if (std::isnan(c.expected[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << "input " << i;
        } else {
            EXPECT_EQ(got[i], c.expected[i]) << "input " << i << " = " << kInputs[i];
        }
    }
    // The source has run out by now, so the two extra slots must hold silence, which is the middle
    // of the range for unsigned formats: 128 for U8.
    EXPECT_EQ(got[kInputs.size()], c.silence);
    EXPECT_EQ(got[kInputs.size() + 1], c.silence);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double i32max = 2147483647.0, i32min = -2147483648.0;
// A double cannot hold 2^63 - 1, so i64max is really 2^63. The value read back from the buffer
// rounds the same way, and the comparison cannot tell the two apart; the OutputConversion test
// checks these ends as integers.
constexpr double i64max = 9223372036854775807.0, i64min = -9223372036854775808.0;
constexpr double u64max = 18446744073709551615.0;

// Integer results drop the fraction towards zero: -2e-5 * 2^31 is about -42949.67 and becomes
// -42949. Unsigned results are the signed ones moved up by half the range, so U32 expects
// 2147483648 - 42949 = 2147440699. Out-of-range input is clamped and NaN becomes silence, while
// the float formats pass everything through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, OutputFormats,
    ::testing::Values(
        //                     1.0    -1.0   0.5    -2e-5  1.5    -2.0   NaN   +inf   -inf   1-2^-24
        FormatCase{SampleFormat::I8, {127, -128, 64, 0, 127, -128, 0, 127, -128, 127}, 0},
        FormatCase{SampleFormat::I16, {32767, -32768, 16384, 0, 32767, -32768, 0, 32767, -32768, 32767}, 0},
        FormatCase{SampleFormat::I32,
                   {i32max, i32min, 1073741824, -42949, i32max, i32min, 0, i32max, i32min, 2147483520},
                   0},
        FormatCase{SampleFormat::I64,
                   {i64max, i64min, 4611686018427387904.0, -184467436077056.0, i64max, i64min, 0, i64max, i64min,
                    9223371487098961920.0},
                   0},
        FormatCase{SampleFormat::U8, {255, 0, 192, 128, 255, 0, 128, 255, 0, 255}, 128},
        FormatCase{SampleFormat::U16, {65535, 0, 49152, 32768, 65535, 0, 32768, 65535, 0, 65535}, 32768},
        FormatCase{SampleFormat::U32,
                   {4294967295.0, 0, 3221225472.0, 2147440699.0, 4294967295.0, 0, 2147483648.0, 4294967295.0, 0,
                    4294967168.0},
                   2147483648.0},
        FormatCase{SampleFormat::U64,
                   {u64max, 0, 13835058055282163712.0, 9223187569418698752.0, u64max, 0, 9223372036854775808.0,
                    u64max, 0, 18446743523953737728.0},
                   9223372036854775808.0},
        FormatCase{SampleFormat::F32, {1.0, -1.0, 0.5, -0.00002f, 1.5, -2.0, kNaN, kInf, -kInf, 0.99999994f}, 0.0},
        FormatCase{SampleFormat::F64, {1.0, -1.0, 0.5, -0.00002f, 1.5, -2.0, kNaN, kInf, -kInf, 0.99999994f}, 0.0}),
    [](const auto& info) { return std::string(vask::sample_format_name(info.param.format)); });

// 0.75 + 0.75 is 1.5, which I16 clamps to 32767 and F32 keeps.
TEST(Mixer, TwoFullSourcesSaturateInIntegersAndNotInFloats) {
    for (auto format : {SampleFormat::I16, SampleFormat::F32}) {
        // Built anew for each format, because the output is moved into the callback.
        auto [handle, out] = mixer_create(2, 48000);
        handle.add(constant(2, 48000, 0.75f, 2));
        handle.add(constant(2, 48000, 0.75f, 2));
        auto callback = mixer_data_callback(format, std::move(out));
        if (format == SampleFormat::I16) {
            std::int16_t buf[2] = {};
            vask::OutputData data{buf, 2, format};
            callback(data, {});
            EXPECT_EQ(buf[0], 32767);
            EXPECT_EQ(buf[1], 32767);
        } else {
            float buf[2] = {};
            vask::OutputData data{buf, 2, format};
            callback(data, {});
            EXPECT_EQ(buf[0], 1.5f);
        }
    }
}

TEST(MixerDeathTest, BufferOfAnotherFormatStops) {
    auto [handle, out] = mixer_create(2, 48000);
    auto callback = mixer_data_callback(SampleFormat::I16, std::move(out));
    float buf[4] = {};
    // The buffer is labelled F32 while the callback was made for I16. The callback must end the
    // process rather than write samples of the wrong type.
    vask::OutputData data{buf, 4, SampleFormat::F32};
    EXPECT_DEATH(callback(data, {}), "host supplied incorrect sample type");
}

}  // namespace
}  // namespace cadro

namespace cadro {
namespace {

// Compares as integers, where the largest value and the one above it stay distinct; as doubles,
// 2^63 - 1 and 2^63 would look equal.
TEST(OutputConversion, SixtyFourBitEndsAreExact) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(to_i64(1.0f), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(to_i64(-1.0f), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(to_i64(nan), 0);
    EXPECT_EQ(to_u64(1.0f), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(to_u64(-1.0f), 0u);
    // NaN maps to 2^63, the middle of the unsigned range and so its silence.
    EXPECT_EQ(to_u64(nan), 9223372036854775808u);
    EXPECT_EQ(to_i32(1.0f), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(to_u32(-1.0f), 0u);
}

}  // namespace
}  // namespace cadro

namespace cadro {
namespace {

// The data callback mixes in blocks; its output must equal one next() per
// slot: sources converted or passed straight through, sources ending inside
// a block, a buffer longer than a block and one that ends inside a frame.
TEST(MixerBlocks, DataCallbackEqualsSampleBySampleMixing) {
    // Called once per mixer, so both get fresh, identical sources in the same order. The order
    // matters because float sums depend on it.
    auto make_sources = [] {
        std::vector<std::unique_ptr<Source>> v;
        v.push_back(std::make_unique<ScriptedSource>(2, 44100, testing::test_signal(700, 2, 1)));
        v.push_back(std::make_unique<ScriptedSource>(1, 48000, testing::test_signal(333, 1, 2)));
        v.push_back(std::make_unique<ScriptedSource>(6, 22050, testing::test_signal(90, 6, 3)));
        // Already in the mixer's format: read straight through in blocks.
        v.push_back(std::make_unique<ScriptedSource>(2, 48000, testing::test_signal(555, 2, 4)));
        return v;
    };
    auto [h1, by_sample] = mixer_create(2, 48000);
    auto [h2, by_block] = mixer_create(2, 48000);
    for (auto& s : make_sources()) h1.add(std::move(s));
    for (auto& s : make_sources()) h2.add(std::move(s));

    std::vector<float> expected;
    // 2000 slots match the buffer lengths below, 600 + 7 + 1393. An empty result becomes 0.0, the
    // silence the F32 callback writes.
    for (int i = 0; i < 2000; ++i) expected.push_back(by_sample.next().value_or(0.0f));

    auto callback = mixer_data_callback(SampleFormat::F32, std::move(by_block));
    std::vector<float> got;
    // After 607 slots the third buffer begins on the second half of a frame, so the frame position
    // has to carry over between callbacks.
    for (std::size_t len : {600u, 7u, 1393u}) {  // 7: ends inside a frame
        std::vector<float> buf(len, 42.0f);
        vask::OutputData data{buf.data(), buf.size(), SampleFormat::F32};
        callback(data, {});
        got.insert(got.end(), buf.begin(), buf.end());
    }
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "slot " << i;
    // Guards against comparing silence with silence. The longest source, 700 frames at 44.1 kHz,
    // becomes about 762 frames or 1524 samples at 48 kHz, so slot 1000 still has sound and slot
    // 1999 lies past every source.
    EXPECT_NE(expected[1000], 0.0f);
    EXPECT_EQ(expected[1999], 0.0f) << "all sources have ended";
}

}  // namespace
}  // namespace cadro
