/*
 * Plays one song at a time for a zone through a sink on a device's mixer, and reports changes as
 * events on a channel. setup_player() creates the sink, and load_song() opens the reader and
 * builds the decoder on a blocking pool before it appends the finished chain to the sink. A failed
 * load may be noticed by the load itself, by a watcher on the reader or by the song's chain, so
 * they share a cell of failed request ids. When the device is lost, interrupt() saves the state
 * and drops the sink, and restore_song() loads the song again on a new mixer.
 */
#include "src/multi_channel_player/multi_channel_player.hpp"

#include <algorithm>
#include <cmath>

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/multi_channel_player/song_chain.hpp"

namespace qv::multi_channel_player {

namespace {
constexpr std::string_view kTarget = log::target::multi_channel_player;

std::string_view kind_name(MultiChannelPlayerError::Kind kind) {
    using K = MultiChannelPlayerError::Kind;
    switch (kind) {
    case K::NotInitialized: return "NotInitialized";
    case K::NotFound: return "NotFound";
    case K::TaskError: return "TaskError";
    case K::DecoderError: return "DecoderError";
    case K::SeekError: return "SeekError";
    case K::Other: return "Other";
    }
    // Reached just for a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new kind is not handled.
    return "Other";
}

// NaN and infinity have no form in JSON, so they are written out here and format_json_float() gets
// finite values alone.
std::string debug_floats(const std::vector<float>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += std::isfinite(values[i]) ? runtime::format_json_float(values[i]) : std::string(std::isnan(values[i]) ? "NaN" : "inf");
    }
    return out + "]";
}

// Created on first use and shared by the players whose options name no pool, so many zones do not
// start a pool each.
runtime::BlockingPool& shared_blocking_pool() {
    static runtime::BlockingPool pool("zone-player");
    return pool;
}
}  // namespace

// ------------------------------------------------------------------ errors

std::string MultiChannelPlayerError::display() const {
    std::string payload;
    switch (kind) {
    case Kind::DecoderError: payload = decoder ? decoder->display() : ""; break;
    case Kind::SeekError: payload = seek ? seek->display() : ""; break;
    default: payload = text; break;
    }
    return fmt::format("[MultiChannelPlayerError] {}: {}", kind_name(kind), payload);
}

std::string MultiChannelPlayerError::debug() const {
    std::string payload;
    switch (kind) {
    case Kind::DecoderError: payload = decoder ? decoder->debug() : ""; break;
    case Kind::SeekError: payload = seek ? seek->debug() : ""; break;
    // A task error is nested one level deeper than the others: TaskError around JoinError around
    // the quoted text.
    case Kind::TaskError: payload = fmt::format("JoinError({})", runtime::debug_quote(text)); break;
    default: payload = runtime::debug_quote(text); break;
    }
    return fmt::format("{}({})", kind_name(kind), payload);
}

// ----------------------------------------------------------- shared state

struct MultiChannelPlayer::Shared {
    // Lock order: channel_volumes before channel_data.
    std::shared_ptr<detail::ChannelVolumes> channel_volumes = std::make_shared<detail::ChannelVolumes>();
    // Guards channel_data. Code that also needs the volumes has to take their mutex first.
    std::mutex channel_data_mutex;
    std::vector<ChannelData> channel_data;
    // The watcher and the song's chain hold this cell too, so it outlives the player when they end
    // later.
    std::shared_ptr<detail::FailedCell> failed_play_request_id = std::make_shared<detail::FailedCell>();
    // The decoding progress of the current song's chain.
    std::shared_ptr<detail::DecodeProgress> progress;
    // A zone volume to give the next appended song (a restore).
    std::optional<float> volume_for_next_song;
};

// The player starts without a sink. Until setup_player() creates one, the transport calls return
// without effect and load_song() fails with NotInitialized.
MultiChannelPlayer::MultiChannelPlayer(std::string zone_id, std::string device_id, bool is_advanced_mode,
                                       std::optional<std::filesystem::path> song_base_path,
                                       std::optional<std::filesystem::path> reader_base_path, std::uint32_t sample_rate,
                                       PlayerOptions options)
    : song_base_path_(std::move(song_base_path)),
      reader_base_path_(std::move(reader_base_path)),
      player_id_(shared_text(std::move(zone_id))),
      device_id_(shared_text(std::move(device_id))),
      shared_(std::make_shared<Shared>()),
      sample_rate_(sample_rate),
      is_advanced_mode_(is_advanced_mode),
      options_(std::move(options)) {}

MultiChannelPlayer::~MultiChannelPlayer() = default;

MultiChannelPlayer create_player(std::string zone_id, std::string device_id, bool is_advanced_mode,
                                 std::optional<std::filesystem::path> song_base_path,
                                 std::optional<std::filesystem::path> reader_base_path, std::uint32_t sample_rate,
                                 PlayerOptions options) {
    return MultiChannelPlayer(std::move(zone_id), std::move(device_id), is_advanced_mode, std::move(song_base_path),
                              std::move(reader_base_path), sample_rate, std::move(options));
}

std::size_t live_song_workers() { return detail::live_workers(); }

// Wall-clock time for request ids and event stamps. The options can supply another source.
std::uint64_t MultiChannelPlayer::now_ms() const {
    return options_.unix_now_ms ? options_.unix_now_ms() : runtime::unix_time_ms();
}

// Ids rise strictly. With a last id of 1000, a clock at 1000 or set back to 990 gives 1001, while
// a clock at 5000 gives 5000.
std::uint64_t MultiChannelPlayer::next_play_request_id() {
    // Two loads within one millisecond (or a clock set back) would share an
    // id, and the second one's failure would count as already reported.
    last_play_request_id_ = std::max(now_ms(), last_play_request_id_ + 1);
    return last_play_request_id_;
}

runtime::BlockingPool& MultiChannelPlayer::blocking_pool() const {
    return options_.blocking_pool ? *options_.blocking_pool : shared_blocking_pool();
}

runtime::Clock& MultiChannelPlayer::clock() const {
    return options_.clock ? *options_.clock : runtime::SystemClock::instance();
}

namespace {
// Copies the volumes of the channel map into the object that the song's chain works with. The
// caller must have released data_mutex: it is taken again here, after the volumes' mutex, and
// std::mutex cannot be locked twice by one thread. Only the volume is copied, not the enabled
// flag.
void sync_channel_volumes(detail::ChannelVolumes& volumes, std::mutex& data_mutex, const std::vector<ChannelData>& data) {
    std::lock_guard vl(volumes.mutex);
    std::lock_guard dl(data_mutex);
    volumes.value.resize(data.size(), 0.0f);
    for (std::size_t i = 0; i < data.size(); ++i) volumes.value[i] = data[i].volume;
}
}  // namespace

// ------------------------------------------------------------------ set-up

void MultiChannelPlayer::setup_player(cadro::MixerHandle mixer, std::uint16_t device_channels,
                                      const std::vector<std::uint16_t>& channels) {
    // A second call changes nothing, so the sink and a song playing on it are kept. A new device
    // goes through interrupt() and restore_song().
    if (initialized_) return;
    device_channels_ = device_channels;
    sink_ = std::make_shared<LockedSink>(std::move(mixer),
                                         single_source_sink::SinkOptions{options_.clock, options_.seek_timeout});
    // The map gets one entry per device channel. With 4 device channels and the list {0, 1},
    // entries 0 and 1 are enabled at full volume, 2 and 3 disabled at zero. A listed channel
    // beyond the device's count is ignored.
    if (is_advanced_mode_ && !channels.empty()) {
        {
            std::lock_guard lock(shared_->channel_data_mutex);
            shared_->channel_data.clear();
            for (std::uint16_t i = 0; i < device_channels; ++i) {
                const bool listed = std::find(channels.begin(), channels.end(), i) != channels.end();
                shared_->channel_data.push_back(listed ? ChannelData{1.0f, true} : ChannelData{0.0f, false});
            }
        }
        // Outside the block above, because this call locks channel_data_mutex itself.
        sync_channel_volumes(*shared_->channel_volumes, shared_->channel_data_mutex, shared_->channel_data);
        send_player_event(state_event(PlayerEventType::ChannelVolumesChanged));
    }
    initialized_ = true;
}

// ------------------------------------------------------------------- state

std::optional<PlayStatus> MultiChannelPlayer::play_status() const {
    // No value means that there is no sink, before set-up or after a device loss. A sink with
    // nothing to play is Stopped.
    if (!sink_) return std::nullopt;
    std::lock_guard lock(sink_->mutex);
    if (!sink_->sink.has_source()) return PlayStatus::Stopped;
    return sink_->sink.is_paused() ? PlayStatus::Paused : PlayStatus::Playing;
}

std::uint64_t MultiChannelPlayer::get_position_ms() const {
    if (!sink_) return 0;
    std::lock_guard lock(sink_->mutex);
    if (!sink_->sink.has_source()) return 0;
    return sink_->sink.position().as_millis();
}

// Returns a copy, so callers work on it without the lock and set_channel() cannot change it under
// them.
std::vector<ChannelData> MultiChannelPlayer::channel_data_snapshot() const {
    std::lock_guard lock(shared_->channel_data_mutex);
    return shared_->channel_data;
}

std::vector<float> MultiChannelPlayer::channel_volumes_snapshot() const {
    std::lock_guard lock(shared_->channel_volumes->mutex);
    return shared_->channel_volumes->value;
}

// Gives events and log lines a text to dereference even when no song is current.
SharedText MultiChannelPlayer::current_song_id_or_empty() const {
    return current_song_id_ ? *current_song_id_ : shared_text("");
}

std::uint64_t MultiChannelPlayer::failed_play_request_id() const {
    std::lock_guard lock(shared_->failed_play_request_id->mutex);
    return shared_->failed_play_request_id->value;
}

std::optional<DecodeAhead> MultiChannelPlayer::decode_ahead() const {
    const auto& p = shared_->progress;
    if (!p) return std::nullopt;
    // The flag is read before the count. The other way round, the decoder could finish in between,
    // and the song would be reported finished with a count taken before its last samples.
    const bool finished = p->finished.load(std::memory_order_acquire);
    const std::uint64_t written = p->written.load(std::memory_order_acquire);
    return DecodeAhead{written - p->read.load(std::memory_order_acquire), finished};
}

// ------------------------------------------------------------------ events

PlayerEvent MultiChannelPlayer::state_event(PlayerEventType type) const {
    // Locks the channel data and then, for the position and the status, the sink, one after the
    // other. Callers must hold neither mutex, or they would deadlock on their own thread.
    PlayerEvent e;
    e.player_id = player_id_;
    e.device_id = device_id_;
    e.channel_data = channel_data_snapshot();
    e.song_id = current_song_id_or_empty();
    e.play_request_id = play_request_id_.value_or(0);
    e.event_type = type;
    e.position_ms = get_position_ms();
    // Taken right after the position, so that the two belong together: a reader can tell how old
    // the position is.
    e.position_measured_at = now_ms();
    e.play_status = play_status();
    return e;
}

// Without a sender the event is dropped silently, before anything is logged.
void MultiChannelPlayer::send_player_event(PlayerEvent event) const {
    if (!event_tx_) return;
    log::info(kTarget, "Sending PlayerEvent Player Id: {}, Device: {}, Channel: {}, PlayRequestId: {}, SongId: {}, Type: {}",
              *event.player_id, *event.device_id, event.channel_data ? debug_string(*event.channel_data) : "None",
              event.play_request_id, event.song_id ? *event.song_id : "", page_event_name(event.event_type));
    // A failed send is logged and not reported to the caller, so playback goes on when nobody
    // takes the events.
    if (auto sent = event_tx_->try_send(std::move(event)); !sent) {
        log::error(kTarget, "Failed to send PlayerEvent: SendError {{ .. }} ({})", sent.error().what());
    }
}

// -------------------------------------------------------------- transport

void MultiChannelPlayer::play() {
    if (!sink_) return;
    // Remembers the change beyond the lock, because state_event() locks the sink again. An event
    // is sent only when a paused song resumes: a song already playing, or no song, gives none.
    bool cleared = false;
    {
        std::lock_guard lock(sink_->mutex);
        if (sink_->sink.has_source() && sink_->sink.is_paused()) {
            sink_->sink.play();
            cleared = true;
        }
    }
    if (cleared) send_player_event(state_event(PlayerEventType::Playing));
}

void MultiChannelPlayer::pause() {
    if (!sink_) return;
    {
        std::lock_guard lock(sink_->mutex);
        if (sink_->sink.has_source()) {
            // Already paused, so there is nothing new to report. With no source the event is still
            // sent, and its status then says Stopped.
            if (sink_->sink.is_paused()) return;
            sink_->sink.pause();
        }
    }
    send_player_event(state_event(PlayerEventType::Paused));
}

void MultiChannelPlayer::stop() {
    if (!sink_) return;
    {
        std::lock_guard lock(sink_->mutex);
        sink_->sink.stop();
    }
    // Built before the ids are cleared below, so that the event still names the song and the
    // request that were stopped. Its status is set outright and does not depend on how soon the
    // sink lets go of the source.
    PlayerEvent e = state_event(PlayerEventType::Stopped);
    e.play_status = PlayStatus::Stopped;
    send_player_event(std::move(e));
    current_song_id_.reset();
    play_request_id_.reset();
    // With no current song, a later restore_song() gives the player a new sink and loads nothing.
    current_song_.reset();
}

void MultiChannelPlayer::set_volume(float volume) {
    if (!sink_) return;
    std::lock_guard lock(sink_->mutex);
    sink_->sink.set_volume(volume);
}

float MultiChannelPlayer::get_volume() const {
    // Full volume stands in when there is no sink, so interrupt() on such a player saves 1.0 and
    // not silence.
    if (!sink_) return 1.0f;
    std::lock_guard lock(sink_->mutex);
    return sink_->sink.volume();
}

void MultiChannelPlayer::set_channel(std::uint16_t channel, float volume, bool enabled) {
    if (!is_advanced_mode_) return;
    {
        std::lock_guard lock(shared_->channel_data_mutex);
        // A channel beyond the map is ignored, though the event below is still sent with the
        // unchanged map. Volumes are stored as given, without a range check.
        if (channel < shared_->channel_data.size()) shared_->channel_data[channel] = ChannelData{volume, enabled};
    }
    sync_channel_volumes(*shared_->channel_volumes, shared_->channel_data_mutex, shared_->channel_data);
    send_player_event(state_event(PlayerEventType::ChannelVolumesChanged));
}

// ------------------------------------------------------------ load watcher

namespace {

// What the watcher needs, copied when the load starts. It runs on its own and may outlive the
// player or see it move on to another song, so it must not reach back into it.
struct WatchContext {
    std::optional<std::uint64_t> song_duration_ms;
    SharedText player_id;
    SharedText device_id;
    SharedText song_id;
    std::uint64_t play_request_id = 0;
    std::vector<ChannelData> channel_data;
    std::shared_ptr<detail::FailedCell> failed_play_request_id;
    PlayerEventSender event_tx;
    std::optional<PlayStatus> play_status;
};

// Waits for the reader's first event and then ends, reporting a failure unless it was reported
// before. The parameters are taken by value because the coroutine's frame has to own them:
// references would dangle once load_song() moves on.
runtime::Task<void> watch_song_reader(runtime::Receiver<song::SongReaderEvent> rx, WatchContext ctx) {
    const std::optional<song::SongReaderEvent> event = co_await rx.recv();
    // The channel closed without an event, so there is no failure to report here.
    if (!event) co_return;
    if (event->event_type == song::SongReaderEventType::Loaded) {
        log::debug(kTarget, "Sucessfully loaded song {}", *ctx.song_id);
        co_return;
    }
    if (!detail::mark_failed(*ctx.failed_play_request_id, ctx.play_request_id)) co_return;  // reported by the load
    PlayerEvent e;
    e.player_id = ctx.player_id;
    e.device_id = ctx.device_id;
    e.channel_data = std::move(ctx.channel_data);
    e.song_id = ctx.song_id;
    e.play_request_id = ctx.play_request_id;
    e.event_type = PlayerEventType::LoadFailed;
    e.play_status = ctx.play_status;
    e.song_duration = ctx.song_duration_ms;
    if (auto sent = ctx.event_tx.try_send(std::move(e)); !sent) {
        log::error(kTarget, "Failed handling event {}: {}", song::debug_string(*event), sent.error().what());
    }
}

}  // namespace

// ------------------------------------------------------------------- load

runtime::Task<PlayerResult> MultiChannelPlayer::load_song(std::string song_id, std::optional<std::string> song_signed_url,
                                                          std::optional<SongDuration> song_duration,
                                                          std::uint64_t position_ms, bool autoplay) {
    log::debug(kTarget, "Inner load_song: {} for device: {} for channels: {}", song_id, *device_id_,
               debug_floats(channel_volumes_snapshot()));
    // Checked before the request id and the song id change, so a refused call leaves the player's
    // state as it was and sends no event.
    if (!sink_) co_return std::unexpected(MultiChannelPlayerError::not_initialized("Sink not initialized"));

    const std::uint64_t request_id = next_play_request_id();
    // What the caller gave, if anything. song_duration_ms below falls back on the song's own
    // duration instead, so the two differ when none was passed in: the watcher and the Paused or
    // Stopped event at the end use this one.
    const std::optional<std::uint64_t> given_ms =
        song_duration ? std::optional<std::uint64_t>(song_duration->whole_ms()) : std::nullopt;
    // Both ids are set before the first event, since state_event() reads them from the members.
    play_request_id_ = request_id;
    current_song_id_ = shared_text(song_id);

    send_player_event(state_event(PlayerEventType::PlayRequestIdChanged));
    {
        PlayerEvent loading = state_event(PlayerEventType::Loading);
        loading.play_status = PlayStatus::Loading;
        send_player_event(std::move(loading));
    }

    song::Song song = song::song_new(song_id, song_signed_url ? std::optional<std::string_view>(*song_signed_url)
                                                              : std::nullopt,
                                     song_base_path_,
                                     song_duration ? std::optional<song::Duration>(song_duration->saturated_ns()) : std::nullopt);
    current_song_duration_ = song_duration ? *song_duration : SongDuration(song.duration);
    const std::uint64_t song_duration_ms = current_song_duration_.whole_ms();
    // Stays in place when the load fails later, so restore_song() can try the same song again on
    // another device.
    current_song_ = std::make_shared<runtime::AsyncMutex<song::Song>>(song);

    // The watcher and the chain both get a copy of the sender, so there has to be one from here
    // on.
    if (!event_tx_) co_return std::unexpected(MultiChannelPlayerError::not_initialized("Event tx not initialized"));

    // Ends this request with LOAD_FAILED, its id recorded as failed.
    const auto fail_load = [&](MultiChannelPlayerError error) -> PlayerResult {
        // A stream that stalls while the decoder reads it fails both here and
        // in the watcher: whichever comes first reports it.
        if (!detail::mark_failed(*shared_->failed_play_request_id, request_id)) return std::unexpected(std::move(error));
        PlayerEvent e;
        e.player_id = player_id_;
        e.device_id = device_id_;
        e.channel_data = channel_data_snapshot();
        e.song_id = current_song_id_or_empty();
        e.play_request_id = request_id;
        e.event_type = PlayerEventType::LoadFailed;
        e.play_status = play_status();
        e.song_duration = song_duration_ms;
        send_player_event(std::move(e));
        return std::unexpected(std::move(error));
    };

    // Advanced mode plays through the channel map; without one there is
    // nothing to build a chain for. A map whose channels are all disabled
    // plays silently, its position advancing.
    if (is_advanced_mode_ && channel_data_snapshot().empty()) {
        co_return fail_load(MultiChannelPlayerError::other("No channel to play song " + song_id + " on"));
    }

    // Unbounded, so the reader does not have to wait for the watcher to take an event. The watcher
    // gets the receiving end before the reader is opened, which also covers failures during the
    // opening.
    auto [reader_tx, reader_rx] = runtime::unbounded_channel<song::SongReaderEvent>();
    {
        WatchContext ctx{given_ms,         player_id_,  device_id_,     current_song_id_or_empty(),
                         request_id,       channel_data_snapshot(),      shared_->failed_play_request_id,
                         *event_tx_,       play_status()};
        // Takes the executor from the options, else the one this coroutine runs on, else the
        // blocking pool. The task's handle is dropped, so the watcher runs detached.
        runtime::Executor* executor = options_.executor ? options_.executor : runtime::current_executor();
        if (executor == nullptr) executor = &blocking_pool();
        (void)runtime::spawn(*executor, watch_song_reader(std::move(reader_rx), std::move(ctx)));
    }

    detail::SongEndContext end_context{song_duration_ms,         player_id_,  device_id_, current_song_id_or_empty(),
                                       request_id,               channel_data_snapshot(),
                                       shared_->failed_play_request_id, *event_tx_};

    // Held until the chain is on the sink. restore_song() locks the same object to read the URL,
    // so it waits while this load is working.
    auto song_guard = co_await current_song_->lock();
    const song::Song song_copy = *song_guard;
    auto opened = co_await song::song_reader_open_on(blocking_pool(), song_copy, reader_base_path_, options_.monitor,
                                                     song::event_sender(std::move(reader_tx)), options_.stream);
    if (!opened) co_return fail_load(MultiChannelPlayerError::other(opened.error().message));

    const std::string channels_debug = debug_string(channel_data_snapshot());
    log::trace(kTarget, "Building decoder for song: Some({}) for Player Id: {}, Device: {}, Channel: {}",
               runtime::debug_quote(song_id), *player_id_, *device_id_, channels_debug);

    using Built = std::expected<std::unique_ptr<cadro::UniformSource>, cadro::DecoderError>;
    // Building the decoder reads from the stream and can block for as long as the data takes, so
    // it runs on the pool. The reader is moved into the job, which is why the lambda is mutable.
    auto build = runtime::spawn_blocking(
        blocking_pool(), [reader = std::move(*opened), rate = sample_rate_]() mutable -> Built {
            // Asked for before the reader is handed to the builder, as it is empty here after the
            // move.
            const auto length = reader->byte_len();
            cadro::DecoderBuilder builder;
            builder.data(std::move(reader)).format_hint("mp3").seekable(true).gapless_playback(true);
            builder.stream_length(length);
            auto decoder = cadro::decoder_new(std::move(builder));
            if (!decoder) return std::unexpected(decoder.error());
            const std::uint16_t channels = (*decoder)->channels();
            // resample_to_device: the decoder's own channels at the device's rate
            return std::make_unique<cadro::UniformSource>(std::move(*decoder), channels, rate);
        });
    auto built = co_await build;
    // There are two layers of failure: first the job itself, which may have broken off, then the
    // decoder's own result inside it. They become TaskError and DecoderError.
    if (!built) co_return fail_load(MultiChannelPlayerError::task_error(built.error().text));
    if (!*built) co_return fail_load(MultiChannelPlayerError::decoder_error(built->error()));
    log::trace(kTarget, "Resampled source created for song: Some({}) for Player Id: {}, Device: {}, Channel: {}",
               runtime::debug_quote(song_id), *player_id_, *device_id_, channels_debug);

    // wrap_with_events, then the append.
    detail::ChainSettings settings;
    // Hands over the shared object and not a copy, so a later set_channel() reaches a song that is
    // already playing. Outside advanced mode it stays unset.
    if (is_advanced_mode_) settings.channel_volumes = shared_->channel_volumes;
    settings.decode_ahead = options_.decode_ahead;
    settings.unix_now_ms = options_.unix_now_ms;
    auto progress = std::make_shared<detail::DecodeProgress>();
    auto chain = detail::start_song_chain(std::move(**built), std::move(settings), std::move(end_context), progress);
    // Replaced once the new chain exists, so after a failed load decode_ahead() still reports on
    // the song before.
    shared_->progress = std::move(progress);
    {
        std::lock_guard lock(sink_->mutex);
        sink_->sink.append(std::move(chain));
        // Set under the same lock as the append, so no other call reaches the sink in between. The
        // exchange empties the value, and later songs do not inherit it.
        if (shared_->volume_for_next_song) sink_->sink.set_volume(*std::exchange(shared_->volume_for_next_song, std::nullopt));
    }
    song_guard.unlock();

    // play() sends the Playing event itself when it resumes the sink. Without autoplay the state
    // found here is announced, and a song that is already playing needs no event.
    if (autoplay) {
        play();
    } else {
        const auto status = play_status();
        if (status == PlayStatus::Paused || status == PlayStatus::Stopped) {
            PlayerEvent e = state_event(status == PlayStatus::Paused ? PlayerEventType::Paused : PlayerEventType::Stopped);
            e.song_duration = given_ms;
            send_player_event(std::move(e));
        }
    }

    // Comes last, because a seek needs the source on the sink. If it fails, its error is the
    // result of the load, although the song stays loaded.
    if (position_ms != 0) co_return co_await seek(position_ms);
    co_return PlayerResult{};
}

// ------------------------------------------------------------------- seek

runtime::Task<PlayerResult> MultiChannelPlayer::seek(std::uint64_t position_ms) {
    if (!sink_) co_return std::unexpected(MultiChannelPlayerError::not_initialized("Sink not initialized"));
    {
        std::lock_guard lock(sink_->mutex);
        // With no song there is nowhere to seek, which counts as success and sends no event.
        if (!sink_->sink.has_source()) co_return PlayerResult{};
    }
    const cadro::Duration target = cadro::Duration::from_millis(position_ms);
    // The job holds its own reference to the sink, so an interrupt() that drops sink_ meanwhile
    // does not take it away. The lock above is released by now, so this coroutine does not hold it
    // while it waits.
    auto job = runtime::spawn_blocking(blocking_pool(), [sink = sink_, target] {
        return single_source_sink::seek_on_blocking_pool(sink, target);
    });
    auto done = co_await job;
    if (!done) co_return std::unexpected(MultiChannelPlayerError::task_error(done.error().text));
    if (!*done) {
        const auto& failure = done->error();
        // The failure is either the decoder's seek error, passed on with its kind, or a seek that
        // got no answer. For the latter the text tells a timeout from a song that ended first.
        if (const auto* seek_error = std::get_if<cadro::SeekError>(&failure)) {
            co_return std::unexpected(MultiChannelPlayerError::seek_error(*seek_error));
        }
        const bool timed_out = std::get<single_source_sink::SeekFailure>(failure) == single_source_sink::SeekFailure::TimedOut;
        co_return std::unexpected(MultiChannelPlayerError::other(
            timed_out ? fmt::format("Seek to {} ms got no answer within {} ms", position_ms, options_.seek_timeout.count())
                      : fmt::format("Seek to {} ms was dropped: the song ended first", position_ms)));
    }
    send_player_event(state_event(PlayerEventType::Seeked));
    co_return PlayerResult{};
}

// ------------------------------------------------------------ device loss

void MultiChannelPlayer::interrupt() {
    // A second loss before the restore must not save again: the sink is gone by then, and position
    // 0, Stopped and full volume would replace the real state.
    if (has_saved_state_) return;
    saved_position_ms_ = get_position_ms();
    // Read before pause() below, which would turn Playing into Paused and keep the song from
    // resuming after the restore.
    saved_play_status_ = play_status().value_or(PlayStatus::Stopped);
    saved_volume_ = get_volume();
    has_saved_state_ = true;
    // Pauses while the sink still exists, so that the event carries the real position.
    pause();
    sink_.reset();
}

runtime::Task<void> MultiChannelPlayer::restore_song(cadro::MixerHandle mixer, bool skip_resume) {
    if (!has_saved_state_) co_return;
    const std::uint64_t position = saved_position_ms_;
    const bool autoplay = !skip_resume && (saved_play_status_ == PlayStatus::Playing ||
                                           saved_play_status_ == PlayStatus::Loading);
    const float volume = saved_volume_;
    // The saved state is copied out and cleared before the first co_await, so a device lost again
    // during the load can be saved by a new interrupt().
    saved_position_ms_ = 0;
    saved_play_status_ = PlayStatus::Stopped;
    saved_volume_ = 1.0f;
    has_saved_state_ = false;
    // Created even when there is no song to bring back, so the next load has a sink to play on.
    sink_ = std::make_shared<LockedSink>(std::move(mixer),
                                         single_source_sink::SinkOptions{options_.clock, options_.seek_timeout});
    if (!current_song_) co_return;

    std::optional<std::string> url;
    {
        // Scoped so that the lock is released before load_song(), which puts a new object in
        // current_song_ and would wait on a lock still held for it.
        auto guard = co_await current_song_->lock();
        url = guard->signed_url;
    }
    const SongDuration duration = current_song_duration_;
    const std::string id = *current_song_id_or_empty();
    // Left for load_song() to apply along with the append, as the volume belongs to a song that is
    // not on the new sink yet.
    shared_->volume_for_next_song = volume;
    const PlayerResult result = co_await load_song(id, std::move(url), duration, position, autoplay);
    // A load that failed before the append has not used the value up. Left in place, it would
    // change the volume of some later, unrelated song.
    shared_->volume_for_next_song.reset();
    // The task returns nothing, so the log is where the caller's side can learn of it. The load
    // may also have sent LoadFailed.
    if (!result) log::error(kTarget, "Failed to restore song: Err({})", result.error().debug());
}

}  // namespace qv::multi_channel_player
