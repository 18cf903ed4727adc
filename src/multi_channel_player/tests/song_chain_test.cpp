// The song chain's ring over a source that decodes only as fast as the test
// lets it, as a stream slower than playback does: once the ring has run
// dry, the audio side plays again only when a set amount is back (or the
// song's whole rest), and position reports follow what was played.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "src/multi_channel_player/song_chain.hpp"

namespace qv::multi_channel_player::detail {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint16_t kChannels = 2;
constexpr std::uint64_t kMs = kRate / 1000 * kChannels;  // samples per millisecond
// The worker decodes in chunks of this many samples, each read waiting
// until the whole chunk is there, as a decoder over a slow stream does.
constexpr std::uint64_t kChunk = 4096;

// Stereo at 48 kHz; sample i is i / 2^20 so that order can be checked. Its
// reads wait until the test has let that sample through.
class GatedSource final : public cadro::Source {
public:
    GatedSource(std::uint64_t length, std::shared_ptr<std::atomic<std::uint64_t>> allowed)
        : length_(length), allowed_(std::move(allowed)) {}

    std::optional<float> next() noexcept override {
        if (given_ >= length_) return std::nullopt;
        for (std::uint64_t a = allowed_->load(); a <= given_; a = allowed_->load()) allowed_->wait(a);
        return static_cast<float>(given_++) * 0x1p-20f;
    }
    std::optional<std::uint64_t> current_span_len() const noexcept override { return std::nullopt; }
    std::uint16_t channels() const noexcept override { return kChannels; }
    std::uint32_t sample_rate() const noexcept override { return kRate; }
    std::optional<cadro::Duration> total_duration() const noexcept override { return std::nullopt; }
    std::expected<void, cadro::SeekError> try_seek(cadro::Duration) override { return {}; }

private:
    std::uint64_t length_;
    std::shared_ptr<std::atomic<std::uint64_t>> allowed_;
    std::uint64_t given_ = 0;
};

class SlowStream : public ::testing::Test {
protected:
    void start(std::uint64_t length, bool advanced = false) {
        advanced_ = advanced;
        auto [tx, rx] = runtime::unbounded_channel<PlayerEvent>();
        rx_.emplace(std::move(rx));
        ChainSettings settings;
        settings.decode_ahead = 250ms;
        settings.resume_after_dry = 100ms;
        settings.unix_now_ms = [] { return std::uint64_t{1'700'000'000'000}; };
        if (advanced) {
            settings.channel_volumes = std::make_shared<ChannelVolumes>();
            settings.channel_volumes->value = {1.0f, 1.0f};
        }
        SongEndContext context;
        context.song_duration_ms = length / kMs;
        context.player_id = shared_text("p");
        context.device_id = shared_text("d");
        context.song_id = shared_text("s");
        context.play_request_id = 1;
        context.failed_play_request_id = std::make_shared<FailedCell>();
        context.event_tx = std::move(tx);
        auto source = std::make_unique<cadro::UniformSource>(std::make_unique<GatedSource>(length, allowed_), kChannels, kRate);
        chain_ = start_song_chain(std::move(source), std::move(settings), std::move(context), progress_);
    }

    void TearDown() override {
        allowed_->store(UINT64_MAX);
        allowed_->notify_all();
        chain_.reset();
        for (int i = 0; i < 10000 && live_workers() != 0; ++i) std::this_thread::sleep_for(1ms);
    }

    // Lets the source decode up to `samples` and waits until the worker
    // has put them in the ring.
    void decode_to(std::uint64_t samples, bool finished = false) {
        allowed_->store(samples);
        allowed_->notify_all();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (progress_->written.load() < samples || (finished && !progress_->finished.load())) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the worker did not decode";
            std::this_thread::sleep_for(100us);
        }
    }

    // Pulls 5 ms blocks as the audio thread would, `blocks` times; gives the
    // samples played and checks they continue the song in order.
    std::uint64_t pull(int blocks, bool* ended = nullptr) {
        std::vector<float> block(5 * kMs);
        std::uint64_t got = 0;
        for (int i = 0; i < blocks; ++i) {
            const auto r = chain_->read(block);
            for (std::size_t k = 0; k < r.samples && !advanced_; ++k) {
                EXPECT_EQ(block[k], static_cast<float>(played_ + k) * 0x1p-20f) << "sample " << played_ + k;
            }
            played_ += r.samples;
            got += r.samples;
            if (ended) *ended = r.ended;
        }
        return got;
    }

    std::shared_ptr<std::atomic<std::uint64_t>> allowed_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<DecodeProgress> progress_ = std::make_shared<DecodeProgress>();
    std::optional<runtime::Receiver<PlayerEvent>> rx_;
    single_source_sink::SongSourcePtr chain_;
    std::uint64_t played_ = 0;
    bool advanced_ = false;  // the output mixes the channels: order is not checked
};

TEST_F(SlowStream, AfterRunningDryItWaitsForTheSetAmountThenPlaysInOrder) {
    for (bool advanced : {false, true}) {
        SCOPED_TRACE(advanced ? "advanced mode" : "simple mode");
        played_ = 0;
        allowed_->store(0);
        progress_ = std::make_shared<DecodeProgress>();
        start(2000 * kMs, advanced);
        decode_to(2 * kChunk);
        EXPECT_EQ(pull(30), 2 * kChunk) << "what was there plays, then the ring is dry";
        // A trickle below the set amount (100 ms, 9600 samples) stays in the ring.
        decode_to(3 * kChunk);
        EXPECT_EQ(pull(4), 0u) << "resumed on a trickle";
        decode_to(4 * kChunk);
        EXPECT_EQ(pull(4), 0u) << "resumed below the set amount";
        // At the set amount it plays again, all of it, without a gap.
        decode_to(5 * kChunk);
        EXPECT_EQ(pull(40), 3 * kChunk);
        allowed_->store(UINT64_MAX);
        allowed_->notify_all();
        chain_.reset();
        for (int i = 0; i < 10000 && live_workers() != 0; ++i) std::this_thread::sleep_for(1ms);
    }
}

TEST_F(SlowStream, TheSongsWholeRestPlaysEvenBelowTheSetAmount) {
    start(3 * kChunk + 1000);
    decode_to(3 * kChunk);
    EXPECT_EQ(pull(40), 3 * kChunk);
    decode_to(3 * kChunk + 1000, true);  // 1000 samples, and the song is over
    bool ended = false;
    EXPECT_EQ(pull(10, &ended), 1000u);
    EXPECT_TRUE(ended);
}

TEST_F(SlowStream, PositionReportsFollowWhatWasPlayed) {
    start(6000 * kMs);
    // Played in stretches with dry spells between them; the reports (every
    // 2 s of played audio) count only the samples played.
    std::uint64_t decoded = 0;
    while (played_ < 4100 * kMs) {
        decoded = std::min<std::uint64_t>(decoded + 5 * kChunk, 6000 * kMs);  // the ring holds 8 chunks
        decode_to(decoded, decoded == 6000 * kMs);
        pull(60);  // all of it, then dry blocks of silence
    }
    std::vector<std::uint64_t> positions;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (positions.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        if (auto e = rx_->try_recv()) {
            if (e->event_type == PlayerEventType::TimeUpdate) positions.push_back(e->position_ms);
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_EQ(positions, (std::vector<std::uint64_t>{0, 2000, 4000}));
}

}  // namespace
}  // namespace qv::multi_channel_player::detail
