#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include <mpg123.h>

#include "audio/mixing/decoders/tests/fixtures.hpp"

namespace cadro::testing {
namespace {

constexpr std::size_t kFrames = 44100 + 1234;  // not a whole number of MP3 frames

// Takes n samples from the decoder and drops them.
void skip(Source& source, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n && source.next(); ++i) {
    }
}

class Mp3DecoderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        mp3_ = new std::vector<std::byte>(
            encode(make_wav16(2, 44100, stereo_tone(kFrames, 44100)), "lame --quiet -b 128 {in} {out}", "mp3"));
        auto d = open_bytes(*mp3_);
        if (d) full_ = new std::vector<float>(drain(**d));
    }
    static void TearDownTestSuite() {
        delete mp3_;
        delete full_;
        mp3_ = nullptr;
        full_ = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(mp3_->empty());
        ASSERT_NE(full_, nullptr);
    }

    // The frame offset, within ±one MP3 frame of `target_frame`, at which
    // the full decode matches `got`; nullopt when none does.
    static std::optional<long> match_offset(const std::vector<float>& got, std::size_t target_sample) {
        for (long off = -1152 * 2; off <= 1152 * 2; off += 1) {
            const long start = static_cast<long>(target_sample) + off;
            if (start < 0 || start + static_cast<long>(got.size()) > static_cast<long>(full_->size())) continue;
            bool same = true;
            for (std::size_t i = 0; i < got.size() && same; ++i) same = std::fabs(got[i] - (*full_)[start + i]) < 1e-4f;
            if (same) return off;
        }
        return std::nullopt;
    }

    static std::vector<std::byte>* mp3_;
    static std::vector<float>* full_;
};
std::vector<std::byte>* Mp3DecoderTest::mp3_ = nullptr;
std::vector<float>* Mp3DecoderTest::full_ = nullptr;

TEST_F(Mp3DecoderTest, GaplessLengthEqualsTheEncodedSampleCount) {
    EXPECT_EQ(full_->size(), kFrames * 2);
    auto d = open_bytes(*mp3_);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)->kind(), DecoderKind::Mp3);
    EXPECT_EQ((*d)->channels(), 2);
    EXPECT_EQ((*d)->sample_rate(), 44100u);
    EXPECT_EQ((*d)->total_duration(), (Duration{1, static_cast<std::uint32_t>(1234ull * 1'000'000'000 / 44100)}));
    ASSERT_TRUE((*d)->current_span_len());
    EXPECT_GT(*(*d)->current_span_len(), 0u);
}

TEST_F(Mp3DecoderTest, SeekLandsWithinOneFrameOfAFullDecode) {
    for (Duration target : {Duration{0, 500'000'000}, Duration{0, 100'000'000}, Duration{0, 900'000'000}}) {
        auto d = open_bytes(*mp3_);
        ASSERT_TRUE(d);
        skip(**d, 5000);  // somewhere else first, at a left sample
        ASSERT_TRUE((*d)->try_seek(target)) << target.nanos;
        std::vector<float> got;
        for (int i = 0; i < 2000; ++i) got.push_back((*d)->next().value_or(NAN));
        const std::size_t want = static_cast<std::size_t>(std::llround(target.as_secs_f64() * 44100)) * 2;
        auto off = match_offset(got, want);
        ASSERT_TRUE(off) << "no match near sample " << want;
        EXPECT_EQ(*off % 2, 0) << "channel phase lost";
    }
}

TEST_F(Mp3DecoderTest, SeekKeepsTheChannelOfTheNextSample) {
    auto d = open_bytes(*mp3_);
    ASSERT_TRUE(d);
    skip(**d, 101);  // 101 samples taken: the next is a right sample
    ASSERT_TRUE((*d)->try_seek({0, 500'000'000}));
    std::vector<float> got;
    for (int i = 0; i < 2000; ++i) got.push_back((*d)->next().value_or(NAN));
    auto off = match_offset(got, 22050 * 2 + 1);
    ASSERT_TRUE(off);
    EXPECT_EQ(*off % 2, 0);
}

TEST_F(Mp3DecoderTest, SeekBeyondTheEndLandsAtTheEnd) {
    auto d = open_bytes(*mp3_);
    ASSERT_TRUE(d);
    ASSERT_TRUE((*d)->try_seek({100, 0}));
    EXPECT_LE(drain(**d).size(), 1152u * 2);
}

TEST_F(Mp3DecoderTest, ForwardOnlyStreamCannotSeekBackwards) {
    auto reader = std::make_unique<MemoryReader>(*mp3_, false);
    auto d = decoder_new(std::move(DecoderBuilder().data(std::move(reader)).seekable(false)));
    ASSERT_TRUE(d) << d.error().debug();
    EXPECT_EQ((*d)->total_duration().has_value(), true);  // from the encoder's info frame
    skip(**d, 40001);
    auto r = (*d)->try_seek({0, 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SeekError::Kind::Mp3Decoder);
    EXPECT_EQ(r.error().debug(), "Mp3Decoder(RandomAccessNotSupported)");
}

TEST_F(Mp3DecoderTest, DamagedFrameIsSkippedAndTheSongPlaysOn) {
    auto damaged = *mp3_;
    for (std::size_t i = damaged.size() / 2; i < damaged.size() / 2 + 300; ++i) damaged[i] = std::byte{0xFF};
    auto d = open_bytes(damaged);
    ASSERT_TRUE(d);
    auto got = drain(**d);
    EXPECT_GT(got.size(), full_->size() - 10 * 1152 * 2);
    EXPECT_LE(got.size(), full_->size() + 1152 * 2);
    for (float v : got) ASSERT_TRUE(std::isfinite(v));
}

TEST(Mp3Decoder, ReaderThatFailsDuringASeekGivesADemuxerError) {
    // Ten seconds: more than the read-ahead buffer holds, so going back to
    // the start needs the reader to move.
    auto mp3 = encode(make_wav16(2, 44100, stereo_tone(441000, 44100)), "lame --quiet -b 128 {in} {out}", "mp3");
    auto reader = std::make_unique<MemoryReader>(mp3);
    auto* raw = reader.get();
    auto d = decoder_new(std::move(DecoderBuilder().data(std::move(reader)).seekable(true).stream_length(mp3.size())));
    ASSERT_TRUE(d);
    skip(**d, 44100 * 2 * 6 + 1);
    raw->fail_seeks();
    auto r = (*d)->try_seek({0, 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SeekError::Kind::Mp3Decoder);
    EXPECT_TRUE(r.error().display().starts_with("Error seeking: Demuxer failed to seek: ")) << r.error().display();
    EXPECT_TRUE(r.error().debug().starts_with("Mp3Decoder(Demuxer(")) << r.error().debug();
    // The song plays on from where it was.
    EXPECT_TRUE((*d)->next());
}

// A loud song: a square wave under pink noise, mastered hot enough that the
// decoded overs pass +2 dB.
const std::vector<std::byte>& loud_mp3() {
    static const std::vector<std::byte> mp3 = [] {
        TempDir dir;
        const auto wav = dir / "loud.wav";
        const auto out = dir / "loud.mp3";
        if (!run("sox -R -q -n -r 44100 -c 2 -b 16 " + wav.string() + " synth 8 square 220 pinknoise gain -1" +
                 " && lame --quiet -b 128 " + wav.string() + " " + out.string())) {
            return std::vector<std::byte>{};
        }
        return read_file(out);
    }();
    return mp3;
}

// mpg123's own float output for a file.
std::vector<float> mpg123_floats(const std::vector<std::byte>& mp3) {
    TempDir dir;
    write_file(dir / "s.mp3", mp3);
    if (!run("mpg123 -q -e f32 -s " + (dir / "s.mp3").string() + " > " + (dir / "s.raw").string())) return {};
    const auto raw = read_file(dir / "s.raw");
    std::vector<float> out(raw.size() / sizeof(float));
    std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
    return out;
}

// The loudest sample of libmpg123 on its own, every decoded frame taken.
float plain_libmpg123_peak(const std::vector<std::byte>& mp3) {
    TempDir dir;
    write_file(dir / "s.mp3", mp3);
    mpg123_handle* mh = mpg123_new(nullptr, nullptr);
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_FORCE_FLOAT | MPG123_QUIET | MPG123_GAPLESS, 0.0);
    float p = 0.0f;
    if (mpg123_open(mh, (dir / "s.mp3").c_str()) == MPG123_OK) {
        for (int miss = 0; miss < 8;) {
            off_t num = 0;
            unsigned char* audio = nullptr;
            size_t bytes = 0;
            const int rc = mpg123_decode_frame(mh, &num, &audio, &bytes);
            if (rc == MPG123_DONE) break;
            if (rc != MPG123_OK) {
                ++miss;
                continue;
            }
            miss = 0;
            const auto* f = reinterpret_cast<const float*>(audio);
            for (std::size_t i = 0; i < bytes / sizeof(float); ++i) p = std::max(p, std::fabs(f[i]));
        }
    }
    mpg123_delete(mh);
    return p;
}

float peak(const std::vector<float>& v) {
    float p = 0.0f;
    for (float x : v) p = std::max(p, std::fabs(x));
    return p;
}

TEST(Mp3Decoder, HealthyLoudSongIsBitExactWithMpg123OversIncluded) {
    const auto& mp3 = loud_mp3();
    ASSERT_FALSE(mp3.empty());
    const auto want = mpg123_floats(mp3);
    ASSERT_GT(peak(want), 1.2f);  // the overs are there
    auto d = open_bytes(mp3);
    ASSERT_TRUE(d) << d.error().debug();
    EXPECT_EQ(drain(**d), want);
}

// Damage inside a song: 4 KB overwritten with random bytes. libmpg123 finds
// frame headers in the garbage (other layers, other rates), and the frames
// after the damage decode partly from it: on its own it passes noise bursts
// well above the song's loudest sample. None may reach the output, and the
// song plays to its end.
TEST(Mp3Decoder, GarbageInTheMiddleGivesNoBurst) {
    const auto& mp3 = loud_mp3();
    ASSERT_FALSE(mp3.empty());
    const float healthy_peak = peak(mpg123_floats(mp3));
    std::size_t bursts_in_reference = 0;
    for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        auto damaged = mp3;
        std::uint32_t x = seed;
        const std::size_t at = damaged.size() / 3 + seed * 7001;
        for (std::size_t i = at; i < at + 4096; ++i) {
            x = x * 1664525u + 1013904223u;
            damaged[i] = static_cast<std::byte>(x >> 24);
        }
        if (plain_libmpg123_peak(damaged) > healthy_peak * 1.25f) ++bursts_in_reference;
        auto d = open_bytes(damaged);
        ASSERT_TRUE(d) << d.error().debug();
        const auto got = drain(**d, 1);
        EXPECT_LE(peak(got), healthy_peak * 1.12f) << "seed " << seed;  // +1 dB
        EXPECT_GT(got.size(), 8u * 44100 * 2 * 8 / 10) << "seed " << seed;
        EXPECT_EQ((*d)->sample_rate(), 44100u);
        EXPECT_EQ((*d)->channels(), 2);
    }
    EXPECT_GT(bursts_in_reference, 0u);  // the damage does make bursts
}

// Two songs joined into one file change format between them: that is not
// damage, and the second song plays in its own format.
TEST(Mp3Decoder, JoinedSongsPlayBothFormats) {
    const auto a = encode(make_wav16(2, 44100, stereo_tone(44100, 44100)), "lame --quiet -b 128 {in} {out}", "mp3");
    std::vector<std::int16_t> mono(22050);
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<std::int16_t>(8000.0 * std::sin(0.05 * i));
    const auto b = encode(make_wav16(1, 22050, mono), "lame --quiet -b 64 {in} {out}", "mp3");
    ASSERT_FALSE(a.empty() || b.empty());
    auto joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    auto d = open_bytes(joined);
    ASSERT_TRUE(d) << d.error().debug();
    std::size_t stereo = 0, mono_samples = 0;
    while (auto v = (*d)->next()) ((*d)->channels() == 2 ? stereo : mono_samples) += 1;
    EXPECT_EQ((*d)->sample_rate(), 22050u);
    EXPECT_GT(stereo, 44100u * 2 * 9 / 10);
    EXPECT_GT(mono_samples, 22050u * 8 / 10);
}

// Loud healthy masters, made with sox and lame: each must decode bit-exact
// with mpg123, overs included. The onset cases jump from silence straight
// to overs, the hardest case for a rule that watches for jumps.
struct LoudMaster {
    const char* name;
    const char* sox;   // the synth part of the sox command line
    const char* lame;  // encoder options
    std::size_t muted = 0;  // healthy frames the damage rules mute
};
void PrintTo(const LoudMaster& m, std::ostream* os) { *os << m.name; }

const std::vector<std::byte>& master_mp3(const LoudMaster& m) {
    static std::map<std::string, std::vector<std::byte>> cache;
    auto& bytes = cache[m.name];
    if (bytes.empty()) {
        TempDir dir;
        const auto wav = dir / "m.wav";
        const auto out = dir / "m.mp3";
        if (run(std::string("sox -R -q -n -r 44100 -c 2 -b 16 ") + wav.string() + " " + m.sox + " && lame --quiet " +
                m.lame + " " + wav.string() + " " + out.string())) {
            bytes = read_file(out);
        }
    }
    return bytes;
}

const LoudMaster kLoudMasters[] = {
    {"SquareUnderPinkNoise", "synth 8 square 220 pinknoise gain -1", "-b 128"},
    {"SquareUnderPinkNoiseVbr", "synth 8 square 220 pinknoise gain -1", "-V 0"},
    {"ClippedChordAfterSilence", "synth 4 square 110 square 165 gain +3 pad 1 0", "-b 192"},
    {"ClippedSweep", "synth 6 sine 50-8000 gain +6", "-b 128"},
    {"HitsAfterSilence", "synth 0.05 square 80 gain +6 pad 0.5 0.45 repeat 7", "-b 320"},
    // Not music, but the loudest a song can be: overs up to +3.8 dB from the
    // first frame on. The jump rule mutes its first frames above +3.5 dB,
    // until they have come kJumpRunIsSong times in a row.
    {"FullScaleWhiteNoise", "synth 4 whitenoise gain -0.1", "-b 128", 4},
};

// MPEG-1 Layer III frames of a decode whose first frame gave `first`
// samples (the rest of it was trimmed away): the loudest sample of each.
std::vector<float> frame_peaks(const std::vector<float>& v, std::size_t channels, std::size_t first) {
    std::vector<float> out;
    const std::size_t n = 1152 * channels;
    for (std::size_t at = 0; at < v.size(); at = at == 0 && first != 0 ? first : at + n) {
        float p = 0.0f;
        const std::size_t end = at == 0 && first != 0 ? first : at + n;
        for (std::size_t i = at; i < std::min(v.size(), end); ++i) p = std::max(p, std::fabs(v[i]));
        out.push_back(p);
    }
    return out;
}

class Mp3LoudMaster : public ::testing::TestWithParam<LoudMaster> {};

TEST_P(Mp3LoudMaster, DecodesBitExactWithMpg123ButForTheFramesItMutes) {
    const auto& mp3 = master_mp3(GetParam());
    ASSERT_FALSE(mp3.empty());
    const auto want = mpg123_floats(mp3);
    ASSERT_GT(peak(want), 1.0f) << "not a loud master";
    auto d = open_bytes(mp3);
    ASSERT_TRUE(d) << d.error().debug();
    const auto got = drain(**d);
    ASSERT_EQ(got.size(), want.size());
    std::size_t touched = 0;
    for (std::size_t at = 0; at < got.size(); at += 1152 * 2) {
        const std::size_t end = std::min(got.size(), at + 1152 * 2);
        touched += !std::equal(got.begin() + static_cast<long>(at), got.begin() + static_cast<long>(end),
                               want.begin() + static_cast<long>(at));
    }
    RecordProperty("peak", std::to_string(peak(want)));
    EXPECT_EQ(touched, GetParam().muted) << "frames changed, of " << got.size() / 2304 << "; the master peaks at " << peak(want);
}

// Random bytes flipped all over a loud master (healthy overs up to +2 dB):
// libmpg123 on its own passes damaged frames up to +12 dB; at most one
// frame above 1.5 may reach the output, and the song plays to its end.
class Mp3DamagedMaster : public ::testing::TestWithParam<LoudMaster> {};

TEST_P(Mp3DamagedMaster, FlippedBytesPassAtMostOneFrameAboveOneAndAHalf) {
    const auto& mp3 = master_mp3(GetParam());
    ASSERT_FALSE(mp3.empty());
    const auto reference = mpg123_floats(mp3);
    const float healthy = peak(reference);
    ASSERT_LT(healthy, 1.4f) << "healthy frames must stay well below 1.5 here";
    std::size_t loud_in_reference = 0;
    for (std::uint32_t seed = 1; seed <= 14; ++seed) {
        auto damaged = mp3;
        std::uint32_t x = seed * 2654435761u;
        for (int flips = 0; flips < 40; ++flips) {
            x = x * 1664525u + 1013904223u;
            const std::size_t at = 2048 + (x >> 8) % (damaged.size() - 2048);
            x = x * 1664525u + 1013904223u;
            damaged[at] ^= static_cast<std::byte>(1u << ((x >> 24) % 8));
        }
        if (plain_libmpg123_peak(damaged) > 1.5f) ++loud_in_reference;
        auto d = open_bytes(damaged);
        ASSERT_TRUE(d) << d.error().debug();
        const std::size_t first = (*d)->current_span_len().value_or(0);
        const auto got = drain(**d, 1);
        const auto peaks = frame_peaks(got, 2, first);
        const auto over = std::count_if(peaks.begin(), peaks.end(), [](float p) { return p > 1.5f; });
        EXPECT_LE(over, 1) << "seed " << seed << ", loudest " << peak(got);
        EXPECT_LE(peak(got), 4.0f) << "seed " << seed;
        EXPECT_GT(got.size(), reference.size() * 8 / 10) << "seed " << seed;
    }
    RecordProperty("damaged_copies_libmpg123_passes_above_1_5", std::to_string(loud_in_reference));
}

INSTANTIATE_TEST_SUITE_P(Masters, Mp3LoudMaster, ::testing::ValuesIn(kLoudMasters),
                         [](const auto& info) { return std::string(info.param.name); });
// Every master but the white noise, whose healthy frames go above 1.5.
INSTANTIATE_TEST_SUITE_P(Masters, Mp3DamagedMaster, ::testing::ValuesIn(kLoudMasters, kLoudMasters + 5),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cadro::testing
