// Counts heap allocations made on the pulling thread while the mixer fills
// buffers from decoder-like sources, as the audio thread does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "audio/mixing/mixer.hpp"
#include "audio/mixing/tests/test_sources.hpp"
#include "audio/mixing/uniform_source.hpp"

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

namespace cadro {
namespace {

using testing::cut_into_spans;
using testing::ScriptedSource;
using testing::test_signal;

TEST(AudioThread, MixerPullPathDoesNotAllocate) {
    auto [handle, out] = mixer_create(2, 48000);
    // Four songs as the zone player builds them: a decoder reporting
    // packet-sized spans, resampled by a decoder-level UniformSource, then
    // added to the mixer (which wraps each once more). Their lengths
    // differ, so sources end and are destroyed while the test counts.
    for (std::uint32_t i = 0; i < 4; ++i) {
        auto decoder = std::make_unique<ScriptedSource>(
            cut_into_spans(test_signal(20000 + 3000 * i, 2, i + 1), 2, 44100, {2304, 1152, 577}));
        handle.add(std::make_unique<UniformSource>(std::move(decoder), 2, 48000));
    }
    auto callback = mixer_data_callback(vask::SampleFormat::I16, std::move(out));
    std::vector<std::int16_t> buffer(960);
    vask::OutputData data{buffer.data(), buffer.size(), vask::SampleFormat::I16};

    t_allocations = 0;
    t_counting = true;
    for (int pass = 0; pass < 200; ++pass) callback(data, {});
    t_counting = false;
    EXPECT_EQ(t_allocations, 0u);

    // The counter is live: the same thread's allocations are seen.
    t_counting = true;
    auto probe = std::make_unique<int>(1);
    t_counting = false;
    EXPECT_EQ(t_allocations, 1u);
}

}  // namespace
}  // namespace cadro
