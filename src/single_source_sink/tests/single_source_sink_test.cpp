// The sink over a real cadro mixer, pulled on the test thread as the audio
// thread would, with a scripted song source in place of a song chain.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "audio/mixing/testing/allocation_counter.hpp"
#include "audio/output/output.hpp"
#include "platform/audio_endpoints/audio_endpoints.hpp"
#include "platform/audio_endpoints/testing/pulse_server.hpp"
#include "src/single_source_sink/single_source_sink.hpp"

namespace qv::single_source_sink {
namespace {

using namespace std::chrono_literals;

// Frames [frame_index + 1, -(frame_index + 1)] for stereo (channel c of a
// frame gives (c % 2 ? -1 : 1) * (frame + 1) / 1e6), `frames` long. Can run
// dry (available < frames) and answers seeks itself.
struct ScriptState {
    std::atomic<std::uint64_t> available{UINT64_MAX};
    std::atomic<bool> released{false};
    std::atomic<bool> let_go{false};  // the sink's hold on the song ended
    std::optional<std::expected<void, cadro::SeekError>> seek_answer;  // set before the test pulls
    std::vector<Duration> seeks;
};

class ScriptedSong final : public SongSource {
public:
    ScriptedSong(std::shared_ptr<ScriptState> state, std::uint16_t channels, std::uint32_t rate, std::uint64_t frames)
        : state_(std::move(state)), channels_(channels), rate_(rate), frames_(frames) {}

    std::uint16_t channels() const noexcept override { return channels_; }
    std::uint32_t sample_rate() const noexcept override { return rate_; }
    SongRead read(std::span<float> out) noexcept override {
        SongRead r;
        const std::uint64_t limit = std::min(frames_, state_->available.load());
        while (r.samples + channels_ <= out.size() && frame_ < limit) {
            for (std::uint16_t c = 0; c < channels_; ++c) {
                out[r.samples++] = static_cast<float>(frame_ + 1) * (c % 2 ? -1e-6f : 1e-6f);
            }
            ++frame_;
        }
        r.ended = frame_ >= frames_;
        return r;
    }
    void begin_seek(SeekOrder order) noexcept override {
        state_->seeks.push_back(order.target);
        pending_ = state_->seek_answer.value_or(std::expected<void, cadro::SeekError>{});
        if (*pending_) frame_ = order.target.secs * rate_ + order.target.nanos * std::uint64_t{rate_} / 1'000'000'000;
        order.feedback->answer(*pending_);
    }
    std::optional<bool> poll_seek() noexcept override {
        const bool ok = pending_ && pending_->has_value();
        pending_.reset();
        return ok;
    }
    void release() noexcept override {
        state_->released = true;
        delete this;
    }
    std::unique_ptr<SongHold> take_hold() override {
        struct Hold final : SongHold {
            std::shared_ptr<ScriptState> state;
            ~Hold() override { state->let_go = true; }
        };
        auto hold = std::make_unique<Hold>();
        hold->state = state_;
        return hold;
    }

private:
    std::shared_ptr<ScriptState> state_;
    std::uint16_t channels_;
    std::uint32_t rate_;
    std::uint64_t frames_;
    std::uint64_t frame_ = 0;
    std::optional<std::expected<void, cadro::SeekError>> pending_;
};

SongSourcePtr song(std::shared_ptr<ScriptState> state, std::uint16_t channels = 2, std::uint32_t rate = 48000,
                   std::uint64_t frames = 48000) {
    return SongSourcePtr(new ScriptedSong(std::move(state), channels, rate, frames));
}

struct Rig {
    explicit Rig(std::uint16_t channels = 2, std::uint32_t rate = 48000) {
        auto [h, o] = cadro::mixer_create(channels, rate);
        handle.emplace(std::move(h));
        out.emplace(std::move(o));
        sink = std::make_shared<LockedSink>(*handle, SinkOptions{&clock, 10s});
    }
    // Pulls `samples` output samples one by one.
    std::vector<float> pull(std::size_t samples) {
        std::vector<float> v;
        for (std::size_t i = 0; i < samples; ++i) v.push_back(out->next().value_or(0.0f));
        return v;
    }
    std::vector<float> pull_blocks(std::size_t blocks) {
        std::vector<float> v;
        std::vector<float> buf(out->block_size());
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::size_t n = out->mix_block(buf);
            std::fill(buf.begin() + static_cast<std::ptrdiff_t>(n), buf.end(), 0.0f);
            v.insert(v.end(), buf.begin(), buf.end());
        }
        return v;
    }
    SingleSourceSink& s() { return sink->sink; }
    // Starts a seek on another thread and waits until its order is posted.
    std::future<SinkSeekResult> start_seek(Duration target) {
        auto f = std::async(std::launch::async, [this, target] { return seek_on_blocking_pool(sink, target); });
        for (;;) {
            {
                std::lock_guard lock(s().controls()->seek_mutex);
                if (s().controls()->seek) break;
            }
            if (f.wait_for(0ms) == std::future_status::ready) break;
            std::this_thread::yield();
        }
        return f;
    }

    runtime::ManualClock clock;
    std::optional<cadro::MixerHandle> handle;
    std::optional<cadro::MixerOutput> out;
    std::shared_ptr<LockedSink> sink;
};

TEST(PollPeriod, WholeFramesOfFiveMilliseconds) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
        std::uint32_t samples;
    };
    for (const Case c : {Case{44100, 2, 440}, Case{48000, 2, 480}, Case{48000, 8, 1920}, Case{100, 1, 1},
                         Case{44100, 1, 220}, Case{150, 2, 1}, Case{199, 1, 1}}) {
        EXPECT_EQ(poll_period(c.rate, c.channels), c.samples) << c.rate << " Hz x " << c.channels;
    }
}

TEST(Sink, FirstSourceIsSilentUntilPlayedAndCountsNoTimeWhilePaused) {
    Rig rig;
    auto state = std::make_shared<ScriptState>();
    rig.s().append(song(state));
    EXPECT_TRUE(rig.s().has_source());
    EXPECT_EQ(rig.s().volume(), 1.0f);
    EXPECT_TRUE(rig.s().is_paused());

    auto quiet = rig.pull(4800);
    EXPECT_TRUE(std::all_of(quiet.begin(), quiet.end(), [](float s) { return s == 0.0f; }));
    rig.pull(480);  // a poll publishes the position: none played
    EXPECT_EQ(rig.s().position(), Duration{});

    rig.s().play();
    auto heard = rig.pull(4800);
    // The first played frame is the song's first: nothing was taken while paused.
    const auto first = std::find_if(heard.begin(), heard.end(), [](float s) { return s != 0.0f; });
    ASSERT_NE(first, heard.end());
    EXPECT_FLOAT_EQ(*first, 1e-6f);
    EXPECT_EQ((first - heard.begin()) % 480, 0) << "playing starts at a poll";
}

TEST(Sink, PauseAndResumeNeverSwapChannels) {
    Rig rig;
    auto state = std::make_shared<ScriptState>();
    rig.s().append(song(state, 2, 48000, 480000));
    rig.s().play();
    std::vector<float> all;
    // Pause and resume at odd moments, by single samples and by blocks.
    for (int round = 0; round < 20; ++round) {
        if (round % 2) rig.s().pause(); else rig.s().play();
        auto a = rig.pull(333 + round);
        auto b = rig.pull_blocks(3);
        all.insert(all.end(), a.begin(), a.end());
        all.insert(all.end(), b.begin(), b.end());
    }
    ASSERT_EQ(all.size() % 2, 0u);
    std::size_t frames_heard = 0;
    for (std::size_t i = 0; i < all.size(); i += 2) {
        if (all[i] == 0.0f && all[i + 1] == 0.0f) continue;
        ++frames_heard;
        EXPECT_GT(all[i], 0.0f) << "left at sample " << i;
        EXPECT_FLOAT_EQ(all[i + 1], -all[i]) << "right at sample " << i + 1;
    }
    EXPECT_GT(frames_heard, 1000u);
}

TEST(Sink, AppendCarriesTheVolumeAndSilencesTheOldSourceWithinOnePoll) {
    Rig rig;
    auto first = std::make_shared<ScriptState>();
    rig.s().append(song(first));
    rig.s().play();
    rig.s().set_volume(0.3f);
    rig.pull(960);
    auto second = std::make_shared<ScriptState>();
    second->available = 0;  // the new song is not decoded yet: dry
    rig.s().append(song(second));
    EXPECT_FLOAT_EQ(rig.s().volume(), 0.3f);
    EXPECT_TRUE(rig.s().is_paused());

    auto after = rig.pull(480 + 256 + 2);
    // The old source may give what is left of its poll period and what the
    // mixer read ahead (256 samples), then nothing.
    EXPECT_TRUE(std::all_of(after.begin() + 480 + 256, after.end(), [](float s) { return s == 0.0f; }));
    EXPECT_EQ(rig.out->playing(), 1u) << "only the new source is left";
    EXPECT_TRUE(first->released);
    EXPECT_FALSE(second->released);
}

TEST(Sink, DryFramesAreSilenceWithoutPlayedTime) {
    Rig rig;
    auto state = std::make_shared<ScriptState>();
    state->available = 240;
    rig.s().append(song(state));
    rig.s().play();
    auto v = rig.pull(48000);
    EXPECT_EQ(std::count_if(v.begin(), v.end(), [](float s) { return s != 0.0f; }), 480);
    EXPECT_EQ(rig.s().position().as_millis(), 5u) << "only the decoded 240 frames count";
    state->available = UINT64_MAX;
    v = rig.pull(960);
    // After what the mixer read ahead (dry silence), the song goes on where
    // it ran dry.
    const auto first = std::find_if(v.begin(), v.end(), [](float s) { return s != 0.0f; });
    ASSERT_NE(first, v.end());
    EXPECT_FLOAT_EQ(*first, 241e-6f);
}

TEST(Sink, StopEndsTheSourceAtTheNextPollAndKeepsItsControls) {
    Rig rig;
    auto state = std::make_shared<ScriptState>();
    rig.s().append(song(state));
    rig.s().play();
    rig.pull(4800);
    // The mixer reads up to 256 samples ahead: the poll at 4800 may have run.
    EXPECT_GE(rig.s().position().as_millis(), 45u);
    EXPECT_LE(rig.s().position().as_millis(), 50u);
    rig.s().stop();
    rig.pull(480 + 256 + 480);
    EXPECT_EQ(rig.out->playing(), 0u);
    EXPECT_TRUE(rig.s().has_source());
    EXPECT_FALSE(rig.s().is_paused());
    EXPECT_EQ(rig.s().position(), Duration{});
    EXPECT_FALSE(rig.s().is_active());
    EXPECT_TRUE(state->released);
}

TEST(Sink, ASongIsLetGoOfWhenReplacedStoppedOrTheSinkGoesEvenIfNothingPulls) {
    struct Case {
        const char* what;
        std::function<void(Rig&)> let_go;
    };
    const Case cases[] = {
        {"replaced", [](Rig& r) { r.s().append(song(std::make_shared<ScriptState>())); }},
        {"stopped", [](Rig& r) { r.s().stop(); }},
        {"sink destroyed", [](Rig& r) { r.sink.reset(); }},
    };
    for (const auto& c : cases) {
        Rig rig;
        auto state = std::make_shared<ScriptState>();
        rig.s().append(song(state));
        rig.s().play();
        rig.pull(960);
        EXPECT_FALSE(state->let_go) << c.what;
        // The stream stops pulling here: the audio side keeps the song,
        // the sink lets go of it all the same.
        c.let_go(rig);
        EXPECT_TRUE(state->let_go) << c.what;
        EXPECT_FALSE(state->released) << c.what;
    }
}

TEST(Sink, SeekWhilePausedIsCarriedOutAtThePoll) {
    Rig rig;
    auto state = std::make_shared<ScriptState>();
    rig.s().append(song(state, 2, 48000, 480000));
    auto seeker = rig.start_seek(Duration{2, 500'000'000});
    while (seeker.wait_for(0ms) != std::future_status::ready) rig.pull(480);
    EXPECT_TRUE(seeker.get().has_value());
    EXPECT_EQ(state->seeks, std::vector<Duration>{(Duration{2, 500'000'000})});
    EXPECT_EQ(rig.s().position().as_millis(), 2500u);
    rig.s().play();
    auto v = rig.pull(960 + 4800);
    // 60 ms pulled since play(); the mixer's read-ahead (256 samples) and
    // the poll grid move the last published value by up to two polls.
    EXPECT_GE(rig.s().position().as_millis(), 2540u);
    EXPECT_LE(rig.s().position().as_millis(), 2560u);
    const auto first = std::find_if(v.begin(), v.end(), [](float s) { return s != 0.0f; });
    ASSERT_NE(first, v.end());
    EXPECT_FLOAT_EQ(*first, 120001e-6f) << "the first frame after the seek is the target's";
}

TEST(Sink, RefusedSeekKeepsThePosition) {
    Rig rig;
    auto state = std::make_shared<ScriptState>();
    state->seek_answer = std::unexpected(cadro::SeekError::not_supported("FlacDecoder"));
    rig.s().append(song(state, 2, 48000, 4'800'000));
    rig.s().play();
    rig.pull(4800);
    // A target far beyond what is pulled meanwhile.
    auto seeker = rig.start_seek(Duration{30, 0});
    std::size_t pulled = 4800;
    while (seeker.wait_for(0ms) != std::future_status::ready) {
        rig.pull(480);
        pulled += 480;
    }
    const auto result = seeker.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(std::get<cadro::SeekError>(result.error()).display(), "Seeking is not supported by source: FlacDecoder");
    // The last poll published the played time, not the target: what was
    // pulled (and read ahead by the mixer, up to 256 samples) before it,
    // less at most one poll period of silence while the seek was with the song.
    const auto ms = rig.s().position().as_millis();
    EXPECT_GE(ms + 1, (pulled - 960) / 96);
    EXPECT_LE(ms, (pulled + 256) / 96);
    EXPECT_NE(ms, 30000u);
}

TEST(Sink, SeekWithoutAnAnswerTimesOutAndIsWithdrawn) {
    Rig rig;
    auto state = std::make_shared<ScriptState>();
    rig.s().append(song(state));
    // Nobody pulls: the audio thread never sees the order.
    auto seeker = std::async(std::launch::async, [&] { return seek_on_blocking_pool(rig.sink, Duration{1, 0}); });
    for (int i = 0; i < 5000 && seeker.wait_for(1ms) != std::future_status::ready; ++i) rig.clock.advance(1s);
    ASSERT_EQ(seeker.wait_for(0ms), std::future_status::ready);
    const auto result = seeker.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(std::get<SeekFailure>(result.error()), SeekFailure::TimedOut);
    EXPECT_FALSE(rig.s().controls()->seek.has_value());
    EXPECT_EQ(rig.s().position(), Duration{});
    rig.pull(960);
    EXPECT_TRUE(state->seeks.empty());
}

TEST(Sink, SeekAfterTheEndSucceedsAtOnce) {
    Rig rig;
    auto state = std::make_shared<ScriptState>();
    rig.s().append(song(state, 2, 48000, 480));
    rig.s().play();
    rig.pull(4800);
    ASSERT_FALSE(rig.s().is_active());
    EXPECT_TRUE(rig.s().try_seek(Duration{0, 1'000'000}).has_value());
    EXPECT_TRUE(state->seeks.empty());
}

TEST(Sink, SeekWithoutASourceSucceeds) {
    Rig rig;
    EXPECT_TRUE(rig.s().try_seek(Duration{5, 0}).has_value());
    EXPECT_EQ(rig.s().volume(), 1.0f);
    rig.s().set_volume(0.2f);
    EXPECT_EQ(rig.s().volume(), 1.0f) << "a volume without a source is not kept";
}

TEST(Sink, PullPathDoesNotAllocate) {
    Rig rig;
    auto state = std::make_shared<ScriptState>();
    rig.s().append(song(state, 2, 48000, 4800000));
    rig.pull_blocks(1);  // starts the pending source
    std::vector<float> buf(rig.out->block_size());
    cadro::testing::AllocationCounter counter;
    for (int i = 0; i < 2000; ++i) {
        if (i == 100) rig.s().play();
        if (i == 1000) rig.s().set_volume(0.5f);
        if (i == 1500) rig.s().pause();
        rig.out->mix_block(buf);
        (void)rig.out->next();
    }
    counter.stop();
    EXPECT_EQ(counter.count(), 0u);
}

// A song as the zone player's chain behaves on the audio side: it frees
// nothing there (release() only sets a flag; the owner destroys it) and a
// seek is carried out and answered elsewhere (here by the test thread).
class QuietSong final : public SongSource {
public:
    explicit QuietSong(std::uint64_t samples) : left_(samples) {}
    std::uint16_t channels() const noexcept override { return 2; }
    std::uint32_t sample_rate() const noexcept override { return 48000; }
    SongRead read(std::span<float> out) noexcept override {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, out.size()));
        std::fill_n(out.begin(), n, 0.125f);
        left_ -= n;
        return {n, left_ == 0};
    }
    void begin_seek(SeekOrder order) noexcept override {
        order_ = std::move(order);
        seek_taken.store(true);
    }
    std::optional<bool> poll_seek() noexcept override {
        if (!seek_done.load()) return std::nullopt;
        seek_done.store(false);
        return true;
    }
    void release() noexcept override { released.store(true); }

    // The test thread, standing in for the decode worker.
    void answer_seek() {
        seek_taken.store(false);
        order_.feedback->answer({});
        order_ = {};
        seek_done.store(true);
    }

    std::atomic<bool> seek_taken{false};
    std::atomic<bool> seek_done{false};
    std::atomic<bool> released{false};

private:
    std::uint64_t left_;
    SeekOrder order_;
};

// Songs start, end, are replaced, change volume, pause and seek while the
// audio thread pulls: not one allocation or free on it. Each song is let go
// as soon as it is over; the control side destroys what is left.
TEST(Sink, StartEndReplaceAndSeekNeitherAllocateNorFreeOnTheAudioThread) {
    Rig rig;
    std::vector<std::unique_ptr<QuietSong>> songs;  // owned here, as the chain owns its feed
    auto append = [&](std::uint64_t samples) {
        songs.push_back(std::make_unique<QuietSong>(samples));
        std::lock_guard lock(rig.sink->mutex);
        rig.s().append(SongSourcePtr(songs.back().get()));
        rig.s().play();
    };
    std::vector<float> buf(rig.out->block_size());
    cadro::testing::AllocationCounter counter;
    counter.stop();
    auto pull = [&](int blocks) {
        counter.resume();
        for (int i = 0; i < blocks; ++i) rig.out->mix_block(buf);
        counter.stop();
    };
    for (int round = 0; round < 6; ++round) {
        append(2 * 48000);  // replaces the song before, if any
        pull(4);
        {
            std::lock_guard lock(rig.sink->mutex);
            rig.s().set_volume(0.25f * static_cast<float>(round % 4));
            rig.s().pause();
        }
        pull(2);
        {
            std::lock_guard lock(rig.sink->mutex);
            rig.s().play();
        }
        // A seek: posted by the seeker, taken at a poll, answered by the
        // "worker", completed at a later poll.
        auto seek = rig.start_seek(Duration{1, 0});
        for (int i = 0; !songs.back()->seek_taken.load(); ++i) {
            ASSERT_LT(i, 10) << "the seek was never taken (round " << round << ")";
            pull(1);
        }
        songs.back()->answer_seek();
        ASSERT_TRUE(seek.get().has_value());
        pull(2);
        const Duration at = rig.s().position();
        EXPECT_GE(at, (Duration{1, 0}));
        EXPECT_LT(at, (Duration{1, 20'000'000}));
        if (round % 2 == 1) {
            append(960);  // a short one that ends within the next pull
            pull(8);
            EXPECT_TRUE(songs.back()->released.load()) << "let go as soon as it ended";
            std::lock_guard lock(rig.sink->mutex);
            EXPECT_FALSE(rig.s().is_active());
        }
    }
    EXPECT_EQ(counter.count(), 0u) << counter.allocations() << " allocations, " << counter.frees() << " frees";
    // Replaced songs were let go too, once the audio thread saw the stop.
    for (std::size_t i = 0; i + 1 < songs.size(); ++i) EXPECT_TRUE(songs[i]->released.load()) << i;
    rig.handle->collect();
    EXPECT_EQ(rig.handle->uncollected(), 0u);
}

// The same over a real PulseAudio stream: the render path runs on the
// stream's own thread, fed by the server's write requests. Every data
// callback there is counted while songs start, pause, seek, are replaced
// and end.
TEST(Sink, ThePulseAudioRenderPathNeitherAllocatesNorFrees) {
    std::string why;
    auto server = audio_endpoints::testing::PulseServer::start({{.name = "quiet", .description = "Quiet"}}, "", why);
    if (!server && !audio_endpoints::testing::PulseServer::installed()) GTEST_SKIP() << why;
    ASSERT_TRUE(server) << why;
    auto host = vask::make_wasapi_host(audio_endpoints::make_pulse_endpoints({.server = server->address()}));
    auto device = host->default_output_device();
    ASSERT_TRUE(device);

    auto [handle, out] = cadro::mixer_create(2, 48000);
    struct Counts {
        std::atomic<std::size_t> counted{0};
        std::atomic<std::uint64_t> calls{0};
    };
    auto counts = std::make_shared<Counts>();
    vask::DataCallback data = [inner = cadro::mixer_data_callback(vask::SampleFormat::F32, std::move(out)),
                               counts](vask::OutputData& d, const vask::OutputTimestamp& ts) mutable noexcept {
        using Counter = cadro::testing::AllocationCounter;
        Counter::reset_this_thread();
        Counter::count_this_thread(true);
        inner(d, ts);
        Counter::count_this_thread(false);
        counts->counted += Counter::this_thread_count();
        counts->calls.fetch_add(1);
        counts->calls.notify_all();
    };
    auto stream = device->build_output_stream({2, 48000, vask::BufferSize{vask::BufferSize::Fixed{960}}},
                                              vask::SampleFormat::F32, std::move(data), nullptr);
    ASSERT_TRUE(stream) << stream.error().debug();
    ASSERT_TRUE((*stream)->play());
    auto sink = std::make_shared<LockedSink>(handle);
    // Waits until the server has asked for data `n` more times.
    auto callbacks = [&](std::uint64_t n) {
        const std::uint64_t until = counts->calls.load() + n;
        for (std::uint64_t c = counts->calls.load(); c < until; c = counts->calls.load()) counts->calls.wait(c);
    };
    std::vector<std::unique_ptr<QuietSong>> songs;
    for (int round = 0; round < 4; ++round) {
        songs.push_back(std::make_unique<QuietSong>(48000 * 2 * 5));
        {
            std::lock_guard lock(sink->mutex);
            sink->sink.append(SongSourcePtr(songs.back().get()));  // replaces the one before
            sink->sink.play();
        }
        callbacks(3);
        {
            std::lock_guard lock(sink->mutex);
            sink->sink.set_volume(0.5f);
            sink->sink.pause();
        }
        callbacks(2);
        {
            std::lock_guard lock(sink->mutex);
            sink->sink.play();
        }
        auto seek = std::async(std::launch::async, [&] { return seek_on_blocking_pool(sink, Duration{2, 0}); });
        while (!songs.back()->seek_taken.load()) callbacks(1);
        songs.back()->answer_seek();
        ASSERT_TRUE(seek.get().has_value());
        callbacks(2);
    }
    // A short song that ends on its own.
    songs.push_back(std::make_unique<QuietSong>(960));
    {
        std::lock_guard lock(sink->mutex);
        sink->sink.append(SongSourcePtr(songs.back().get()));
        sink->sink.play();
    }
    while (!songs.back()->released.load()) callbacks(1);
    callbacks(2);
    stream->reset();
    EXPECT_GT(counts->calls.load(), 20u);
    EXPECT_EQ(counts->counted.load(), 0u);
    for (const auto& song : songs) EXPECT_TRUE(song->released.load());
}

}  // namespace
}  // namespace qv::single_source_sink
