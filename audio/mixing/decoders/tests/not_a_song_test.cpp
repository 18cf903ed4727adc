// Data that is no song, and songs without a single sample: the build fails
// with a clear error, and libmpg123 writes nothing to standard error (the
// headless mode's output belongs to the program).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "audio/mixing/decoders/tests/fixtures.hpp"

namespace cadro::testing {
namespace {

// The arithmetic wraps modulo 2^32, so a seed gives the same bytes on every run and a failure can
// be repeated. The top byte is used because the low bits of such a generator repeat after short
// periods.
std::vector<std::byte> random_bytes(std::size_t n, std::uint32_t seed) {
    std::vector<std::byte> out(n);
    for (auto& b : out) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::byte>(seed >> 24);
    }
    return out;
}

// Works on its own copy, so the shared vector from music_wav() stays intact. Input shorter than n
// is zeroed whole.
std::vector<std::byte> zero_start(std::vector<std::byte> bytes, std::size_t n = 4096) {
    std::fill_n(bytes.begin(), std::min(n, bytes.size()), std::byte{0});
    return bytes;
}

// Ten seconds of music-like sound: a chord under quiet noise.
std::vector<std::int16_t> music(std::size_t frames, std::uint32_t rate) {
    std::vector<std::int16_t> out(frames * 2);
    std::uint32_t x = 7;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double chord = std::sin(2 * M_PI * 220 * t) + std::sin(2 * M_PI * 277 * t) + std::sin(2 * M_PI * 330 * t);
        for (int c = 0; c < 2; ++c) {
            x = x * 1664525u + 1013904223u;
            // Maps the upper 16 bits to -100 up to just under 100.
            const double noise = (static_cast<double>(x >> 16) / 65536.0 - 0.5) * 200;
            // Three sines add up to at most 3, so the peak stays within 18000 plus 100 of noise
            // and fits 16 bits. The second channel is quieter, which makes the two differ.
            out[2 * i + c] = static_cast<std::int16_t>(std::lround(6000 * chord * (c ? 0.8 : 1.0) + noise));
        }
    }
    return out;
}

// MPEG-1 Layer II frames at 64 kbit/s whose joint-stereo bound lies beyond
// their coded subbands, the body random: frames libmpg123 parses and then
// complains about while decoding.
std::vector<std::byte> malformed_layer2(std::size_t frames) {
    std::vector<std::byte> out;
    for (std::size_t f = 0; f < frames; ++f) {
        for (unsigned b : {0xFFu, 0xFDu, 0x40u, 0x70u}) out.push_back(static_cast<std::byte>(b));
        // 204 body bytes after the 4 header bytes make 208, so the next header follows directly.
        // Seeding with f + 1 gives each frame its own repeatable body.
        const auto body = random_bytes(208 - 4, static_cast<std::uint32_t>(f + 1));
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

// The bytes come from a function, so external encoders run inside the test body and not while the
// cases are being registered.
struct NotASong {
    const char* name;
    std::function<std::vector<std::byte>()> bytes;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const NotASong& c, std::ostream* os) { *os << c.name; }

// A quiet intro (a low tone under faint noise): its small negative samples
// are full of 0xFF bytes, in which libmpg123 on its own finds frame headers.
std::vector<std::byte> quiet_wav(int amplitude, std::uint32_t rate) {
    // Ten seconds of interleaved stereo; i / 2 below gives both channels of a frame the same time.
    std::vector<std::int16_t> pcm(rate * 10 * 2);
    std::uint32_t x = static_cast<std::uint32_t>(amplitude);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        const double t = static_cast<double>(i / 2) / rate;
        // The noise spans -32 to 31. With amplitude 30 a sample can reach about -62, stored in
        // little-endian order as C2 FF, which is how the 0xFF bytes get in.
        pcm[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * 110 * t) + static_cast<int>((x >> 20) % 64) - 32);
    }
    return make_wav16(2, rate, pcm);
}

// Built on first use and then shared by the cases that need it.
const std::vector<std::byte>& music_wav() {
    static const auto wav = make_wav16(2, 44100, music(10 * 44100, 44100));
    return wav;
}

class NotASongTest : public ::testing::TestWithParam<NotASong> {};

TEST_P(NotASongTest, IsAnUnrecognizedFormatAndPrintsNothing) {
    const auto bytes = GetParam().bytes();
    ASSERT_FALSE(bytes.empty());
    ::testing::internal::CaptureStderr();
    auto d = open_bytes(bytes);
    std::size_t samples = 0;
    // Draining a song that was wrongly accepted happens while standard error is still captured, so
    // messages printed during decoding count too, and the sample count goes into the failure text.
    if (d) samples = drain(**d, 4).size();
    // The capture ends before the assertions, since a fatal one returns from the test and would
    // leave standard error redirected.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(d) << "taken for " << static_cast<int>((*d)->kind()) << " with " << samples << " samples";
    EXPECT_EQ(d.error(), (DecoderError{DecoderError::Kind::UnrecognizedFormat, {}})) << d.error().debug();
    EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, NotASongTest,
    ::testing::Values(
        NotASong{"WavWithItsFirst4KiBZeroed", [] { return zero_start(music_wav()); }},
        NotASong{"QuietWavWithItsFirst4KiBZeroed", [] { return zero_start(quiet_wav(30, 44100)); }},
        NotASong{"QuietWav48kWithItsFirst4KiBZeroed", [] { return zero_start(quiet_wav(100, 48000)); }},
        NotASong{"QuieterWav48kWithItsFirst4KiBZeroed", [] { return zero_start(quiet_wav(300, 48000)); }},
        NotASong{"FlacWithItsFirst4KiBZeroed",
                 [] { return zero_start(encode(music_wav(), "flac --silent -o {out} {in}", "flac")); }},
        NotASong{"OggWithItsFirst4KiBZeroed",
                 [] { return zero_start(encode(music_wav(), "oggenc -Q -o {out} {in}", "ogg")); }},
        NotASong{"RandomBytes", [] { return random_bytes(256 * 1024, 99); }},
        NotASong{"Zeros", [] { return std::vector<std::byte>(64 * 1024); }},
        NotASong{"Text", [] {
                     // Whole phrases of 33 characters are added until 20000 is reached, which
                     // gives 20031 bytes.
                     std::string t;
                     while (t.size() < 20000) t += "This is no song, only some text. ";
                     std::vector<std::byte> out(t.size());
                     std::memcpy(out.data(), t.data(), t.size());
                     return out;
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// A song of 0 samples is a decoder error, not a song that ends at once.
struct EmptySong {
    const char* name;
    std::function<std::vector<std::byte>()> bytes;
};
void PrintTo(const EmptySong& c, std::ostream* os) { *os << c.name; }

class EmptySongTest : public ::testing::TestWithParam<EmptySong> {};

// The format is recognized here, so the error must be DecodeError with its own text, unlike the
// unrecognized data above.
TEST_P(EmptySongTest, IsADecodeError) {
    const auto bytes = GetParam().bytes();
    ASSERT_FALSE(bytes.empty());
    ::testing::internal::CaptureStderr();
    auto d = open_bytes(bytes);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The streamed message is evaluated only when the assertion fails, so the decoder is
    // dereferenced only if there is one.
    ASSERT_FALSE(d) << "opened as a song of " << drain(**d, 4).size() << " samples";
    EXPECT_EQ(d.error().kind, DecoderError::Kind::DecodeError) << d.error().debug();
    EXPECT_EQ(d.error().display(), "The song holds no samples");
    EXPECT_EQ(err, "");
}

// The single value 5 in a two-channel WAV is half a frame and so counts as no sample. The FLAC
// command has no {in} placeholder: sox makes the empty song itself and the WAV passed along goes
// unused.
INSTANTIATE_TEST_SUITE_P(
    Table, EmptySongTest,
    ::testing::Values(
        EmptySong{"Wav", [] { return make_wav16(2, 44100, {}); }},
        EmptySong{"WavWithLessThanAFrame", [] { return make_wav16(2, 44100, {5}); }},
        EmptySong{"Flac", [] { return encode(make_wav16(2, 44100, {}), "sox -q -n -r 44100 -c 2 -b 16 {out} trim 0 0", "flac"); }},
        EmptySong{"Vorbis", [] { return vorbis_song(2, 44100, 0, [](std::size_t, std::uint16_t) { return 0.0f; }); }},
        EmptySong{"Mp3", [] { return encode(make_wav16(2, 44100, {}), "lame --quiet -b 128 {in} {out}", "mp3"); }},
        EmptySong{"MalformedLayer2", [] { return malformed_layer2(40); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Damaged songs that libmpg123 decodes: nothing of it on standard error.
TEST(Mp3Decoder, DamagedSongsPrintNothing) {
    const auto mp3 = encode(music_wav(), "lame --quiet -b 128 {in} {out}", "mp3");
    ASSERT_FALSE(mp3.empty());
    std::vector<std::vector<std::byte>> damaged;
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        auto copy = mp3;
        const auto garbage = random_bytes(8192, seed);
        // Overwrites in place, so the garbage must fit. Ten seconds at 128 kbit/s are about 160000
        // bytes; seed 6 starts near 83000 and ends near 92000. The seed also shifts the start, so
        // each copy is hit elsewhere.
        std::copy(garbage.begin(), garbage.end(), copy.begin() + static_cast<long>(copy.size() / 3 + seed * 5003));
        damaged.push_back(std::move(copy));
    }
    // Malformed Layer II frames in the middle of the song.
    auto with_layer2 = mp3;
    const auto l2 = malformed_layer2(12);
    // Inserted, not overwritten: the 12 frames add 2496 bytes and no byte of the song is lost.
    with_layer2.insert(with_layer2.begin() + static_cast<long>(mp3.size() / 2), l2.begin(), l2.end());
    damaged.push_back(with_layer2);
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        ::testing::internal::CaptureStderr();
        auto d = open_bytes(damaged[i]);
        std::size_t samples = 0;
        if (d) samples = drain(**d, 1).size();
        // Reading the capture comes before the fatal check on d, so the redirection is undone even
        // when opening fails.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "copy " << i;
        ASSERT_TRUE(d) << d.error().debug();
        // Eight of the ten seconds, 705600 of 882000 samples, must survive, so a decoder that
        // stays silent by giving up early fails.
        EXPECT_GT(samples, 44100u * 2 * 8) << "copy " << i;
    }
}

}  // namespace
}  // namespace cadro::testing
