/*
 * Builds small WAV files in memory, opens them as decoders and compares what comes out with values
 * worked out by hand: samples, formats, durations, remaining counts, errors and stderr text. Two
 * parameter tables drive sample conversion and duration; the other tests cover the end of the
 * song, extra chunks, refused headers and seeking. The seek tests use a ramp whose samples encode
 * their own index, so a single next() tells exactly where the decoder stands. Tests share no
 * decoder, but inside a test the order of calls matters, because next(), read() and try_seek()
 * move one position and size_hint() reports what is left after it.
 */
#include <gtest/gtest.h>

#include "audio/mixing/decoders/tests/fixtures.hpp"

namespace cadro::testing {
namespace {

// One stored sample and what next() must make of it. The container is the sample's width in bytes,
// while the layout gives its width in bits, so the two must agree: 24 bits go with 3. An empty
// expected value means that the decoder refuses the format, not that it gives silence.
struct WavValueCase {
    const char* name;
    WavLayout layout;
    unsigned container;
    std::int64_t raw;          // value as stored (8-bit: unsigned byte)
    std::optional<float> expected;
    const char* stderr_text;   // "" when nothing is written
};

class WavValues : public ::testing::TestWithParam<WavValueCase> {};

TEST_P(WavValues, ConvertsOneSample) {
    const auto& c = GetParam();
    auto bytes = make_wav(c.layout, le_bytes({c.raw}, c.container));
    auto d = open_bytes(bytes);
    ASSERT_TRUE(d) << d.error().debug();
    EXPECT_EQ((*d)->kind(), DecoderKind::Wav);
    ::testing::internal::CaptureStderr();
    auto v = (*d)->next();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);
    // Stops the test on a mismatch, so that c.expected surely holds a value when it is
    // dereferenced below.
    ASSERT_EQ(v.has_value(), c.expected.has_value());
    if (v) {
        EXPECT_EQ(*v, *c.expected);
    }  // exact: one multiplication by a power of two
}

WavLayout pcm(std::uint16_t bits) { return {1, 1, 8000, bits, 0, 1, 0}; }
// The valid bits sit at the top of the container. A 20-bit sample in 24 bits is therefore stored
// shifted left by 4, which is why the table holds 524287 << 4.
WavLayout ext(std::uint16_t container_bits, std::uint16_t valid, std::uint16_t sub = 1) {
    return {0xFFFE, 1, 8000, container_bits, valid, sub, 0};
}

// Integers are divided by half their container's range. For int20_max, 524287 << 4 is 8388592, and
// 8388592 / 8388608 gives 0.99999809; for int12, 32752 / 32768 equals 2047 / 2048. 8-bit samples
// are unsigned with their middle at 128, so byte 0 gives -1 and byte 255 gives 127 / 128.
INSTANTIATE_TEST_SUITE_P(
    Table, WavValues,
    ::testing::Values(
        WavValueCase{"int8_min", pcm(8), 1, 0, -1.0f, ""},
        WavValueCase{"int8_max", pcm(8), 1, 255, 127.0f / 128.0f, ""},
        WavValueCase{"int16_max", pcm(16), 2, 32767, 0.999969482421875f, ""},
        WavValueCase{"int16_min", pcm(16), 2, -32768, -1.0f, ""},
        WavValueCase{"int20_max", ext(24, 20), 3, 524287 << 4, 0.9999980926513672f, ""},
        WavValueCase{"int24_max", pcm(24), 3, 8388607, 8388607.0f / 8388608.0f, ""},
        WavValueCase{"int24_min", pcm(24), 3, -8388608, -1.0f, ""},
        WavValueCase{"int24_in_32", ext(32, 24), 4, std::int64_t{-8388608} * 256, -1.0f, ""},
        WavValueCase{"int32_min", pcm(32), 4, -2147483648LL, -1.0f, ""},
        WavValueCase{"int12", ext(16, 12), 2, 2047 << 4, 2047.0f / 2048.0f, ""},
        WavValueCase{"float32", {3, 1, 8000, 32, 0, 1, 0}, 4, 0x3EA00000 /* 0.3125 */, 0.3125f, ""},
        WavValueCase{"float32_ext", ext(32, 32, 3), 4, 0xBF400000 /* -0.75 */, -0.75f, ""},
        // Not a number or infinite: silence, never handed on.
        WavValueCase{"float32_nan", {3, 1, 8000, 32, 0, 1, 0}, 4, 0x7FC00000, 0.0f, ""},
        WavValueCase{"float32_inf", {3, 1, 8000, 32, 0, 1, 0}, 4, 0xFF800000, 0.0f, ""},
        // Beyond +-4.0 (+12 dB) only a damaged file goes: silence too, so
        // that the converters after the decoder never overflow.
        WavValueCase{"float32_huge", {3, 1, 8000, 32, 0, 1, 0}, 4, 0x7CF0BDC2 /* 1e37 */, 0.0f, ""},
        WavValueCase{"float32_over_4", {3, 1, 8000, 32, 0, 1, 0}, 4, 0xC0900000 /* -4.5 */, 0.0f, ""},
        WavValueCase{"float32_minus_4", {3, 1, 8000, 32, 0, 1, 0}, 4, 0xC0800000 /* -4.0 */, -4.0f, ""},
        WavValueCase{"float32_loud", {3, 1, 8000, 32, 0, 1, 0}, 4, 0x40600000 /* 3.5 */, 3.5f, ""},
        WavValueCase{"float64_refused", {3, 1, 8000, 64, 0, 1, 0}, 8, 0, std::nullopt,
                     "Unsupported WAV float bit depth: 64\n"},
        WavValueCase{"int64_refused", pcm(64), 8, 1, std::nullopt, "Unsupported WAV integer bit depth: 64\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The message is expected once per call: a refusal does not silence the later ones.
TEST(WavDecoder, Float64KeepsRefusingWithoutReading) {
    auto d = open_bytes(make_wav({3, 1, 8000, 64, 0, 1, 0}, le_bytes({0, 0}, 8)));
    ASSERT_TRUE(d);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE((*d)->next());
    EXPECT_FALSE((*d)->next());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Unsupported WAV float bit depth: 64\nUnsupported WAV float bit depth: 64\n");
}

// Two samples but three calls, so the last one runs past the end of the data. The lower hint of 0
// shows that the refused samples were consumed.
TEST(WavDecoder, Int64IsReadAndDiscardedSoTheSongEnds) {
    auto d = open_bytes(make_wav(pcm(64), le_bytes({1, 2}, 8)));
    ASSERT_TRUE(d);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE((*d)->next());
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ((*d)->size_hint().lower, 0u);
}

// The sample count covers all channels together, so a stereo case has half as many frames.
struct DurationCase {
    std::uint16_t channels;
    std::uint32_t rate;
    std::size_t samples;
    Duration expected;
};

class WavDurations : public ::testing::TestWithParam<DurationCase> {};

TEST_P(WavDurations, ComputedFromSampleCount) {
    const auto& c = GetParam();
    auto d = open_bytes(make_wav16(c.channels, c.rate, std::vector<std::int16_t>(c.samples)));
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)->total_duration(), c.expected);
    EXPECT_EQ((*d)->channels(), c.channels);
    EXPECT_EQ((*d)->sample_rate(), c.rate);
    EXPECT_EQ((*d)->current_span_len(), std::nullopt);
}

// Nanoseconds are cut off, not rounded: 100001 / 48000 s is 2.0833541666..., giving 83354166, and
// one stereo frame at 44100 Hz lasts 22675.7 ns, giving 22675.
INSTANTIATE_TEST_SUITE_P(Table, WavDurations,
                         ::testing::Values(DurationCase{1, 48000, 100001, {2, 83354166}},
                                           DurationCase{2, 44100, 88200, {1, 0}}, DurationCase{2, 44100, 2, {0, 22675}}),
                         [](const auto& info) {
                             // Two cases share channels and rate; the sample count keeps their
                             // names unique, as GoogleTest requires.
                             return std::to_string(info.param.channels) + "ch_" + std::to_string(info.param.rate) +
                                    "_" + std::to_string(info.param.samples);
                         });

TEST(WavDecoder, EndsAfterLastSampleAndSizeHintCountsDown) {
    auto d = open_bytes(make_wav16(2, 8000, {1, 2, 3, 4}));
    ASSERT_TRUE(d);
    auto& s = **d;
    EXPECT_EQ(s.size_hint().lower, 4u);
    auto all = drain(s);
    EXPECT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3], 4.0f / 32768.0f);
    EXPECT_FALSE(s.next());
    EXPECT_EQ(s.size_hint().lower, 0u);
}

// A stereo song that ends inside a frame: a download cut short (the header
// promises more than the file holds), or a header whose data length is not
// a whole number of frames. Half a frame handed on would swap the channels
// of everything after it in the chain, so the song ends on the last whole
// frame, read sample by sample or in blocks.
TEST(WavDecoder, SongEndingInsideAFrameEndsOnTheLastWholeFrame) {
    auto cut = make_wav16(2, 8000, {1, 2, 3, 4, 5, 6});
    cut.resize(cut.size() - 2);  // the file ends after sample 5
    // Five 2-byte samples make 10 bytes of data, two and a half stereo frames.
    auto odd = make_wav({1, 2, 8000, 16, 0, 1, 0}, le_bytes({1, 2, 3, 4, 5}, 2));
    const std::vector<float> want = {1.0f / 32768, 2.0f / 32768, 3.0f / 32768, 4.0f / 32768};
    for (const auto* bytes : {&cut, &odd}) {
        const char* name = bytes == &cut ? "cut" : "odd header";
        auto a = open_bytes(*bytes);
        ASSERT_TRUE(a) << name;
        EXPECT_EQ(drain(**a, 4), want) << name;
        auto b = open_bytes(*bytes);
        ASSERT_TRUE(b) << name;
        if (bytes == &odd) {
            // Five declared samples are already rounded down to two whole frames before anything
            // is read.
            EXPECT_EQ((*b)->size_hint().lower, 4u);
        }
        // Larger than the song and not a whole number of frames, so read() has to stop by itself
        // after sample 4.
        float block[7];
        EXPECT_EQ((*b)->read(block), 4u) << name;
        EXPECT_EQ(std::vector<float>(block, block + 4), want) << name;
        EXPECT_EQ((*b)->read(block), 0u) << name;
    }
}

TEST(WavDecoder, SkipsUnknownChunksBeforeData) {
    // A LIST chunk of odd length (padded) between fmt and data.
    auto bytes = make_wav16(1, 8000, {1000, -1000});
    std::vector<std::byte> list = {std::byte{'L'}, std::byte{'I'}, std::byte{'S'}, std::byte{'T'}, std::byte{3},
                                   std::byte{0},   std::byte{0},   std::byte{0},   std::byte{'a'}, std::byte{'b'},
                                   std::byte{'c'}, std::byte{0}};
    // Offset 36 is where the data chunk starts: 12 bytes of RIFF header plus a 24-byte fmt chunk.
    // The list takes 12 bytes, 8 of header, 3 of content and 1 of padding; skipping only the
    // declared 3 would miss the data chunk by one byte.
    bytes.insert(bytes.begin() + 36, list.begin(), list.end());
    auto d = open_bytes(bytes);
    ASSERT_TRUE(d) << d.error().debug();
    EXPECT_EQ(drain(**d), (std::vector<float>{1000 / 32768.0f, -1000 / 32768.0f}));
}

TEST(WavDecoder, ZeroRateOrChannelsFailsTheBuild) {
    for (auto layout : {WavLayout{1, 2, 0, 16, 0, 1, 0}, WavLayout{1, 0, 44100, 16, 0, 1, 2}}) {
        auto d = open_bytes(make_wav(layout, le_bytes({1, 2, 3, 4}, 2)));
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().kind, DecoderError::Kind::DecodeError);
    }
}

// A stereo ramp where each sample encodes its own index.
std::vector<std::byte> ramp_wav(std::uint32_t rate, std::size_t frames) {
    std::vector<std::int64_t> v(frames * 2);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int64_t>(i);
    return make_wav({1, 2, rate, 32, 0, 1, 0}, le_bytes(v, 4));
}
// Full scale for 32 bits is 2^31. A float holds integers up to 2^24 exactly, so the indices used
// here stay distinct.
float ramp(std::uint64_t i) { return static_cast<float>(i) * 0x1p-31f; }

TEST(WavDecoder, SeekLandsOnTheFrameOfTheTargetTime) {
    auto d = open_bytes(ramp_wav(44100, 100000));
    ASSERT_TRUE(d);
    ASSERT_TRUE((*d)->try_seek({1, 500'000'000}));
    // 1.5 s at 44100 Hz is frame 66150, whose left sample has index 132300.
    EXPECT_EQ((*d)->next(), ramp(66150 * 2));
    EXPECT_EQ((*d)->size_hint().lower, 200000u - 66150 * 2 - 1);
    // And back again, from the right sample of a frame: the channel stays.
    ASSERT_TRUE((*d)->try_seek({0, 0}));
    EXPECT_EQ((*d)->next(), ramp(1));
}

// The caller goes on alternating left and right across a seek, so landing on a left sample after
// an odd number of samples would swap the channels.
TEST(WavDecoder, SeekKeepsTheChannelOfTheNextSample) {
    auto d = open_bytes(ramp_wav(1000, 2000));
    ASSERT_TRUE(d);
    (void)(*d)->next();  // left sample of frame 0
    ASSERT_TRUE((*d)->try_seek({1, 0}));
    EXPECT_EQ((*d)->next(), ramp(1000 * 2 + 1));  // right sample of frame 1000
}

TEST(WavDecoder, SeekBeyondTheEndLandsAtTheEnd) {
    auto d = open_bytes(ramp_wav(1000, 500));
    ASSERT_TRUE(d);
    // An hour into a half-second song: the seek succeeds and leaves nothing to read, rather than
    // reporting an error.
    ASSERT_TRUE((*d)->try_seek({3600, 0}));
    EXPECT_FALSE((*d)->next());
    EXPECT_EQ((*d)->size_hint().lower, 0u);
}

TEST(WavDecoder, FailedReaderSeekIsReportedAndChangesNothing) {
    // Large enough that the target lies outside the read buffer.
    auto reader = std::make_unique<MemoryReader>(ramp_wav(44100, 100000));
    // Taken before the move, which empties the unique_ptr; it is the only way left to make the
    // reader fail later.
    auto* raw = reader.get();
    auto d = decoder_new(std::move(DecoderBuilder().data(std::move(reader))));
    ASSERT_TRUE(d);
    (void)(*d)->next();
    raw->fail_seeks();
    auto r = (*d)->try_seek({2, 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SeekError::Kind::WavDecoder);
    EXPECT_EQ(r.error().display(), "Error seeking in wav source: seek failed");
    EXPECT_EQ(r.error().debug(), "WavDecoder(IoError(\"seek failed\"))");
    // One sample was taken before the failed seek, so the next is index 1: position and channel
    // are as they were.
    EXPECT_EQ((*d)->next(), ramp(1));
}

}  // namespace
}  // namespace cadro::testing
