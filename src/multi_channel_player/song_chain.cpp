#include "src/multi_channel_player/song_chain.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <thread>

#include "platform/crash_reporting/crash_reporting.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::multi_channel_player::detail {

using single_source_sink::SeekOrder;
using single_source_sink::SongRead;
using single_source_sink::SongSource;

namespace {

// Wake-up words of the workers. A worker sleeps on its word; the audio side
// bumps it (a futex wake, never a lock). The words live for the whole
// process, so the audio side may bump one after its feed is gone; songs that
// share a word only wake each other for nothing.
constexpr std::size_t kWakeSlots = 256;
std::array<std::atomic<std::uint32_t>, kWakeSlots> g_wake{};
std::atomic<std::uint32_t> g_next_slot{0};
std::atomic<std::size_t> g_live{0};

void wake(std::uint32_t slot) noexcept {
    g_wake[slot].fetch_add(1, std::memory_order_release);
    g_wake[slot].notify_all();
}

// A report counted on the audio side, sent by the worker.
struct Report {
    PlayerEventType type = PlayerEventType::TimeUpdate;
    std::uint64_t position_ms = 0;
    std::uint64_t measured_at = 0;
};
constexpr std::uint32_t kReportSlots = 64;

enum SeekState : int { kSeekIdle = 0, kSeekRequested = 1, kSeekApplied = 2, kSeekRefused = 3 };

std::uint64_t position_ms(std::uint64_t samples, std::uint32_t rate, std::uint32_t channels, double offset) noexcept {
    const double secs = static_cast<double>(samples) / static_cast<double>(rate) / static_cast<double>(channels) +
                        offset;
    const double whole = std::floor(secs);
    const auto nanos = runtime::saturating_cast<std::uint32_t>((secs - whole) * 1e9);
    return runtime::saturating_cast<std::uint64_t>(whole) * 1000 + std::min<std::uint32_t>(nanos, 999'999'999) / 1'000'000;
}

class Feed;

// The audio side of the chain: ring -> [channel map] -> reports -> end.
class ChainSource final : public SongSource {
public:
    ChainSource(Feed& feed, std::uint16_t in_channels, std::uint32_t rate, std::size_t out_channels);

    std::uint16_t channels() const noexcept override { return out_channels_; }
    std::uint32_t sample_rate() const noexcept override { return rate_; }
    SongRead read(std::span<float> out) noexcept override;
    void begin_seek(SeekOrder order) noexcept override;
    std::optional<bool> poll_seek() noexcept override;
    void release() noexcept override;

    void start_reports() noexcept { until_report_ = report_period_; }
    std::unique_ptr<single_source_sink::SongHold> take_hold() override;
    void set_ring_capacity(std::uint64_t capacity) noexcept;

private:
    void copy_from_ring(float* dst, std::uint64_t n) noexcept;
    void count(std::uint64_t n) noexcept;
    void report(PlayerEventType type, std::uint64_t position) noexcept;
    void refresh_volumes() noexcept;
    void after_read(std::uint64_t written) noexcept;

    // Whether the ring may be read now (see ChainSettings::resume_after_dry).
    bool refilled(std::uint64_t avail, bool finished) noexcept;

    Feed& feed_;
    const std::uint16_t in_channels_;
    const std::uint32_t rate_;
    const std::uint16_t out_channels_;
    const bool advanced_;
    std::uint64_t read_ = 0;
    bool asked_refill_ = false;
    bool dry_ = false;               // the ring ran dry; waiting for resume_at_
    std::uint64_t resume_at_ = 0;    // samples in the ring to play again
    // channel map (advanced mode)
    std::vector<float> volumes_;
    std::uint32_t refresh_period_ = 1;
    std::uint32_t until_refresh_ = 0;
    // position reports
    std::uint64_t samples_counted_ = 0;
    double offset_seconds_ = 0.0;
    std::uint32_t report_period_ = 1;
    std::uint32_t until_report_ = 0;
    // song end
    bool notified_ = false;
    double seek_target_secs_ = 0.0;
};

class Feed {
public:
    Feed(std::unique_ptr<cadro::UniformSource> converted, ChainSettings settings_in, SongEndContext context_in,
         std::shared_ptr<DecodeProgress> progress_in)
        : source(std::move(converted)),
          in_channels(source->channels()),
          settings(std::move(settings_in)),
          context(std::move(context_in)),
          progress(std::move(progress_in)),
          slot(g_next_slot.fetch_add(1, std::memory_order_relaxed) % kWakeSlots),
          audio(*this, in_channels, source->sample_rate(),
                settings.channel_volumes ? settings.channel_volumes->value.size() : in_channels) {
        const std::uint64_t ahead_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(20, settings.decode_ahead.count()));
        const std::uint64_t want = std::max<std::uint64_t>(1024, source->sample_rate() * ahead_ms / 1000 * in_channels);
        capacity = std::bit_ceil(want);
        mask = capacity - 1;
        ring = std::make_unique<float[]>(capacity);
        audio.set_ring_capacity(capacity);
    }

    std::uint64_t now_ms() const {
        return settings.unix_now_ms ? settings.unix_now_ms() : runtime::unix_time_ms();
    }

    // worker: decodes into the free part of the ring; false when full.
    bool produce() {
        const std::uint64_t written = progress->written.load(std::memory_order_relaxed);
        const std::uint64_t read = progress->read.load(std::memory_order_acquire);
        std::uint64_t room = capacity - (written - read);
        room -= room % in_channels;
        if (room == 0) return false;
        const std::uint64_t chunk = std::max<std::uint64_t>(in_channels, 4096 - 4096 % in_channels);
        const std::uint64_t want = std::min(room, chunk);
        const std::uint64_t at = written & mask;
        const std::uint64_t first = std::min(want, capacity - at);
        std::uint64_t got = source->read(std::span(ring.get() + at, first));
        if (got == first && want > first) got += source->read(std::span(ring.get(), want - first));
        progress->written.store(written + got, std::memory_order_release);
        if (got < want) progress->finished.store(true, std::memory_order_release);
        return true;
    }

    // worker: where the decoder is, in nanoseconds of the song.
    std::uint64_t decoded_ns() const {
        const std::uint64_t frames = (progress->written.load(std::memory_order_relaxed) - decoded_base_written) / in_channels;
        return decoded_base_ns + frames * 1'000'000'000u / source->sample_rate();
    }

    std::expected<void, cadro::SeekError> seek_source(cadro::Duration target) {
        try {
            return source->try_seek(target);
        } catch (const std::exception& e) {
            return std::unexpected(cadro::SeekError{cadro::SeekError::Kind::Other, e.what(), {}});
        }
    }

    // worker: performs the seek the audio side handed over, unless the
    // seeker gave up on it. A seek the seeker gave up on while the decoder
    // was at it is undone: the song goes on where it was.
    void perform_seek() {
        SeekOrder order = std::move(seek_order);
        seek_order = {};
        if (order.feedback && order.feedback->withdrawn()) {
            seek_state.store(kSeekRefused, std::memory_order_release);
            return;
        }
        const std::uint64_t was_ns = decoded_ns();
        std::expected<void, cadro::SeekError> result = seek_source(order.target);
        if (result && order.feedback && !order.feedback->answer(result)) {
            const cadro::Duration back{was_ns / 1'000'000'000u, static_cast<std::uint32_t>(was_ns % 1'000'000'000u)};
            if (auto restored = seek_source(back); !restored) {
                // The decoder is where nobody asked it to be: the song ends
                // after what was decoded before the seek.
                log::warn(log::target::multi_channel_player,
                          "A seek withdrawn after its time limit could not be undone ({}); song {} ends here",
                          restored.error().display(), *context.song_id);
                progress->finished.store(true, std::memory_order_release);
            }
            seek_state.store(kSeekRefused, std::memory_order_release);
            return;
        }
        if (result) {
            flush_to = progress->written.load(std::memory_order_relaxed);
            decoded_base_written = flush_to;
            decoded_base_ns = order.target.secs * 1'000'000'000u + order.target.nanos;
            progress->finished.store(false, std::memory_order_release);
            seek_state.store(kSeekApplied, std::memory_order_release);
        } else {
            seek_state.store(kSeekRefused, std::memory_order_release);
            if (order.feedback) order.feedback->answer(std::move(result));
        }
    }

    // worker: sends what the audio side counted.
    void forward_reports() {
        std::uint32_t r = report_read.load(std::memory_order_relaxed);
        const std::uint32_t w = report_write.load(std::memory_order_acquire);
        while (r != w) {
            const Report rep = reports[r % kReportSlots];
            ++r;
            report_read.store(r, std::memory_order_release);
            if (rep.type == PlayerEventType::SongEnded) {
                on_song_ended();
            } else {
                send_time_update(rep);
            }
        }
    }

    void send_time_update(const Report& rep) const {
        PlayerEvent e;
        e.player_id = context.player_id;
        e.device_id = context.device_id;
        e.song_id = context.song_id;
        e.play_request_id = context.play_request_id;
        e.event_type = PlayerEventType::TimeUpdate;
        e.position_ms = rep.position_ms;
        e.position_measured_at = rep.measured_at;
        e.song_duration = context.song_duration_ms;
        (void)context.event_tx.try_send(std::move(e));  // a closed channel: dropped silently
    }

    void on_song_ended() const {
        const std::string channels = debug_string(context.channel_data);
        log::debug(log::target::multi_channel_player, "Song ended callback for Player Id: {}, device: {}, for channel: {}",
                   *context.player_id, *context.device_id, channels);
        bool failed = false;
        if (context.failed_play_request_id) {
            std::lock_guard lock(context.failed_play_request_id->mutex);
            failed = context.failed_play_request_id->value == context.play_request_id;
        }
        if (failed) {
            log::debug(log::target::multi_channel_player,
                       "Skipping SONG_ENDED event for failed play request: {}, Player Id: {}, device: {}, for channel: {}",
                       context.play_request_id, *context.player_id, *context.device_id, channels);
            return;
        }
        PlayerEvent e;
        e.player_id = context.player_id;
        e.device_id = context.device_id;
        e.song_id = context.song_id;
        e.play_request_id = context.play_request_id;
        e.event_type = PlayerEventType::SongEnded;
        e.song_duration = context.song_duration_ms;
        if (auto sent = context.event_tx.try_send(std::move(e)); !sent) {
            crash::capture_message(fmt::format("Failed to send SONG_ENDED event: Err({})", debug_string(sent.error().value)),
                                   crash::Level::Error);
        }
    }

    // producer side
    std::unique_ptr<cadro::UniformSource> source;
    const std::uint16_t in_channels;
    ChainSettings settings;
    SongEndContext context;
    std::shared_ptr<DecodeProgress> progress;
    std::unique_ptr<float[]> ring;
    std::uint64_t capacity = 0;
    std::uint64_t mask = 0;
    // seek hand-over: the audio side writes seek_order before kSeekRequested,
    // the worker writes flush_to before kSeekApplied.
    std::atomic<int> seek_state{kSeekIdle};
    SeekOrder seek_order;
    std::uint64_t flush_to = 0;
    // worker: the decoder's position at the last seek it carried out, and
    // the ring's written count then
    std::uint64_t decoded_base_ns = 0;
    std::uint64_t decoded_base_written = 0;
    // reports from the audio side
    std::array<Report, kReportSlots> reports{};
    std::atomic<std::uint32_t> report_write{0};
    std::atomic<std::uint32_t> report_read{0};
    // set by the audio side's last call
    std::atomic<bool> released{false};
    // set once the control side has let go of the song (ChainHold)
    std::shared_ptr<std::atomic<bool>> dropped = std::make_shared<std::atomic<bool>>(false);
    const std::uint32_t slot;
    ChainSource audio;
};

// The sink's hold on a chain: its end tells the worker that the song was
// let go of. Control thread.
class ChainHold final : public single_source_sink::SongHold {
public:
    ChainHold(std::shared_ptr<std::atomic<bool>> dropped, std::uint32_t slot)
        : dropped_(std::move(dropped)), slot_(slot) {}
    ~ChainHold() override {
        dropped_->store(true, std::memory_order_release);
        wake(slot_);
    }

private:
    std::shared_ptr<std::atomic<bool>> dropped_;
    std::uint32_t slot_;
};

// Feeds whose worker ended while the audio side still held them (a song let
// go of on a stream that no longer pulls). Each is freed, on a control or
// worker thread, once the audio side has released it; the audio side may
// still read it until then. Lives as long as the process.
struct Graveyard {
    std::mutex mutex;
    std::vector<std::unique_ptr<Feed>> feeds;
};
Graveyard& graveyard() {
    static Graveyard* g = new Graveyard();
    return *g;
}

void bury(std::unique_ptr<Feed> feed);
void sweep_graveyard();

std::unique_ptr<single_source_sink::SongHold> ChainSource::take_hold() {
    return std::make_unique<ChainHold>(feed_.dropped, feed_.slot);
}

ChainSource::ChainSource(Feed& feed, std::uint16_t in_channels, std::uint32_t rate, std::size_t out_channels)
    : feed_(feed),
      in_channels_(in_channels),
      rate_(rate),
      out_channels_(static_cast<std::uint16_t>(std::max<std::size_t>(1, out_channels))),
      advanced_(feed.settings.channel_volumes != nullptr) {
    if (advanced_) {
        volumes_.assign(out_channels_, 0.0f);
        {
            std::lock_guard lock(feed.settings.channel_volumes->mutex);
            const auto& shared = feed.settings.channel_volumes->value;
            for (std::size_t i = 0; i < std::min(shared.size(), volumes_.size()); ++i) {
                volumes_[i] = std::isfinite(shared[i]) ? shared[i] : 0.0f;
            }
        }
        refresh_period_ = period_samples(rate_, 50, out_channels_);
    }
    report_period_ = period_samples(rate_, 2000, out_channels_);
}

void ChainSource::set_ring_capacity(std::uint64_t capacity) noexcept {
    const auto ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(feed_.settings.resume_after_dry.count(), 0, 60000));
    // The worker fills the ring in whole frames up to its size; a frame
    // short of that is always reached.
    const std::uint64_t most = capacity - capacity % in_channels_ - in_channels_;
    resume_at_ = std::min<std::uint64_t>(period_samples(rate_, ms, in_channels_), most);
}

// audio thread
bool ChainSource::refilled(std::uint64_t avail, bool finished) noexcept {
    if (!dry_) return true;
    if (!finished && avail < resume_at_) return false;
    dry_ = false;
    return true;
}

// audio thread
void ChainSource::copy_from_ring(float* dst, std::uint64_t n) noexcept {
    const std::uint64_t at = read_ & feed_.mask;
    const std::uint64_t first = std::min(n, feed_.capacity - at);
    std::memcpy(dst, feed_.ring.get() + at, first * sizeof(float));
    if (n > first) std::memcpy(dst + first, feed_.ring.get(), (n - first) * sizeof(float));
    read_ += n;
}

// audio thread
void ChainSource::report(PlayerEventType type, std::uint64_t position) noexcept {
    const std::uint32_t w = feed_.report_write.load(std::memory_order_relaxed);
    const std::uint32_t r = feed_.report_read.load(std::memory_order_acquire);
    if (w - r >= kReportSlots) return;  // the worker is behind: the report is lost
    feed_.reports[w % kReportSlots] = Report{type, position, type == PlayerEventType::TimeUpdate ? feed_.now_ms() : 0};
    feed_.report_write.store(w + 1, std::memory_order_release);
    wake(feed_.slot);
}

// audio thread: the reports' counting, sample by sample in batches.
void ChainSource::count(std::uint64_t n) noexcept {
    while (n > 0) {
        if (until_report_ == 0) {
            report(PlayerEventType::TimeUpdate, position_ms(samples_counted_, rate_, out_channels_, offset_seconds_));
            until_report_ = report_period_;
        }
        const std::uint64_t take = std::min<std::uint64_t>(n, until_report_);
        samples_counted_ += take;
        until_report_ -= static_cast<std::uint32_t>(take);
        n -= take;
    }
}

// audio thread. The shared list is only tried: a writer holds it for a copy,
// and a busy list is read at the next refresh.
void ChainSource::refresh_volumes() noexcept {
    auto& shared = *feed_.settings.channel_volumes;
    std::unique_lock lock(shared.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const std::size_t n = std::min(shared.value.size(), volumes_.size());
    // A channel volume that is not a number would poison the device's
    // whole mix: that channel plays silence.
    for (std::size_t i = 0; i < n; ++i) volumes_[i] = std::isfinite(shared.value[i]) ? shared.value[i] : 0.0f;
}

// audio thread: asks the worker for more once the ring is half empty.
void ChainSource::after_read(std::uint64_t written) noexcept {
    feed_.progress->read.store(read_, std::memory_order_release);
    if (written - read_ < feed_.capacity / 2) {
        if (!asked_refill_) {
            asked_refill_ = true;
            wake(feed_.slot);
        }
    } else {
        asked_refill_ = false;
    }
}

// audio thread
SongRead ChainSource::read(std::span<float> out) noexcept {
    // The end is final only when `finished` was seen before `written`.
    const bool finished = feed_.progress->finished.load(std::memory_order_acquire);
    const std::uint64_t written = feed_.progress->written.load(std::memory_order_acquire);
    std::uint64_t avail = written - read_;
    SongRead r;
    if (!refilled(avail, finished)) {
        // Silence until the ring holds enough again; nothing is counted.
    } else if (!advanced_) {
        std::uint64_t n = std::min<std::uint64_t>(out.size(), avail);
        if (n < out.size() && !finished) {
            n -= n % in_channels_;  // dry: whole frames only
            dry_ = true;
        }
        copy_from_ring(out.data(), n);
        count(n);
        r.samples = n;
    } else {
        const std::size_t frames = out.size() / out_channels_;
        std::size_t f = 0;
        for (; f < frames; ++f) {
            std::uint64_t take = in_channels_;
            if (avail < in_channels_) {
                if (!finished || avail == 0) {
                    dry_ = !finished;
                    break;
                }
                take = avail;  // the song's last, partial frame
            }
            if (until_refresh_ < out_channels_) {
                refresh_volumes();
                until_refresh_ = refresh_period_;
            }
            until_refresh_ -= std::min<std::uint32_t>(until_refresh_, out_channels_);
            float sum = 0.0f;
            const std::uint64_t at = read_;
            for (std::uint64_t i = 0; i < take; ++i) sum += feed_.ring[(at + i) & feed_.mask];
            read_ += take;
            avail -= take;
            float* dst = out.data() + f * out_channels_;
            for (std::uint16_t c = 0; c < out_channels_; ++c) dst[c] = sum * volumes_[c];
        }
        r.samples = f * out_channels_;
        count(r.samples);
    }
    after_read(written);
    if (finished && read_ == written) {
        if (!notified_) {
            notified_ = true;
            report(PlayerEventType::SongEnded, 0);
        }
        r.ended = true;
    }
    return r;
}

// audio thread
void ChainSource::begin_seek(SeekOrder order) noexcept {
    seek_target_secs_ = order.target.as_secs_f64();
    feed_.seek_order = std::move(order);
    feed_.seek_state.store(kSeekRequested, std::memory_order_release);
    wake(feed_.slot);
}

// audio thread
std::optional<bool> ChainSource::poll_seek() noexcept {
    switch (feed_.seek_state.load(std::memory_order_acquire)) {
    case kSeekRequested: return std::nullopt;
    case kSeekApplied:
        // Everything decoded before the seek is dropped.
        read_ = feed_.flush_to;
        feed_.progress->read.store(read_, std::memory_order_release);
        asked_refill_ = false;
        samples_counted_ = 0;
        offset_seconds_ = seek_target_secs_;
        feed_.seek_state.store(kSeekIdle, std::memory_order_release);
        wake(feed_.slot);
        return true;
    case kSeekRefused: feed_.seek_state.store(kSeekIdle, std::memory_order_release); return false;
    default: return false;
    }
}

// audio thread. The last touch of the feed: the worker may free it at once.
void ChainSource::release() noexcept {
    const std::uint32_t slot = feed_.slot;
    feed_.released.store(true, std::memory_order_release);
    wake(slot);
}

void run_worker(std::unique_ptr<Feed> feed) {
    Feed& f = *feed;
    std::atomic<std::uint32_t>& word = g_wake[f.slot];
    // A decoder that throws stops this song's decoding only: the ring runs
    // dry (the zone plays silence) and the feed lives on until the audio side
    // has released it, since that side still reads from it.
    bool failed = false;
    for (;;) {
        const std::uint32_t seen = word.load(std::memory_order_acquire);
        const bool released = f.released.load(std::memory_order_acquire);
        f.forward_reports();
        if (released) break;
        if (f.dropped->load(std::memory_order_acquire)) {
            // Let go of by the sink, but the audio side still holds the
            // feed: a stream that stopped pulling may never release it.
            // The decoder goes now; the ring and counters the audio side
            // reads stay until it releases them.
            if (f.seek_state.load(std::memory_order_acquire) == kSeekRequested && f.seek_order.feedback) {
                f.seek_order.feedback->drop();
            }
            f.source.reset();
            bury(std::move(feed));
            sweep_graveyard();
            g_live.fetch_sub(1, std::memory_order_acq_rel);
            return;
        }
        bool busy = false;
        if (!failed) {
            try {
                if (f.seek_state.load(std::memory_order_acquire) == kSeekRequested) {
                    f.perform_seek();
                    busy = true;
                }
                if (!f.progress->finished.load(std::memory_order_relaxed)) busy = f.produce() || busy;
            } catch (...) {
                (void)runtime::report_thread_failure(log::target::multi_channel_player, "decode the song ahead");
                failed = true;
                busy = false;
            }
        }
        if (!busy) word.wait(seen, std::memory_order_acquire);
    }
    if (f.seek_state.load(std::memory_order_acquire) == kSeekRequested && f.seek_order.feedback) {
        f.seek_order.feedback->drop();
    }
    feed.reset();  // the decoder, its reader and the ring go here, off the audio thread
    sweep_graveyard();
    g_live.fetch_sub(1, std::memory_order_acq_rel);
}

void bury(std::unique_ptr<Feed> feed) {
    Graveyard& g = graveyard();
    std::lock_guard lock(g.mutex);
    g.feeds.push_back(std::move(feed));
}

void sweep_graveyard() {
    Graveyard& g = graveyard();
    std::vector<std::unique_ptr<Feed>> freed;
    {
        std::lock_guard lock(g.mutex);
        for (auto it = g.feeds.begin(); it != g.feeds.end();) {
            if ((*it)->released.load(std::memory_order_acquire)) {
                freed.push_back(std::move(*it));
                it = g.feeds.erase(it);
            } else {
                ++it;
            }
        }
    }
}

}  // namespace

std::uint32_t period_samples(std::uint32_t rate, std::uint32_t ms, std::uint32_t channels) noexcept {
    const std::uint32_t per_channel = static_cast<std::uint32_t>(rate * ms) / 1000u;
    return std::max<std::uint32_t>(1, per_channel * channels);
}

std::size_t live_workers() noexcept { return g_live.load(std::memory_order_acquire); }

single_source_sink::SongSourcePtr start_song_chain(std::unique_ptr<cadro::UniformSource> converted,
                                                   ChainSettings settings, SongEndContext context,
                                                   std::shared_ptr<DecodeProgress> progress) {
    sweep_graveyard();
    auto feed = std::make_unique<Feed>(std::move(converted), std::move(settings), std::move(context), std::move(progress));
    // The first report, position 0, is made now, before the song reaches the sink.
    feed->send_time_update(Report{PlayerEventType::TimeUpdate, 0, feed->now_ms()});
    feed->audio.start_reports();
    SongSource* audio = &feed->audio;
    g_live.fetch_add(1, std::memory_order_acq_rel);
    try {
        runtime::spawn_thread({"zone-decode", std::string(log::target::multi_channel_player), "decode ahead"},
                              [feed = std::move(feed)]() mutable { run_worker(std::move(feed)); })
            .detach();
    } catch (...) {
        g_live.fetch_sub(1, std::memory_order_acq_rel);
        throw;
    }
    return single_source_sink::SongSourcePtr(audio);
}

}  // namespace qv::multi_channel_player::detail
