#pragma once
// The single-source sink: plays at most one song at a time on an output
// stream's mixer and lets the zone player steer it from other threads
// (pause and resume, volume, stop, the published position, seeking).
//
//   auto sink = std::make_shared<LockedSink>(mixer);   // no source yet
//   { std::lock_guard l(sink->mutex); sink->sink.append(std::move(song)); }
//   { std::lock_guard l(sink->mutex); sink->sink.play(); }
//
// Every append wraps the song in a SinkSource (the cadro::Source the mixer
// pulls) sharing a fresh SinkControls with the sink. A SinkSource lets go of
// its song the moment it ends; the mixer hands the SinkSource itself to the
// control side to be destroyed. The audio thread reads
// the controls every 5 ms of audio (a poll), in whole frames: pause, volume,
// stop and pending seek orders take effect there.
//
// What a sink plays is a SongSource: the audio-side end of a song chain. It
// is fed ahead of time by a worker, so the audio thread never waits for a
// decoder: when the song source has nothing yet it is "dry", and the sink
// plays silence for that frame without counting it as played time. A seek is
// handed to the song source at a poll; the worker repositions the decoder
// and answers the seeker, and the song source reports at a later poll that
// the new position is in place.
//
// Threads: the owner's operations run under LockedSink::mutex on the zone
// player's side; SinkSource and SongSource calls run on the audio thread,
// which never takes that mutex, never allocates and never blocks.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "audio/mixing/mixing.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::single_source_sink {

using cadro::Duration;

// The answer to one seek order: written once by whoever performs the seek
// (never the audio thread), read by the waiting seeker.
class SeekFeedback {
public:
    // Any thread but the audio thread. The first answer counts; false when
    // it came too late (the seeker withdrew the order, or it was dropped):
    // the one who performed the seek must then undo it.
    bool answer(std::expected<void, cadro::SeekError> result);
    // The order was dropped without being performed.
    void drop();
    // The seeker gives up on the order: any later answer is refused. Answers
    // the answer that arrived first, if one did.
    std::optional<std::expected<void, cadro::SeekError>> withdraw();
    // True once the seeker gave up: the order must not be carried out.
    bool withdrawn() const {
        std::lock_guard lock(mutex_);
        return withdrawn_;
    }

    // Waits until an answer, a drop, or `deadline` on `clock` (a ManualClock
    // wakes the wait when it is advanced). nullopt: no answer.
    std::optional<std::expected<void, cadro::SeekError>> wait(runtime::Clock& clock,
                                                              runtime::Clock::time_point deadline);
    bool dropped() const {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<std::expected<void, cadro::SeekError>> result_;
    bool dropped_ = false;
    bool withdrawn_ = false;
};

// A seek waiting for the audio thread: the target and where its answer goes.
struct SeekOrder {
    Duration target;
    std::shared_ptr<SeekFeedback> feedback;
};

// The controls of one appended source, shared by the sink and the source.
// What the audio thread reads at every poll is atomic; only a seek order is
// handed over under a lock the audio thread merely tries.
struct SinkControls {
    explicit SinkControls(float initial_volume) : volume(initial_volume) {}

    std::atomic<float> volume;
    std::mutex seek_mutex;
    std::optional<SeekOrder> seek;  // at most one order pending
    // The published position in nanoseconds (saturating), as last stored by
    // the audio thread or, after a seek, by the seeker.
    std::atomic<std::uint64_t> position_ns{0};
    std::atomic<bool> paused{true};
    std::atomic<bool> stopped{false};  // never cleared once set

    Duration position() const noexcept;
    void publish(Duration position) noexcept;
};

// What SongSource::read hands back.
struct SongRead {
    std::size_t samples = 0;  // written to the front of the buffer
    bool ended = false;       // the song is over: nothing will ever follow
};

// The control side's hold on the work behind one song (its decoding ahead).
// The sink keeps it while the song is its current one and destroys it, on a
// control thread, once the song is replaced or stopped or the sink goes,
// whether or not the audio thread ever pulls the song again: a stream that
// stopped pulling keeps the audio side alive, never the work behind it.
class SongHold {
public:
    virtual ~SongHold() = default;
};

// The audio-side end of one song chain. All calls but the constructor, the
// destructor and take_hold() run on the audio thread (or, before the sink's
// first pull, on the appending thread) and must not allocate, lock or block.
class SongSource {
public:
    virtual ~SongSource() = default;

    // The appending thread, once, before the song goes to the mixer; null
    // when nothing works behind the song.
    virtual std::unique_ptr<SongHold> take_hold() { return nullptr; }

    // Fixed for the song's life; both at least 1.
    virtual std::uint16_t channels() const noexcept = 0;
    virtual std::uint32_t sample_rate() const noexcept = 0;

    // Up to out.size() samples (a whole number of frames is asked for). A
    // short read without `ended` means the source is dry for now: what it
    // gave is whole frames, and the caller plays silence for the rest.
    virtual SongRead read(std::span<float> out) noexcept = 0;

    // Hands a seek to the worker that repositions the decoder; the order's
    // feedback gets the answer from there. Called at most once until
    // poll_seek() has reported the outcome.
    virtual void begin_seek(SeekOrder order) noexcept = 0;
    // nullopt while the seek runs; true once the song continues from the
    // target (samples of the old position are gone and the song's own
    // position tracking restarts there); false when the seek was refused or
    // withdrawn by the seeker and the song goes on where it was.
    virtual std::optional<bool> poll_seek() noexcept = 0;

    // The sink will never call this source again. The last call; the
    // source's owner may destroy it from then on, on its own thread.
    virtual void release() noexcept = 0;
};

struct SongSourceRelease {
    void operator()(SongSource* source) const noexcept {
        if (source != nullptr) source->release();
    }
};
// Ownership of a song source by the sink: dropping it calls release().
using SongSourcePtr = std::unique_ptr<SongSource, SongSourceRelease>;

struct SinkOptions {
    // The clock of the seek time limit; nullptr: the steady clock.
    runtime::Clock* clock = nullptr;
    std::chrono::milliseconds seek_timeout{10000};
};

// Samples per poll: max(1, floor(rate * 5 / 1000) * channels), in unsigned
// 32-bit arithmetic.
std::uint32_t poll_period(std::uint32_t rate, std::uint16_t channels) noexcept;

// How a seek of the sink ended without an answer from the song.
enum class SeekFailure {
    TimedOut,  // no answer within the time limit (the order was withdrawn)
    Dropped,   // the song ended or was replaced before it performed the seek
};

using SinkSeekResult = std::expected<void, std::variant<cadro::SeekError, SeekFailure>>;

class SingleSourceSink {
public:
    explicit SingleSourceSink(cadro::MixerHandle mixer, SinkOptions options = {});
    // Stops the current source, so that it falls silent and leaves the mixer
    // at its next poll.
    ~SingleSourceSink();
    SingleSourceSink(const SingleSourceSink&) = delete;
    SingleSourceSink& operator=(const SingleSourceSink&) = delete;

    // Replaces the current source by `song`, which starts paused with the
    // volume of the source it replaces (1.0 for the first). The replaced
    // source is stopped: it ends at its next poll without a song end.
    void append(SongSourcePtr song);

    float volume() const;               // 1.0 without a source
    void set_volume(float volume);      // dropped without a source
    void play();
    void pause();
    bool is_paused() const;             // false without a source
    void stop();                        // the controls stay
    bool has_source() const { return controls_ != nullptr; }
    Duration position() const;          // zero without a source
    // True while the current source has not ended.
    bool is_active() const;

    // Seeks the current source and waits (at most the time limit) for the
    // answer. Success without a source, or at once when the source has
    // ended (the order stays posted and is never carried out). On success
    // the published position is the target. Blocks: call it on a blocking
    // pool thread with the sink's lock held.
    SinkSeekResult try_seek(Duration target);

    const cadro::MixerHandle& mixer() const noexcept { return mixer_; }
    // The controls of the current source; null without one. For tests.
    const std::shared_ptr<SinkControls>& controls() const noexcept { return controls_; }

private:
    cadro::MixerHandle mixer_;
    SinkOptions options_;
    std::shared_ptr<SinkControls> controls_;
    std::shared_ptr<std::atomic<std::size_t>> active_sources_;
    std::unique_ptr<SongHold> hold_;  // the current song's, until it is stopped
};

// The sink as the zone player holds it: shared, behind its own mutex.
struct LockedSink {
    template <class... Args>
    explicit LockedSink(Args&&... args) : sink(std::forward<Args>(args)...) {}
    std::mutex mutex;
    SingleSourceSink sink;
};

// The seek job the zone player runs on a blocking pool: takes the sink's
// lock, seeks, releases the lock.
SinkSeekResult seek_on_blocking_pool(const std::shared_ptr<LockedSink>& sink, Duration target);

// The source the mixer pulls for one appended song. Exposed for tests; the
// sink builds it. Audio thread once added to the mixer.
class SinkSource final : public cadro::Source {
public:
    SinkSource(SongSourcePtr input, std::shared_ptr<SinkControls> controls,
               std::shared_ptr<std::atomic<std::size_t>> active_sources, float gain);
    ~SinkSource() override;

    std::optional<float> next() noexcept override;
    std::size_t read(std::span<float> out) noexcept override;
    std::optional<std::uint64_t> current_span_len() const noexcept override { return std::nullopt; }
    std::uint16_t channels() const noexcept override { return channels_; }
    std::uint32_t sample_rate() const noexcept override { return rate_; }
    std::optional<Duration> total_duration() const noexcept override { return std::nullopt; }
    // The sink seeks through its controls, never through here.
    std::expected<void, cadro::SeekError> try_seek(Duration) override {
        return std::unexpected(cadro::SeekError::not_supported("SinkSource"));
    }

    std::uint32_t period() const noexcept { return poll_period_; }

private:
    void poll() noexcept;
    void signal_end() noexcept;
    // Lets the song source go as soon as the song is over, so that its
    // owner can end its decoding without waiting for this source's
    // destruction on the control side.
    void release_input() noexcept;
    // Fills frame_ with the next frame; false once the source has ended.
    bool fill_frame() noexcept;

    SongSourcePtr input_;
    std::shared_ptr<SinkControls> controls_;
    std::shared_ptr<std::atomic<std::size_t>> active_sources_;
    const std::uint16_t channels_;
    const std::uint32_t rate_;
    const std::uint32_t poll_period_;
    std::uint32_t until_poll_ = 0;  // samples before the next poll; 0: poll first
    float gain_;
    bool paused_ = false;  // as seen at the last poll
    bool ended_ = false;
    bool end_signalled_ = false;
    bool seeking_ = false;  // a seek order is with the song source
    double seek_target_secs_ = 0.0;
    std::uint64_t samples_counted_ = 0;
    double offset_seconds_ = 0.0;
    std::unique_ptr<float[]> frame_;  // one frame, for next()
    std::uint16_t frame_pos_ = 0;     // next sample of frame_ to give
    std::uint16_t frame_avail_ = 0;   // samples held in frame_
};

}  // namespace qv::single_source_sink
