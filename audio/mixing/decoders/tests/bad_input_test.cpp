// Damaged and failing inputs for every format: each ends the song cleanly.
#include <gtest/gtest.h>

#include <map>

#include "audio/mixing/decoders/tests/fixtures.hpp"

namespace cadro::testing {
namespace {

// Four seconds, so that half a song still holds every format's headers.
constexpr std::size_t kSamples = 4 * 44100 * 2;

struct FormatCase {
    const char* name;
    const char* command;  // "" for the WAV itself
    const char* ext;
};

// Encodes a format once and hands the same bytes to later tests. A failed encode leaves the entry
// empty, so the next call tries again. The reference stays valid when other formats are added,
// since map entries do not move.
const std::vector<std::byte>& song_for(const FormatCase& c) {
    static std::map<std::string, std::vector<std::byte>> cache;
    auto& bytes = cache[c.name];
    if (bytes.empty()) {
        auto wav = make_wav16(2, 44100, stereo_tone(kSamples / 2, 44100));
        bytes = *c.command ? encode(wav, c.command, c.ext) : wav;
    }
    return bytes;
}

class BadInput : public ::testing::TestWithParam<FormatCase> {};

TEST_P(BadInput, TruncatedSongEndsCleanly) {
    const auto& full = song_for(GetParam());
    ASSERT_FALSE(full.empty());
    for (double keep : {0.5, 0.9}) {
        std::vector<std::byte> cut(full.begin(), full.begin() + static_cast<long>(full.size() * keep));
        auto d = open_bytes(cut);
        ASSERT_TRUE(d) << d.error().debug();
        // It takes four empty pulls in a row to stop, so a lone gap is not taken for the end.
        auto got = drain(**d, 4);
        EXPECT_LT(got.size(), kSamples);
        // Compressed bytes do not map evenly to time, so half of the kept share is enough: about
        // 88200 samples for 0.5 and 158760 for 0.9, out of 352800.
        EXPECT_GT(got.size(), static_cast<std::size_t>(kSamples * keep * 0.5));
    }
}

TEST_P(BadInput, ReaderFailingMidSongEndsCleanly) {
    const auto& full = song_for(GetParam());
    auto reader = std::make_unique<MemoryReader>(full);
    reader->fail_reads_after(full.size() / 2);
    // The builder is told the full length although reads fail from half of it on, so the song
    // breaks off where more data was promised.
    auto d = decoder_new(std::move(DecoderBuilder().data(std::move(reader)).seekable(true).stream_length(full.size())));
    ASSERT_TRUE(d) << d.error().debug();
    auto got = drain(**d, 8);
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), kSamples);
}

TEST_P(BadInput, FlippedBytesNeverBreakTheDecoder) {
    auto bytes = song_for(GetParam());
    // Starting at byte 64 spares the 44 header bytes of the WAV; from there every 97th byte has
    // all its bits inverted.
    for (std::size_t i = 64; i < bytes.size(); i += 97) bytes[i] = ~bytes[i];
    auto d = open_bytes(bytes);
    if (!d) return;  // refused is fine
    auto got = drain(**d, 8);
    EXPECT_LE(got.size(), kSamples * 2);
}

INSTANTIATE_TEST_SUITE_P(Formats, BadInput,
                         ::testing::Values(FormatCase{"wav", "", "wav"},
                                           FormatCase{"flac", "flac --silent -o {out} {in}", "flac"},
                                           FormatCase{"vorbis", "oggenc -Q -o {out} {in}", "ogg"},
                                           FormatCase{"mp3", "lame --quiet -b 128 {in} {out}", "mp3"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cadro::testing
