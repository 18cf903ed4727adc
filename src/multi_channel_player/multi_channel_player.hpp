#pragma once
// The zone player: one per pair of zone id and device id. It plays one song
// at a time through a single-source sink on its device's mixer, in simple
// mode (the whole device at the zone volume) or advanced mode (the song
// mapped onto the device's channels, each with its own volume), and reports
// every step as a PlayerEvent on the orchestrator's player-event channel.
//
//   auto player = create_player("zone", "device", false, dir, dir, 48000);
//   player.set_event_tx(events_tx);
//   player.setup_player(mixer, 2, {});
//   co_await player.load_song("song", url, 215s, 0, true);
//
// Threads: every operation runs under the zone player's own asynchronous
// mutex held by its caller (the orchestrator's tasks and its main loop), so
// operations never overlap. The audio thread never touches the player: a
// song's chain is decoded ahead by a worker thread of its own into a bounded
// ring, and the audio side reads only that ring, the sink's controls and the
// shared channel volumes. Position reports and the song's end are counted on
// the audio side and sent by the song's worker.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/mixing/decoders/decoders.hpp"
#include "audio/mixing/mixing.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/multi_channel_player/player_event.hpp"
#include "src/single_source_sink/single_source_sink.hpp"
#include "src/song/song.hpp"

namespace qv::multi_channel_player {

using single_source_sink::LockedSink;

// The error of the zone player's operations.
struct MultiChannelPlayerError {
    enum class Kind { NotInitialized, NotFound, TaskError, DecoderError, SeekError, Other };
    Kind kind = Kind::Other;
    std::string text;                              // NotInitialized, NotFound, Other; TaskError's failure
    std::optional<cadro::DecoderError> decoder;    // DecoderError
    std::optional<cadro::SeekError> seek;          // SeekError

    static MultiChannelPlayerError not_initialized(std::string text) { return {Kind::NotInitialized, std::move(text), {}, {}}; }
    static MultiChannelPlayerError not_found(std::string text) { return {Kind::NotFound, std::move(text), {}, {}}; }
    static MultiChannelPlayerError task_error(std::string text) { return {Kind::TaskError, std::move(text), {}, {}}; }
    static MultiChannelPlayerError decoder_error(cadro::DecoderError e) { return {Kind::DecoderError, {}, std::move(e), {}}; }
    static MultiChannelPlayerError seek_error(cadro::SeekError e) { return {Kind::SeekError, {}, {}, std::move(e)}; }
    static MultiChannelPlayerError other(std::string text) { return {Kind::Other, std::move(text), {}, {}}; }

    // "[MultiChannelPlayerError] NotInitialized: Sink not initialized"
    std::string display() const;
    // NotInitialized("Sink not initialized")
    std::string debug() const;
};

using PlayerResult = std::expected<void, MultiChannelPlayerError>;

// A song's length as whole seconds plus nanoseconds, so that any whole number
// of seconds the page sends is kept (nanoseconds alone end near 9.2e9 s).
struct SongDuration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    constexpr SongDuration() = default;
    // Any chrono duration; a negative one is zero.
    template <class Rep, class Period>
    constexpr SongDuration(std::chrono::duration<Rep, Period> d) {  // NOLINT: implicit on purpose
        if (d.count() <= 0) return;
        const auto whole = std::chrono::floor<std::chrono::duration<Rep>>(d);
        secs = static_cast<std::uint64_t>(whole.count());
        nanos = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole).count());
    }
    // Whole milliseconds; the largest count when they do not fit.
    constexpr std::uint64_t whole_ms() const {
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        if (secs > (kMax - 999) / 1000) return kMax;
        return secs * 1000 + nanos / 1'000'000;
    }
    // As nanoseconds; the largest count when they do not fit.
    constexpr std::chrono::nanoseconds saturated_ns() const {
        constexpr auto kMax = std::chrono::nanoseconds::max().count();
        if (secs >= static_cast<std::uint64_t>(kMax / 1'000'000'000)) return std::chrono::nanoseconds::max();
        return std::chrono::nanoseconds(static_cast<std::int64_t>(secs) * 1'000'000'000 + nanos);
    }
    friend constexpr bool operator==(const SongDuration&, const SongDuration&) = default;
};

// How far the current song is decoded ahead of the audio thread.
struct DecodeAhead {
    std::uint64_t buffered_samples = 0;
    bool finished = false;  // the decoder has nothing more
};

// Settings of a zone player that callers rarely change: where blocking
// work runs, which clocks it reads, how far ahead it decodes.
struct PlayerOptions {
    // Decoder builds, reader opens and seek waits; nullptr: a pool shared by
    // every zone player of the process.
    runtime::BlockingPool* blocking_pool = nullptr;
    // Where the load watcher runs; nullptr: the executor of the calling
    // task, else the blocking pool.
    runtime::Executor* executor = nullptr;
    // The clock of the seek time limit; nullptr: the steady clock.
    runtime::Clock* clock = nullptr;
    std::chrono::milliseconds seek_timeout{10000};
    // Wall-clock Unix milliseconds for play-request ids and event times;
    // empty: the system clock (0 before 1970).
    std::function<std::uint64_t()> unix_now_ms;
    // Download-monitor settings handed to song readers; nullopt: theirs.
    std::optional<song::DownloadMonitorConfig> monitor;
    song::StreamConfig stream;
    // Audio decoded ahead of the audio thread, per zone.
    std::chrono::milliseconds decode_ahead{250};
};

class MultiChannelPlayer {
public:
    MultiChannelPlayer(std::string zone_id, std::string device_id, bool is_advanced_mode,
                       std::optional<std::filesystem::path> song_base_path,
                       std::optional<std::filesystem::path> reader_base_path, std::uint32_t sample_rate,
                       PlayerOptions options = {});
    MultiChannelPlayer(MultiChannelPlayer&&) noexcept = default;
    MultiChannelPlayer& operator=(MultiChannelPlayer&&) noexcept = default;
    MultiChannelPlayer(const MultiChannelPlayer&) = delete;
    MultiChannelPlayer& operator=(const MultiChannelPlayer&) = delete;
    ~MultiChannelPlayer();

    // The orchestrator's player-event sender, given right after creation.
    void set_event_tx(PlayerEventSender tx) { event_tx_ = std::move(tx); }

    // One-time set-up: a sink on `mixer`, and in advanced mode one channel
    // entry per device channel (enabled at 1.0 when listed in `channels`),
    // reported as CHANNEL_VOLUMES_CHANGED. A second call changes nothing.
    void setup_player(cadro::MixerHandle mixer, std::uint16_t device_channels,
                      const std::vector<std::uint16_t>& channels);

    // ---- state
    std::optional<PlayStatus> play_status() const;
    std::uint64_t get_position_ms() const;
    std::vector<ChannelData> channel_data_snapshot() const;
    std::vector<float> channel_volumes_snapshot() const;
    SharedText current_song_id_or_empty() const;
    std::optional<std::uint64_t> play_request_id() const { return play_request_id_; }
    const SharedText& player_id() const { return player_id_; }
    const SharedText& device_id() const { return device_id_; }
    bool is_advanced_mode() const { return is_advanced_mode_; }
    bool initialized() const { return initialized_; }
    bool has_sink() const { return sink_ != nullptr; }
    std::optional<std::uint16_t> device_channels() const { return device_channels_; }
    std::uint32_t sample_rate() const { return sample_rate_; }
    std::uint64_t failed_play_request_id() const;
    // nullopt before the first song. For tests and diagnostics.
    std::optional<DecodeAhead> decode_ahead() const;

    // ---- transport, volume, channels
    void play();
    void pause();
    void stop();
    void set_volume(float volume);
    float get_volume() const;
    void set_channel(std::uint16_t channel, float volume, bool enabled);

    // ---- loading and seeking (asynchronous; the caller holds the player)
    runtime::Task<PlayerResult> load_song(std::string song_id, std::optional<std::string> song_signed_url,
                                          std::optional<SongDuration> song_duration,
                                          std::uint64_t position_ms, bool autoplay);
    runtime::Task<PlayerResult> seek(std::uint64_t position_ms);

    // ---- device loss
    // Saves the position, play status and zone volume (once), pauses, and
    // lets go of the sink and with it the device's mixer.
    void interrupt();
    // Gives the player a new sink on `mixer` and reloads its current song at
    // the saved position and volume: paused, or with `skip_resume` false
    // playing again when it was playing. Nothing without saved state.
    runtime::Task<void> restore_song(cadro::MixerHandle mixer, bool skip_resume = true);
    bool has_saved_state() const { return has_saved_state_; }
    std::uint64_t saved_position_ms() const { return saved_position_ms_; }
    PlayStatus saved_play_status() const { return saved_play_status_; }
    float saved_volume() const { return saved_volume_; }

    // ---- events
    // A state event of `type`, filled from the player now.
    PlayerEvent state_event(PlayerEventType type) const;
    // Sends on the event sender; without one the event is dropped.
    void send_player_event(PlayerEvent event) const;

    // The sink; null before set-up and after an interruption. For tests.
    const std::shared_ptr<LockedSink>& sink() const { return sink_; }

private:
    struct Shared;
    std::uint64_t now_ms() const;
    // Unix milliseconds, or one past the last id when the clock has not
    // moved on: ids of one player never repeat.
    std::uint64_t next_play_request_id();
    runtime::BlockingPool& blocking_pool() const;
    runtime::Clock& clock() const;

    std::optional<std::uint64_t> play_request_id_;
    std::uint64_t last_play_request_id_ = 0;
    std::optional<std::filesystem::path> song_base_path_;
    std::optional<std::filesystem::path> reader_base_path_;
    std::uint64_t saved_position_ms_ = 0;
    PlayStatus saved_play_status_ = PlayStatus::Stopped;
    float saved_volume_ = 1.0f;
    bool has_saved_state_ = false;
    SharedText player_id_;
    SharedText device_id_;
    std::optional<SharedText> current_song_id_;
    SongDuration current_song_duration_;  // what a restore reloads the song with
    // Shared with song chains (channel volumes) and watchers (failed id).
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<LockedSink> sink_;
    std::shared_ptr<runtime::AsyncMutex<song::Song>> current_song_;
    std::optional<PlayerEventSender> event_tx_;
    std::optional<std::uint16_t> device_channels_;
    std::uint32_t sample_rate_;
    bool initialized_ = false;
    bool is_advanced_mode_;
    PlayerOptions options_;
};

MultiChannelPlayer create_player(std::string zone_id, std::string device_id, bool is_advanced_mode,
                                 std::optional<std::filesystem::path> song_base_path,
                                 std::optional<std::filesystem::path> reader_base_path, std::uint32_t sample_rate,
                                 PlayerOptions options = {});

// Song worker threads still running (decoding ahead, or waiting for the
// audio thread to let go of their song). For tests and diagnostics.
std::size_t live_song_workers();

}  // namespace qv::multi_channel_player
