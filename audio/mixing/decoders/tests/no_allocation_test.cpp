// Counts C++ heap allocations made while a decoder is pulled sample by
// sample, as the audio thread does. (The codec libraries' own malloc calls
// are not counted.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "audio/mixing/decoders/tests/fixtures.hpp"

namespace {
thread_local bool t_counting = false;
thread_local std::size_t t_allocations = 0;

void* counted_alloc(std::size_t n) {
    if (t_counting) ++t_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (t_counting) ++t_allocations;
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    if (t_counting) ++t_allocations;
    return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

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
    t_allocations = 0;
    t_counting = true;
    delete new int(1);  // the counter itself works
    ASSERT_EQ(t_allocations, 1u);
    t_allocations = 0;
    while (s.next()) ++pulled;
    t_counting = false;
    EXPECT_GT(pulled, 2u * 44100 * 2);
    EXPECT_EQ(t_allocations, 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, AudioThread,
                         ::testing::Values(EncodeCase{"wav", "", "wav"},
                                           EncodeCase{"flac", "flac --silent -o {out} {in}", "flac"},
                                           EncodeCase{"vorbis", "oggenc -Q -o {out} {in}", "ogg"},
                                           EncodeCase{"mp3", "lame --quiet -b 128 {in} {out}", "mp3"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cadro::testing
