// read(): every decoder hands out blocks of samples, and the uniform
// converter takes its input in blocks; both must give exactly what pulling
// sample by sample gives.
#include <gtest/gtest.h>

#include <bit>
#include <map>

#include "audio/mixing/decoders/tests/fixtures.hpp"
#include "audio/mixing/testing/allocation_counter.hpp"
#include "audio/mixing/mixing.hpp"

namespace cadro::testing {
namespace {

struct SongCase {
    const char* name;
    const char* command;  // "" for the WAV itself
    const char* ext;
    WavLayout layout;     // of the WAV made from the tone
};

// Three seconds of the stereo tone, in the layout's channel count and depth.
std::vector<std::byte> wav_for(const WavLayout& layout) {
    const auto tone = stereo_tone(3 * 44100 + 17, 44100);
    std::vector<std::int64_t> values;
    for (std::size_t i = 0; i < tone.size(); i += 2 / layout.channels) {
        const std::int64_t v = tone[i];
        switch (layout.bits) {
        case 8: values.push_back((v >> 8) + 128); break;
        case 24: values.push_back(v * 256 + 77); break;
        case 32: values.push_back(std::bit_cast<std::uint32_t>(static_cast<float>(v) / 32768.0f)); break;
        default: values.push_back(v);
        }
    }
    return make_wav(layout, le_bytes(values, layout.bits / 8));
}

const std::vector<std::byte>& song_for(const SongCase& c) {
    static std::map<std::string, std::vector<std::byte>> cache;
    auto& bytes = cache[c.name];
    if (bytes.empty()) {
        const auto wav = wav_for(c.layout);
        bytes = *c.command ? encode(wav, c.command, c.ext) : wav;
    }
    return bytes;
}

std::vector<float> read_in_blocks(Source& s, const std::vector<std::size_t>& sizes) {
    std::vector<float> out;
    std::vector<float> block;
    for (std::size_t i = 0;; ++i) {
        block.resize(sizes[i % sizes.size()]);
        const std::size_t n = s.read(block);
        out.insert(out.end(), block.begin(), block.begin() + static_cast<long>(n));
        if (n < block.size()) return out;
    }
}

const std::vector<std::size_t> kBlocks = {1, 3, 4096, 577, 2, 65536};

class BulkRead : public ::testing::TestWithParam<SongCase> {};

TEST_P(BulkRead, DecoderGivesWhatNextGives) {
    const auto& song = song_for(GetParam());
    ASSERT_FALSE(song.empty());
    auto by_sample = open_bytes(song);
    auto by_block = open_bytes(song);
    ASSERT_TRUE(by_sample && by_block);
    const auto want = drain(**by_sample);
    ASSERT_GT(want.size(), 44100u);
    EXPECT_EQ(read_in_blocks(**by_block, kBlocks), want);
    float spare[8];
    EXPECT_EQ((*by_block)->read(spare), 0u);
    EXPECT_EQ((*by_block)->size_hint().lower, (*by_sample)->size_hint().lower);
}

TEST_P(BulkRead, UniformSourceGivesWhatNextGives) {
    const auto& song = song_for(GetParam());
    for (std::uint32_t rate : {44100u, 48000u}) {
        auto a = open_bytes(song);
        auto b = open_bytes(song);
        ASSERT_TRUE(a && b);
        UniformSource by_sample(std::move(*a), 2, rate);
        UniformSource by_block(std::move(*b), 2, rate);
        const auto want = drain(by_sample);
        ASSERT_GT(want.size(), 44100u);
        EXPECT_EQ(read_in_blocks(by_block, kBlocks), want) << rate << " Hz";
    }
}

// The audio thread pulls the chain in blocks: the decoder-level converter's
// read() (and so every decoder's) must not allocate either.
TEST_P(BulkRead, ReadingInBlocksDoesNotAllocate) {
    auto d = open_bytes(song_for(GetParam()));
    ASSERT_TRUE(d);
    UniformSource u(std::move(*d), 2, 48000);
    std::vector<float> block(4096);
    std::size_t pulled = 0;
    AllocationCounter counter;
    for (std::size_t n; (n = u.read(std::span(block).first(1 + pulled % 4000))) > 0;) pulled += n;
    counter.stop();
    EXPECT_GT(pulled, 44100u * 2);
    EXPECT_EQ(counter.count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, BulkRead,
    ::testing::Values(SongCase{"wav16", "", "wav", {1, 2, 44100, 16, 0, 1, 0}},
                      SongCase{"wav8_mono", "", "wav", {1, 1, 44100, 8, 0, 1, 0}},
                      SongCase{"wav24", "", "wav", {1, 2, 44100, 24, 0, 1, 0}},
                      SongCase{"wav_float", "", "wav", {3, 2, 44100, 32, 0, 1, 0}},
                      SongCase{"flac", "flac --silent -o {out} {in}", "flac", {1, 2, 44100, 16, 0, 1, 0}},
                      SongCase{"flac24_mono", "flac --silent -o {out} {in}", "flac", {1, 1, 44100, 24, 0, 1, 0}},
                      SongCase{"vorbis", "oggenc -Q -o {out} {in}", "ogg", {1, 2, 44100, 16, 0, 1, 0}},
                      SongCase{"mp3", "lame --quiet -b 128 {in} {out}", "mp3", {1, 2, 44100, 16, 0, 1, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Samples the converter read ahead belong to the old position: after a seek
// the song goes on from the new one.
TEST(BulkRead, SeekDropsWhatTheConverterReadAhead) {
    std::vector<std::int16_t> ramp(2 * 8000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i);
    auto d = open_bytes(make_wav16(2, 8000, ramp));
    ASSERT_TRUE(d);
    UniformSource u(std::move(*d), 2, 8000);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(u.next());
    ASSERT_TRUE(u.try_seek(Duration::from_millis(500)));
    EXPECT_EQ(u.next(), 8000.0f / 32768.0f);  // frame 4000, left channel
    EXPECT_EQ(u.next(), 8001.0f / 32768.0f);
}

}  // namespace
}  // namespace cadro::testing
