/*
 * Round trips between the command-line flac encoder and FlacDecoder: PCM built in memory is
 * encoded, opened with open_bytes and pulled out sample by sample. FLAC is lossless, so the
 * decoded floats are compared for equality, with no tolerance. Further cases cover a stream that
 * carries no total length, a refused seek and a damaged block, where playing has to continue. The
 * tests share no state; encoding comes first in each, and where the encoder's result is asserted
 * to be non-empty, that happens before the decoder opens it.
 */
#include <gtest/gtest.h>

#include "audio/mixing/decoders/tests/fixtures.hpp"

namespace cadro::testing {
namespace {

// Dividing by 32768, a power of two, is exact in float: -32768 becomes -1.0 and 16384 becomes 0.5.
// The tests rely on this when they compare whole vectors with EXPECT_EQ.
std::vector<float> to_float16(const std::vector<std::int16_t>& pcm) {
    std::vector<float> out;
    for (auto v : pcm) out.push_back(static_cast<float>(v) / 32768.0f);
    return out;
}

TEST(FlacDecoder, DecodesExactlyTheEncodedPcm) {
    const auto pcm = stereo_tone(10000, 44100);
    auto flac = encode(make_wav16(2, 44100, pcm), "flac --silent --blocksize=1152 -o {out} {in}", "flac");
    ASSERT_FALSE(flac.empty());
    auto d = open_bytes(flac);
    ASSERT_TRUE(d) << d.error().debug();
    EXPECT_EQ((*d)->kind(), DecoderKind::Flac);
    EXPECT_EQ((*d)->channels(), 2);
    EXPECT_EQ((*d)->sample_rate(), 44100u);
    EXPECT_EQ((*d)->current_span_len(), 1152u * 2);  // a block is a span
    EXPECT_EQ((*d)->size_hint().lower, 0u);
    // 10000 frames at 44100 Hz last 226757369.6 ns, and the integer division cuts this to
    // 226757369. The ull suffix keeps the product of 10^13 in 64 bits.
    EXPECT_EQ((*d)->total_duration(), (Duration{0, static_cast<std::uint32_t>(10000ull * 1'000'000'000 / 44100)}));
    EXPECT_EQ(drain(**d), to_float16(pcm));
    EXPECT_FALSE((*d)->next());
}

TEST(FlacDecoder, TwentyFourBitValues) {
    // Both ends of the 24-bit range and the smallest steps around zero. Times 2^-23, -8388608
    // gives exactly -1.0 and 8388607 stays just below 1.0; a float's 24-bit significand holds each
    // of them without rounding.
    std::vector<std::int64_t> raw = {8388607, -8388608, 1, -1, 4096};
    auto flac = encode(make_wav({1, 1, 48000, 24, 0, 1, 0}, le_bytes(raw, 3)), "flac --silent -o {out} {in}", "flac");
    ASSERT_FALSE(flac.empty());
    auto d = open_bytes(flac);
    ASSERT_TRUE(d);
    std::vector<float> want;
    for (auto v : raw) want.push_back(static_cast<float>(v) * 0x1p-23f);
    EXPECT_EQ(drain(**d), want);
}

TEST(FlacDecoder, NoTotalDurationWithoutTotalSampleCount) {
    // Raw samples from a pipe to a pipe: the encoder never learns the total.
    TempDir dir;
    // Two bytes for each of 4000 mono samples, so the drain at the end must give 4000 values even
    // though no duration was announced.
    write_file(dir / "in.raw", le_bytes(std::vector<std::int64_t>(4000, 7), 2));
    ASSERT_TRUE(run("cat " + (dir / "in.raw").string() +
                    " | flac --silent --force-raw-format --endian=little --sign=signed --channels=1 --bps=16"
                    " --sample-rate=8000 -c - > " + (dir / "out.flac").string()));
    auto d = open_bytes(read_file(dir / "out.flac"));
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)->total_duration(), std::nullopt);
    EXPECT_EQ(drain(**d).size(), 4000u);
}

TEST(FlacDecoder, RefusesToSeekAndPlaysOn) {
    auto flac = encode(make_wav16(1, 8000, {1, 2, 3}), "flac --silent -o {out} {in}", "flac");
    auto d = open_bytes(flac);
    ASSERT_TRUE(d);
    (void)(*d)->next();
    auto r = (*d)->try_seek({0, 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SeekError::Kind::NotSupported);
    EXPECT_EQ(r.error().display(),
              "Seeking is not supported by source: "
              "cadro::decoder::flac::FlacDecoder<quorvalune_desktop_lib::song::song_reader::SongReader>");
    EXPECT_EQ(r.error().debug(),
              "NotSupported { underlying_source: "
              "\"cadro::decoder::flac::FlacDecoder<quorvalune_desktop_lib::song::song_reader::SongReader>\" }");
    // One sample was taken before the seek, so the second one, 2, must follow. A refused seek that
    // rewound would give 1 here, and one that swallowed a sample would give 3.
    EXPECT_EQ((*d)->next(), 2.0f / 32768.0f);
}

TEST(FlacDecoder, BrokenBlockIsSkippedAndTheSongGoesOn) {
    const auto pcm = stereo_tone(20000, 44100);
    auto flac = encode(make_wav16(2, 44100, pcm), "flac --silent --blocksize=1024 -o {out} {in}", "flac");
    ASSERT_GT(flac.size(), 20000u);
    // The damage starts halfway through the file, while the exact comparison below covers only the
    // first 10000 samples, well ahead of it.
    for (std::size_t i = flac.size() / 2; i < flac.size() / 2 + 200; ++i) flac[i] = std::byte{0xA5};
    auto d = open_bytes(flac);
    ASSERT_TRUE(d);
    auto got = drain(**d, 4);
    // Most blocks survive; the samples before the damage are exact.
    EXPECT_GT(got.size(), pcm.size() / 2);
    EXPECT_LE(got.size(), pcm.size());
    const auto want = to_float16(pcm);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 10000, want.begin()));
}

}  // namespace
}  // namespace cadro::testing
