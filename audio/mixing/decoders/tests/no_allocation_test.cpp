// Counts heap allocations made while a decoder is pulled sample by sample,
// as the audio thread does: operator new, and the codec libraries' malloc
// calls (outside sanitizer builds, which keep their own allocator).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "audio/mixing/decoders/tests/fixtures.hpp"
#include "audio/mixing/testing/allocation_counter.hpp"

namespace cadro::testing {
namespace {

struct EncodeCase {
    const char* name;
    const char* command;
    const char* ext;
};

class AudioThread : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(AudioThread, PullingADecoderDoesNotAllocate) {
    const auto& c = GetParam();
    auto wav = make_wav16(2, 44100, stereo_tone(3 * 44100, 44100));
    auto bytes = *c.command ? encode(wav, c.command, c.ext) : wav;
    ASSERT_FALSE(bytes.empty());
    auto d = open_bytes(bytes);
    ASSERT_TRUE(d) << d.error().debug();
    auto& s = **d;
    std::size_t pulled = 0;
    {
        AllocationCounter probe;  // the counter itself works, for both allocators
        auto allocated = std::make_unique<int>(1);
        probe.stop();
        ASSERT_EQ(probe.allocations(), 1u);
        if (counts_c_allocations()) {
            probe.resume();
            void* volatile p = std::malloc(16);
            std::free(p);
            probe.stop();
            ASSERT_EQ(probe.allocations(), 2u);
            ASSERT_EQ(probe.frees(), 1u);
        }
    }
    AllocationCounter counter;
    while (s.next()) ++pulled;
    counter.stop();
    EXPECT_GT(pulled, 2u * 44100 * 2);
    EXPECT_EQ(counter.count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, AudioThread,
                         ::testing::Values(EncodeCase{"wav", "", "wav"},
                                           EncodeCase{"flac", "flac --silent -o {out} {in}", "flac"},
                                           EncodeCase{"vorbis", "oggenc -Q -o {out} {in}", "ogg"},
                                           EncodeCase{"mp3", "lame --quiet -b 128 {in} {out}", "mp3"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cadro::testing
