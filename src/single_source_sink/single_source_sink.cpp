/*
 * Plays one song at a time through a mixer and lets other threads control it while the audio
 * thread reads it. Each append gives the mixer a new SinkSource and keeps the SinkControls it
 * shares with it: flags, volume, published position and a slot for one seek order. The source
 * looks at these only in poll(), about every 5 ms of audio, so a control call takes effect at the
 * next poll. A seek travels through the slot to the song, and its outcome returns through a
 * SeekFeedback on which the caller waits. When the song ends or is stopped, the source releases it
 * and lowers the count behind is_active().
 */
#include "src/single_source_sink/single_source_sink.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv::single_source_sink {

// ------------------------------------------------------------ SeekFeedback

bool SeekFeedback::answer(std::expected<void, cadro::SeekError> result) {
    {
        std::lock_guard lock(mutex_);
        // The first outcome stands. False tells the one who performed the seek that nobody will
        // use the result, so the song must not stay at the new place.
        if (result_ || dropped_ || withdrawn_) return false;
        result_.emplace(std::move(result));
    }
    cv_.notify_all();
    return true;
}

std::optional<std::expected<void, cadro::SeekError>> SeekFeedback::withdraw() {
    std::lock_guard lock(mutex_);
    // An answer can arrive between the end of the wait and this call. It is then returned instead
    // of withdrawn, so both sides agree that the seek took place.
    if (result_) return result_;
    withdrawn_ = true;
    return std::nullopt;
}

// Ends the wait without a result, for an order replaced by a newer one. An answer that is already
// there is kept.
void SeekFeedback::drop() {
    {
        std::lock_guard lock(mutex_);
        if (result_ || dropped_) return;
        dropped_ = true;
    }
    cv_.notify_all();
}

std::optional<std::expected<void, cadro::SeekError>> SeekFeedback::wait(runtime::Clock& clock,
                                                                        runtime::Clock::time_point deadline) {
    // A clock moved by hand does not wake waits by itself.
    const auto token = clock.subscribe([this] {
        // The lock is needed although nothing is changed: without it the wake could fall between
        // the waiter's look at the clock and its sleep, and be lost.
        std::lock_guard lock(mutex_);
        cv_.notify_all();
    });
    std::optional<std::expected<void, cadro::SeekError>> out;
    {
        std::unique_lock lock(mutex_);
        while (!result_ && !dropped_ && clock.now() < deadline) clock.wait_until(lock, cv_, deadline);
        // Still empty if the order was dropped or the deadline passed; the caller tells the two
        // apart with dropped().
        out = result_;
    }
    clock.unsubscribe(token);
    return out;
}

// ------------------------------------------------------------ SinkControls

Duration SinkControls::position() const noexcept {
    // Seconds and nanoseconds are packed into one atomic number, so a reader cannot see the
    // seconds of one position with the nanoseconds of another.
    const std::uint64_t ns = position_ns.load(std::memory_order_acquire);
    return {ns / 1'000'000'000ULL, static_cast<std::uint32_t>(ns % 1'000'000'000ULL)};
}

void SinkControls::publish(Duration p) noexcept {
    // One second below the largest that fits, 18446744073, which leaves room for the nanoseconds
    // to be added. Anything longer is stored as the largest value instead of wrapping round to a
    // small one.
    constexpr std::uint64_t kMaxSecs = std::numeric_limits<std::uint64_t>::max() / 1'000'000'000ULL - 1;
    const std::uint64_t ns = p.secs > kMaxSecs ? std::numeric_limits<std::uint64_t>::max()
                                               : p.secs * 1'000'000'000ULL + p.nanos;
    position_ns.store(ns, std::memory_order_release);
}

// ------------------------------------------------------------------ periods

std::uint32_t poll_period(std::uint32_t rate, std::uint16_t channels) noexcept {
    // 5 ms of audio, counted in samples over all channels: 44100 Hz gives 220500 / 1000 = 220 per
    // channel, so 440 for stereo. Dividing before multiplying by the channels keeps the period a
    // whole number of frames. The minimum of 1 matters because the countdown is lowered after it
    // is set, and from 0 it would wrap.
    const std::uint32_t per_channel = static_cast<std::uint32_t>(rate * 5u) / 1000u;
    const std::uint32_t samples = per_channel * static_cast<std::uint32_t>(channels);
    return std::max<std::uint32_t>(1, samples);
}

// --------------------------------------------------------------- SinkSource

namespace {
float finite_gain(float volume) noexcept { return std::isfinite(volume) ? volume : 0.0f; }
}  // namespace

// The period is worked out from the channels and the rate, so those members must be initialised
// before it. The frame buffer holds one sample per channel.
SinkSource::SinkSource(SongSourcePtr input, std::shared_ptr<SinkControls> controls,
                       std::shared_ptr<std::atomic<std::size_t>> active_sources, float gain)
    : input_(std::move(input)),
      controls_(std::move(controls)),
      active_sources_(std::move(active_sources)),
      channels_(input_->channels()),
      rate_(input_->sample_rate()),
      poll_period_(poll_period(rate_, channels_)),
      gain_(finite_gain(gain)),
      frame_(std::make_unique<float[]>(channels_)) {}

SinkSource::~SinkSource() = default;  // input_ is released: its owner destroys it

void SinkSource::release_input() noexcept {
    input_.reset();  // SongSource::release(): a flag and a wake, nothing freed
    seeking_ = false;
}

void SinkSource::signal_end() noexcept {
    // Both next() and read() can get here more than once. A second subtraction would wrap the
    // unsigned count and make the finished song look active.
    if (end_signalled_) return;
    end_signalled_ = true;
    release_input();
    active_sources_->fetch_sub(1, std::memory_order_seq_cst);
}

// audio thread. The seek lock is only tried: the other side holds it for a
// single store, and a busy lock just leaves the order to the next poll.
void SinkSource::poll() noexcept {
    // The order of the steps matters: a finished seek is settled before the position is worked
    // out, so the new base is used at once, and a new order is taken last, after the old position
    // has been published.
    SinkControls& c = *controls_;
    const bool stopped = c.stopped.load(std::memory_order_seq_cst);
    if (stopped) ended_ = true;
    if (!input_) return;  // over: nothing more to read or publish

    // A seek handed to the song earlier: has it finished?
    if (seeking_) {
        if (const std::optional<bool> done = input_->poll_seek()) {
            seeking_ = false;
            if (*done) {
                // From here the position is the target plus what is read after it. A seek that
                // failed leaves both values alone, and counting goes on from the old place.
                samples_counted_ = 0;
                offset_seconds_ = seek_target_secs_;
            }
        }
    }

    if (stopped) {
        c.publish({});
    } else if (!seeking_) {
        // While a seek runs the seeker owns the published position.
        const double secs = static_cast<double>(samples_counted_) / static_cast<double>(rate_) /
                                static_cast<double>(channels_) +
                            offset_seconds_;
        const double whole = std::floor(secs);
        // For example, 144000 stereo samples at 48000 Hz are 1.5 s; after a seek to 60 s this
        // publishes 61 s and 500'000'000 ns. The upper limit keeps the nanoseconds below a full
        // second.
        c.publish({static_cast<std::uint64_t>(whole),
                   std::min<std::uint32_t>(999'999'999, static_cast<std::uint32_t>((secs - whole) * 1e9))});
    }

    // A volume that is not a number would poison the device's whole mix:
    // it plays as silence.
    gain_ = finite_gain(c.volume.load(std::memory_order_relaxed));
    paused_ = c.paused.load(std::memory_order_seq_cst);

    if (!seeking_) {
        if (std::unique_lock lock(c.seek_mutex, std::try_to_lock); lock.owns_lock() && c.seek) {
            // Kept in seconds here because the order is moved into the song below, while the
            // target is needed again when the seek has finished.
            seek_target_secs_ = c.seek->target.as_secs_f64();
            seeking_ = true;
            SeekOrder order = std::move(*c.seek);
            // Moving out of an optional does not empty it; without the reset the next free poll
            // would take the same order again.
            c.seek.reset();
            input_->begin_seek(std::move(order));
        }
    }
}

// audio thread
bool SinkSource::fill_frame() noexcept {
    frame_pos_ = 0;
    if (ended_) return false;
    // The song is not read, so the sample count, and with it the position, stands still while
    // silence plays.
    if (paused_ || seeking_) {
        std::fill_n(frame_.get(), channels_, 0.0f);
        frame_avail_ = channels_;
        return true;
    }
    const SongRead r = input_->read(std::span(frame_.get(), channels_));
    // Only samples the song delivered are counted, so silence played while it has no data does not
    // move the position on.
    samples_counted_ += r.samples;
    if (r.ended) {
        ended_ = true;
        if (r.samples == 0) return false;
        frame_avail_ = static_cast<std::uint16_t>(r.samples);  // the song's last, partial frame
        return true;
    }
    if (r.samples < channels_) {
        std::fill_n(frame_.get(), channels_, 0.0f);  // dry: a frame of silence
    }
    frame_avail_ = channels_;
    return true;
}

// audio thread
std::optional<float> SinkSource::next() noexcept {
    // The poll comes before the frame is chosen, so a pause, stop or seek is known before more of
    // the song is read.
    if (until_poll_ == 0) {
        poll();
        until_poll_ = poll_period_;
    }
    if (frame_pos_ >= frame_avail_) {
        if (ended_ && end_signalled_) return std::nullopt;
        if (!fill_frame()) {
            signal_end();
            return std::nullopt;
        }
    }
    --until_poll_;
    // The gain is applied on the way out, so a frame already buffered follows a volume change at
    // the next poll.
    return frame_[frame_pos_++] * gain_;
}

// audio thread
std::size_t SinkSource::read(std::span<float> out) noexcept {
    std::size_t n = 0;
    // Finish a frame that next() began.
    while (n < out.size() && frame_pos_ < frame_avail_) {
        const auto s = next();
        if (!s) return n;
        out[n++] = *s;
    }
    while (n < out.size()) {
        if (until_poll_ == 0) {
            poll();
            until_poll_ = poll_period_;
        }
        if (ended_) {
            signal_end();
            return n;
        }
        // The run stops at the next poll, so a large buffer does not delay the controls, and is
        // cut to whole frames. With stereo, 7 places left and 440 samples to the poll, it is 6.
        // The seventh place is filled through next(), which buffers a frame whose other sample
        // opens the following read.
        std::size_t run = std::min<std::size_t>(out.size() - n, until_poll_);
        run -= run % channels_;
        if (run == 0) {
            // Less than a frame before the next poll or at the buffer's end.
            while (n < out.size()) {
                const auto s = next();
                if (!s) return n;
                out[n++] = *s;
            }
            return n;
        }
        const std::span<float> dst = out.subspan(n, run);
        if (paused_ || seeking_) {
            std::fill(dst.begin(), dst.end(), 0.0f);
        } else {
            const SongRead r = input_->read(dst);
            samples_counted_ += r.samples;
            const float g = gain_;
            for (std::size_t i = 0; i < r.samples; ++i) dst[i] *= g;
            if (r.ended && r.samples < run) {
                ended_ = true;
                // Only real samples are reported. The short count tells the mixer that the source
                // is over, so the rest of the run is not filled with silence.
                n += r.samples;
                until_poll_ -= static_cast<std::uint32_t>(r.samples);
                signal_end();
                return n;
            }
            // The song ended exactly at the end of the run. These samples are still delivered, and
            // the end is signalled in the next round or the next call.
            if (r.ended) ended_ = true;
            std::fill(dst.begin() + static_cast<std::ptrdiff_t>(r.samples), dst.end(), 0.0f);  // dry
        }
        n += run;
        until_poll_ -= static_cast<std::uint32_t>(run);
    }
    return n;
}

// --------------------------------------------------------- SingleSourceSink

SingleSourceSink::SingleSourceSink(cadro::MixerHandle mixer, SinkOptions options)
    : mixer_(std::move(mixer)), options_(options) {}

SingleSourceSink::~SingleSourceSink() {
    // The source belongs to the mixer and can outlive this object. It has its own share of the
    // controls, sees the flag at its next poll and ends there.
    if (controls_) controls_->stopped.store(true, std::memory_order_seq_cst);
    hold_.reset();
}

void SingleSourceSink::append(SongSourcePtr song) {
    float carried = 1.0f;
    if (controls_) {
        // Of the old song's settings only the volume is passed on; the new source gets controls of
        // its own, so a stop meant for the old song cannot reach it.
        carried = controls_->volume.load();
        controls_->stopped.store(true, std::memory_order_seq_cst);
        controls_.reset();
        active_sources_.reset();
    }
    hold_.reset();
    // Must come before the song is moved into the source below.
    std::unique_ptr<SongHold> hold = song ? song->take_hold() : nullptr;
    auto controls = std::make_shared<SinkControls>(carried);
    // Starts at 1, so is_active() is true as soon as append returns, even before the audio thread
    // has read anything.
    auto active = std::make_shared<std::atomic<std::size_t>>(1);
    mixer_.add(std::make_unique<SinkSource>(std::move(song), controls, active, carried));
    controls_ = std::move(controls);
    active_sources_ = std::move(active);
    hold_ = std::move(hold);
}

float SingleSourceSink::volume() const {
    if (!controls_) return 1.0f;
    return controls_->volume.load();
}

void SingleSourceSink::set_volume(float volume) {
    // Before the first append there is nothing to hold the value, so it is ignored and volume()
    // goes on answering 1.
    if (!controls_) return;
    controls_->volume.store(volume);
}

void SingleSourceSink::play() {
    if (controls_) controls_->paused.store(false, std::memory_order_seq_cst);
}

void SingleSourceSink::pause() {
    if (controls_) controls_->paused.store(true, std::memory_order_seq_cst);
}

bool SingleSourceSink::is_paused() const {
    return controls_ && controls_->paused.load(std::memory_order_seq_cst);
}

void SingleSourceSink::stop() {
    // The controls are kept, so the volume is still there for the next append. is_active() stays
    // true until the audio thread has polled and seen the flag.
    if (controls_) controls_->stopped.store(true, std::memory_order_seq_cst);
    hold_.reset();
}

Duration SingleSourceSink::position() const {
    if (!controls_) return {};
    mixer_.collect();  // asked for regularly: a good moment to destroy finished sources
    return controls_->position();
}

bool SingleSourceSink::is_active() const {
    return active_sources_ && active_sources_->load(std::memory_order_seq_cst) != 0;
}

SinkSeekResult SingleSourceSink::try_seek(Duration target) {
    if (!controls_) return {};
    auto feedback = std::make_shared<SeekFeedback>();
    {
        std::lock_guard lock(controls_->seek_mutex);
        // The slot holds one order. One that was not taken yet is dropped before it is replaced,
        // so its caller wakes now instead of at its deadline.
        if (controls_->seek) controls_->seek->feedback->drop();
        controls_->seek = SeekOrder{target, feedback};
    }
    // A source that has ended no longer takes orders, so waiting would only run into the deadline.
    // The seek counts as done.
    if (active_sources_->load(std::memory_order_seq_cst) == 0) return {};

    runtime::Clock& clock = options_.clock ? *options_.clock : runtime::SystemClock::instance();
    const auto deadline = runtime::saturating_add(clock.now(), runtime::saturating_duration(options_.seek_timeout));
    auto answer = feedback->wait(clock, deadline);
    if (!answer) {
        // No answer: the order is withdrawn. Not taken by the audio thread
        // yet, it goes from the controls; taken, whoever performs it finds
        // it withdrawn and leaves the song where it is (or puts it back).
        {
            std::lock_guard lock(controls_->seek_mutex);
            controls_->seek.reset();
        }
        answer = feedback->withdraw();
        if (!answer) return std::unexpected(feedback->dropped() ? SeekFailure::Dropped : SeekFailure::TimedOut);
    }
    if (!*answer) return std::unexpected(std::move(answer->error()));
    // Shows the target at once: the source may not have polled since the seek finished, and
    // position() would otherwise still give the old place.
    controls_->publish(target);
    return {};
}

SinkSeekResult seek_on_blocking_pool(const std::shared_ptr<LockedSink>& sink, Duration target) {
    // The lock is held for the whole wait, up to the seek timeout, so whoever else locks this sink
    // waits as long. Call it only where blocking is allowed.
    std::lock_guard lock(sink->mutex);
    return sink->sink.try_seek(target);
}

}  // namespace qv::single_source_sink
