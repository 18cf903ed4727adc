// A song chain under a real sink and mixer, pulled on the test thread as the
// audio thread would, over a source whose seeks wait until the test lets
// them go: the seek time limit against a decoder that answers late.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/runtime/testing/time_scale.hpp"
#include "src/multi_channel_player/song_chain.hpp"

namespace qv::multi_channel_player::detail {
namespace {

using namespace std::chrono_literals;
using single_source_sink::LockedSink;
using single_source_sink::SeekFailure;

constexpr std::uint32_t kRate = 48000;
constexpr float kStep = 1.0f / 2097152.0f;  // 2^-21: frame n sounds as n * kStep, exactly

// Stereo; frame n is (n * kStep, -n * kStep) for 60 s. A seek waits until
// the gate opens, then lands where it was asked to.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int seeks_started = 0;
    std::vector<cadro::Duration> landed;
};

class GatedRamp final : public cadro::Source {
public:
    explicit GatedRamp(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    std::optional<float> next() noexcept override {
        if (at_ >= kRate * 60 * 2) return std::nullopt;
        const std::uint64_t frame = at_ / 2;
        const float v = static_cast<float>(frame) * kStep;
        return (at_++ % 2 == 0) ? v : -v;
    }
    std::optional<std::uint64_t> current_span_len() const noexcept override { return std::nullopt; }
    std::uint16_t channels() const noexcept override { return 2; }
    std::uint32_t sample_rate() const noexcept override { return kRate; }
    std::optional<cadro::Duration> total_duration() const noexcept override { return cadro::Duration{60, 0}; }
    std::expected<void, cadro::SeekError> try_seek(cadro::Duration position) override {
        std::unique_lock lock(gate_->mutex);
        ++gate_->seeks_started;
        gate_->cv.notify_all();
        gate_->cv.wait(lock, [&] { return gate_->open; });
        gate_->landed.push_back(position);
        at_ = (position.secs * kRate + std::uint64_t{position.nanos} * kRate / 1'000'000'000) * 2;
        return {};
    }

private:
    std::shared_ptr<Gate> gate_;
    std::uint64_t at_ = 0;
};

struct ChainRig {
    ChainRig() {
        auto [h, o] = cadro::mixer_create(2, kRate);
        handle.emplace(std::move(h));
        out.emplace(std::move(o));
        sink = std::make_shared<LockedSink>(*handle, single_source_sink::SinkOptions{&clock, 10s});
        auto [t, r] = runtime::unbounded_channel<PlayerEvent>();
        tx = std::move(t);
        rx = std::move(r);
        SongEndContext context;
        context.song_duration_ms = 60000;
        context.player_id = shared_text("zone-1");
        context.device_id = shared_text("device-1");
        context.song_id = shared_text("s1");
        context.event_tx = tx;
        progress = std::make_shared<DecodeProgress>();
        auto chain = start_song_chain(std::make_unique<cadro::UniformSource>(std::make_unique<GatedRamp>(gate), 2, kRate),
                                      ChainSettings{}, std::move(context), progress);
        std::lock_guard lock(sink->mutex);
        sink->sink.append(std::move(chain));
        sink->sink.play();
    }
    ~ChainRig() {
        {
            std::lock_guard lock(gate->mutex);
            gate->open = true;
        }
        gate->cv.notify_all();
        sink.reset();
        out.reset();
        handle.reset();
        for (int i = 0; i < 10000 && live_workers() != 0; ++i) std::this_thread::sleep_for(1ms);
    }

    // One block, once the worker has decoded ahead.
    std::vector<float> pull_block() {
        std::vector<float> buf(out->block_size());
        for (int i = 0; i < 20000 && progress->written.load() - progress->read.load() < buf.size() &&
                        !progress->finished.load();
             ++i)
            std::this_thread::sleep_for(100us);
        const std::size_t n = out->mix_block(buf);
        std::fill(buf.begin() + static_cast<std::ptrdiff_t>(n), buf.end(), 0.0f);
        return buf;
    }
    cadro::Duration position() {
        std::lock_guard lock(sink->mutex);
        return sink->sink.position();
    }

    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    runtime::ManualClock clock;
    std::optional<cadro::MixerHandle> handle;
    std::optional<cadro::MixerOutput> out;
    std::shared_ptr<LockedSink> sink;
    PlayerEventSender tx;
    PlayerEventReceiver rx;
    std::shared_ptr<DecodeProgress> progress;
};

TEST(SongChainSeek, ASeekThatTimedOutNeverLandsLater) {
    ChainRig rig;
    for (int i = 0; i < 100; ++i) rig.pull_block();  // about a second
    const float before = rig.pull_block().front();
    ASSERT_GT(before, 0.0f);

    // The seek reaches the decoder, which does not answer in time.
    auto seeker = std::async(std::launch::async,
                             [&] { return single_source_sink::seek_on_blocking_pool(rig.sink, cadro::Duration{30, 0}); });
    const auto limit = std::chrono::steady_clock::now() + qv::test_time::scaled(10s);
    for (;;) {
        {
            std::lock_guard lock(rig.gate->mutex);
            if (rig.gate->seeks_started > 0) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the seek never reached the decoder";
        rig.pull_block();
    }
    while (seeker.wait_for(1ms) != std::future_status::ready) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the seek did not time out";
        rig.clock.advance(1s);
    }
    const auto result = seeker.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(std::get<SeekFailure>(result.error()), SeekFailure::TimedOut);

    // The decoder answers now, after the caller was told the seek failed.
    {
        std::lock_guard lock(rig.gate->mutex);
        rig.gate->open = true;
    }
    rig.gate->cv.notify_all();
    // The song goes on where it was: nothing from 30 s is ever heard, and
    // the position stays on this side of it.
    float last = before;
    bool sounded = false;
    // The ring refills to its resume amount before the song sounds again:
    // pulls go on (as the audio thread's would) until it has, and 200 more.
    const auto until = std::chrono::steady_clock::now() + qv::test_time::scaled(std::chrono::seconds(10));
    for (int i = 0; i < 200 || (!sounded && std::chrono::steady_clock::now() < until); ++i) {
        const auto block = rig.pull_block();
        if (!sounded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (std::size_t s = 0; s < block.size(); s += 2) {
            if (block[s] == 0.0f) continue;  // silence while the seek was out
            sounded = true;
            ASSERT_LT(block[s], 10.0f * kRate * kStep) << "audio from the withdrawn seek's target";
            ASSERT_GE(block[s], before - 0.5f * kRate * kStep) << "the song went back";
            last = block[s];
        }
    }
    EXPECT_TRUE(sounded);
    EXPECT_GT(last, before);
    EXPECT_LT(rig.position(), (cadro::Duration{10, 0}));
    std::lock_guard lock(rig.gate->mutex);
    EXPECT_EQ(rig.gate->landed.front(), (cadro::Duration{30, 0}));
}

}  // namespace
}  // namespace qv::multi_channel_player::detail
