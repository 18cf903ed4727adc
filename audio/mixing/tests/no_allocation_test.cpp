// Counts heap allocations made on the pulling thread while the mixer fills
// buffers from decoder-like sources, as the audio thread does.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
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

// A constant source that records whether it was destroyed off the control
// (test) thread.
class TracedSource final : public Source {
public:
    TracedSource(std::size_t samples, std::atomic<int>& elsewhere, std::atomic<int>& destroyed,
                 std::thread::id control)
        : left_(samples), elsewhere_(elsewhere), destroyed_(destroyed), control_(control) {}
    ~TracedSource() override {
        if (std::this_thread::get_id() != control_) ++elsewhere_;
        ++destroyed_;
    }
    std::optional<float> next() noexcept override {
        if (left_ == 0) return std::nullopt;
        --left_;
        return 0.25f;
    }
    std::optional<std::uint64_t> current_span_len() const noexcept override { return std::nullopt; }
    std::uint16_t channels() const noexcept override { return 2; }
    std::uint32_t sample_rate() const noexcept override { return 48000; }
    std::optional<Duration> total_duration() const noexcept override { return std::nullopt; }
    std::expected<void, SeekError> try_seek(Duration) override { return {}; }

private:
    std::size_t left_;
    std::atomic<int>& elsewhere_;
    std::atomic<int>& destroyed_;
    std::thread::id control_;
};

// Sources that end on the audio thread are destroyed on the control side
// (by collect(), add(), or with the mixer), never on the audio thread. Both
// pull paths (blocks and single samples) are covered, and more sources end
// at once than the queue holds: the rest wait, silent, in the audio
// thread's list until the control side made room.
TEST(AudioThread, FinishedSourcesAreDestroyedOnTheControlSide) {
    constexpr std::size_t kQueue = detail::RetiredSources::kCapacity;
    struct Case {
        const char* name;
        bool blocks;
        std::size_t sources;
    };
    for (const Case c : {Case{"blocks, a few", true, 5}, Case{"samples, a few", false, 5},
                         Case{"blocks, more than the queue holds", true, 2 * kQueue + 22},
                         Case{"samples, more than the queue holds", false, 2 * kQueue + 22}}) {
        SCOPED_TRACE(c.name);
        std::atomic<int> elsewhere{0};
        std::atomic<int> destroyed{0};
        std::atomic<int> phase{0};
        std::optional<MixerOutput> out_back;
        {
            auto [handle, out] = mixer_create(2, 48000);
            for (std::size_t i = 0; i < c.sources; ++i) {
                handle.add(std::make_unique<TracedSource>(2 * (10 + i % 7), elsewhere, destroyed,
                                                          std::this_thread::get_id()));
            }
            std::thread audio([&, o = std::move(out)]() mutable {
                std::vector<float> buf(o.block_size());
                auto pull = [&] {
                    if (c.blocks) {
                        o.mix_block(buf);
                    } else {
                        for (std::size_t i = 0; i < buf.size(); ++i) (void)o.next();
                    }
                };
                testing::AllocationCounter counter;
                for (int pass = 0; pass < 4; ++pass) pull();
                counter.stop();
                EXPECT_EQ(o.playing(), 0u);
                EXPECT_EQ(o.parked(), c.sources > kQueue ? c.sources - kQueue : 0u);
                EXPECT_EQ(handle.uncollected(), std::min(c.sources, kQueue));
                phase = 1;
                // Each time the control side has emptied the queue, the next
                // pull hands over what is parked.
                while (o.parked() != 0) {
                    while (handle.uncollected() != 0) std::this_thread::yield();
                    counter.resume();
                    pull();
                    counter.stop();
                }
                EXPECT_EQ(counter.count(), 0u) << counter.allocations() << " allocations, " << counter.frees()
                                               << " frees";
                // The output is dropped by the test thread, not here.
                out_back.emplace(std::move(o));
                phase = 2;
            });
            while (phase.load() == 0) std::this_thread::yield();
            while (phase.load() != 2 || handle.uncollected() != 0) {
                handle.collect();
                std::this_thread::yield();
            }
            audio.join();
            EXPECT_EQ(destroyed.load(), static_cast<int>(c.sources));
        }
        out_back.reset();
        EXPECT_EQ(elsewhere.load(), 0);
        EXPECT_EQ(destroyed.load(), static_cast<int>(c.sources));
    }
}

// A source still queued when the mixer goes is destroyed with it, by
// whichever side lets go last.
TEST(AudioThread, UncollectedSourcesGoWithTheMixer) {
    std::atomic<int> elsewhere{0};
    std::atomic<int> destroyed{0};
    {
        auto [handle, out] = mixer_create(2, 48000);
        handle.add(std::make_unique<TracedSource>(4, elsewhere, destroyed, std::this_thread::get_id()));
        std::vector<float> buf(out.block_size());
        out.mix_block(buf);
        EXPECT_EQ(handle.uncollected(), 1u);
        EXPECT_EQ(destroyed.load(), 0);
    }
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(elsewhere.load(), 0);
}

// Songs that start, end and are replaced while the audio thread pulls: not
// one allocation or free on it, whatever the control side does meanwhile.
TEST(AudioThread, StartEndAndReplaceNeitherAllocateNorFree) {
    auto [handle, out] = mixer_create(2, 48000);
    auto callback = mixer_data_callback(vask::SampleFormat::F32, std::move(out));
    std::vector<float> buffer(480);
    vask::OutputData data{buffer.data(), buffer.size(), vask::SampleFormat::F32};
    testing::AllocationCounter counter;
    counter.stop();
    for (std::uint32_t round = 0; round < 30; ++round) {
        // A decoder-level converter at another rate under the mixer's own
        // wrapper, as the zone player builds a song; short ones end within
        // the round.
        auto decoder = std::make_unique<ScriptedSource>(
            cut_into_spans(test_signal(round % 3 == 0 ? 300 : 4000, 2, round), 2, 44100, {1152, 577}));
        handle.add(std::make_unique<UniformSource>(std::move(decoder), 2, 48000));
        counter.resume();
        for (int pass = 0; pass < 3; ++pass) callback(data, {});
        counter.stop();
    }
    EXPECT_EQ(counter.count(), 0u) << counter.allocations() << " allocations, " << counter.frees() << " frees";
}

}  // namespace
}  // namespace cadro
