// Counts heap allocations made on the pulling thread while the mixer fills
// buffers from decoder-like sources, as the audio thread does.
#include <gtest/gtest.h>

#include <vector>

#include "audio/mixing/mixer.hpp"
#include "audio/mixing/testing/allocation_counter.hpp"
#include "audio/mixing/tests/test_sources.hpp"
#include "audio/mixing/uniform_source.hpp"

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

    testing::AllocationCounter counter;
    for (int pass = 0; pass < 200; ++pass) callback(data, {});
    counter.stop();
    EXPECT_EQ(counter.count(), 0u);

    // The counter is live: the same thread's allocations are seen.
    counter.resume();
    auto probe = std::make_unique<int>(1);
    counter.stop();
    EXPECT_EQ(counter.count(), 1u);
}

// However many sources play at once, the mixer's list of them never grows
// on the audio thread: sources are added in waves between buffers (the
// adding side counted out) until 48 play, and some end meanwhile.
TEST(AudioThread, ManySourcesStartWithoutAllocating) {
    auto [handle, out] = mixer_create(2, 48000);
    auto callback = mixer_data_callback(vask::SampleFormat::F32, std::move(out));
    std::vector<float> buffer(512);
    vask::OutputData data{buffer.data(), buffer.size(), vask::SampleFormat::F32};

    testing::AllocationCounter counter;
    counter.stop();
    for (std::uint32_t wave = 0; wave < 4; ++wave) {
        for (std::uint32_t i = 0; i < 12; ++i) {
            // Mostly long sources; every fourth ends after a few buffers.
            const std::size_t frames = i % 4 == 0 ? 600 : 100000;
            handle.add(std::make_unique<ScriptedSource>(2, 48000, test_signal(frames, 2, wave * 12 + i)));
        }
        counter.resume();
        for (int pass = 0; pass < 4; ++pass) callback(data, {});
        counter.stop();
    }
    EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace cadro
