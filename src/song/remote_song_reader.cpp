/*
 * Streams a song over HTTP while a timer judges whether its download gets anywhere. open requests
 * the URL, builds the stream and then starts the monitor; read and seek work only after the stream
 * exists. The stream's progress callback turns byte positions into song time in two shared cells.
 * Each check reads those cells, and if need be the stream's byte counts, to send Loaded or
 * LoadFailed, ask a silent transfer again, or wait. Teardown cancels the download, ends the checks
 * and then drops the stream.
 */
#include <fmt/format.h>

#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/song/song.hpp"

namespace qv::song {

namespace {

constexpr auto kTarget = log::target::remote_song_reader;

cadro::IoError not_initialized() { return cadro::IoError{"Reader not initialized"}; }

std::chrono::milliseconds whole_ms(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); }

// Runs on the stream's download thread; writes the two cells only.
void on_download_progress(const std::string& song_id, Duration duration, std::optional<std::uint64_t> content_length,
                          Cell<Duration>& progress, Cell<DownloadStatus>& status, http::StreamState state,
                          std::uint64_t position) {
    // Writes the full duration rather than a computed share, so the monitor sees the song as
    // covered even when no content length was known.
    if (state == http::StreamState::Complete) {
        progress.write(duration);
        // A reader released meanwhile stays Cancelled.
        status.update([](DownloadStatus s) {
            return s == DownloadStatus::Cancelled ? s : DownloadStatus::Completed;
        });
        log::debug(kTarget, "Completed download of track {}", song_id);
        return;
    }
    // Without a usable length there is no share to compute, and progress keeps its value until
    // Complete. Otherwise song time follows the bytes: position 1,000,000 of 4,000,000 in a 200 s
    // song gives 0.25 and writes 50 s.
    if (content_length && *content_length != 0) {
        const double fraction = static_cast<double>(position) / static_cast<double>(*content_length);
        const double seconds = std::chrono::duration<double>(duration).count();
        progress.write(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds * fraction)));
        log::trace(kTarget, "Download progress of track {}: {:.2f}%", song_id, fraction * 100.0);
    }
}

// One check of a download, every check_interval on the reader's clock: sends
// Loaded once the download covers the song, or cancels it and sends
// LoadFailed once it stalled. Gives true when the monitor's work is done.
struct DownloadMonitor {
    DownloadMonitorConfig config;
    // Shared ownership with the reader; the mutex inside also guards the reader's own cancel.
    std::shared_ptr<SharedSongDownload> shared;
    std::string song_id;
    SongEventSender event_tx;
    // Outlives the monitor: the reader ends the checks before it drops the stream.
    http::StreamingDownload* stream = nullptr;
    StreamLimits limits{};
    // Carried from one check to the next by monitor_check, as watch is by stream_check; a fresh
    // state on every tick would forget the stalled time so far.
    MonitorState state{};
    StreamWatchState watch{};
    bool finished = false;  // a verdict ended the monitoring

    void fail_load(const std::string& why) {
        {
            std::lock_guard lock(shared->mutex);
            // A failed cancel is only logged, so the consumer still gets its LoadFailed. The lock
            // ends with this block, which keeps the sender from running under the mutex.
            if (auto c = cancel_download(shared->download); !c) {
                log::error(kTarget, "Failed to cancel download of song {}: {}", song_id, c.error().message);
            }
        }
        log::info(kTarget, "Song {} stream {}, emitting LOAD_FAILED event", song_id, why);
        if (auto sent = event_tx(SongReaderEvent{SongReaderEventType::LoadFailed}); !sent) {
            log::error(kTarget, "Failed to send LOAD_FAILED event: {}", sent.error());
        }
    }

    // The byte side, after the song-time rule found nothing to end.
    bool check_stream() {
        const auto progress = stream->progress();
        // The limits are judged on bytes here, so a stream whose song time still moves can fail
        // too. False keeps the timer going; true ends the monitoring.
        switch (stream_check(watch, limits, progress.received, progress.ready)) {
            case StreamVerdict::Fine: return false;
            case StreamVerdict::Retry:
                log::debug(kTarget, "Song {} stream brought nothing for {}, asking again", song_id,
                           format_compact_duration(limits.retry_after));
                // Works together with retry_on_request, which open sets: the request for a new
                // attempt comes from this check. Monitoring goes on, since a retry is no verdict
                // on the load.
                stream->retry_now();
                return false;
            case StreamVerdict::Stalled:
                fail_load(fmt::format("stalled for over {} (less than {:.0f} bytes a second)",
                                      format_compact_duration(limits.stall_timeout), limits.min_bytes_per_second));
                return true;
            case StreamVerdict::TimedOut:
                fail_load(fmt::format("made no second of audio ready within {}",
                                      format_compact_duration(limits.load_timeout)));
                return true;
        }
        return true;
    }

    bool check() {
        bool cancelled = false;
        bool complete = false;
        Duration progress{0};
        {
            // Takes a snapshot under the mutex and releases it before acting on the verdict.
            // fail_load locks the same mutex, which is not recursive, so calling it from inside
            // this block would deadlock.
            std::lock_guard lock(shared->mutex);
            const auto& download = shared->download;
            // An unreadable status counts as not cancelled, and unreadable progress as zero and
            // incomplete, so neither can end the load as a success.
            if (auto s = get_download_status(download)) cancelled = *s == DownloadStatus::Cancelled;
            if (auto p = get_download_progress(download)) {
                progress = *p;
                // Both sides drop what is below a millisecond: progress of 180000.2 ms covers a
                // song of 180000.9 ms.
                complete = whole_ms(*p) >= whole_ms(download.song.duration);
            }
        }
        // The song-time rule decides first. Only Skipped and Progressing go on to the byte rule,
        // so one check can give at most one final verdict and one event.
        switch (monitor_check(state, config, cancelled, complete, progress)) {
            case MonitorVerdict::Cancelled:
                // Ends without an event: a cancelled download is neither loaded nor failed.
                log::debug(kTarget, "Download cancelled for song {}", song_id);
                return true;
            case MonitorVerdict::Completed:
                log::debug(kTarget, "Download completed for song {}", song_id);
                // A failed send is logged and not repeated, because the monitoring ends either
                // way.
                if (auto sent = event_tx(SongReaderEvent{SongReaderEventType::Loaded}); !sent) {
                    log::error(kTarget, "Failed to send LOADED event: {}", sent.error());
                }
                return true;
            case MonitorVerdict::Skipped:
                log::debug(kTarget, "Download progress is less than threshold, ignoring progress check");
                return check_stream();
            case MonitorVerdict::Progressing: return check_stream();
            case MonitorVerdict::Stalled:
                log::debug(kTarget, "Download stalled for song {}", song_id);
                fail_load(fmt::format("stalled for over {}", format_compact_duration(config.stall_timeout)));
                return true;
        }
        return true;
    }
};

}  // namespace

// Uses whole seconds and integer division: 4,000,000 bytes over 200.9 s counts as 200 s, so 20,000
// bytes a second and a prefetch of 100,000. A song shorter than one second truncates to zero and
// takes the fixed size, which also avoids a division by zero.
std::uint64_t prefetch_size(std::optional<std::uint64_t> content_length, Duration duration) {
    const auto whole_seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    if (content_length && whole_seconds != 0) return (*content_length / whole_seconds) * 5;
    return 131072;
}

RemoteSongReader::RemoteSongReader(Song song, SongEventSender event_tx, std::optional<std::filesystem::path> storage_dir,
                                   DownloadMonitorConfig monitor_config, StreamConfig stream_config)
    : song_(std::move(song)),
      event_tx_(std::move(event_tx)),
      storage_dir_(std::move(storage_dir)),
      monitor_config_(monitor_config),
      stream_config_(std::move(stream_config)),
      song_download_(std::make_shared<SharedSongDownload>()) {
    // Built from song_, since the parameter was already moved from in the initializer list.
    song_download_->download = song_download_new(song_);
}

std::expected<void, IoError> RemoteSongReader::open() {
    if (!song_.signed_url) {
        return std::unexpected(
            IoError{IoErrorKind::NotFound, fmt::format("Signed Url could not be parsed for song {}", song_.id)});
    }
    const auto& url = *song_.signed_url;
    // Logs get this redacted form, never the signed URL itself.
    const auto shown = http::redact_url(url);
    log::debug(kTarget, "Opening HTTP stream for song {} using url {}", song_.id, shown);

    auto opened = http::open_stream(url, stream_config_.client);
    if (!opened) {
        const auto& text = opened.error().message;  // already without any query
        log::error(kTarget, "Failed to open HTTP stream for song {} using url {}: {}", song_.id, shown, text);
        return std::unexpected(IoError{IoErrorKind::Other, fmt::format("Failed to open HTTP stream: {}", text)});
    }
    // Must be read before the opened response is moved into the stream below.
    content_length_ = opened->content_length();
    const auto prefetch = prefetch_size(content_length_, song_.duration);

    std::shared_ptr<Cell<Duration>> progress;
    std::shared_ptr<Cell<DownloadStatus>> status;
    {
        // Copies the cell handles under the mutex so that the callback can later write through
        // them without it. Downloading is written before the stream exists; written afterwards, it
        // could replace a Completed from a short download that had already ended.
        std::lock_guard lock(song_download_->mutex);
        progress = song_download_->download.download_progress;
        status = song_download_->download.download_status;
        status->write(DownloadStatus::Downloading);
    }

    http::StreamSettings settings;
    settings.prefetch_bytes = prefetch;
    settings.retry_delay = stream_config_.retry_delay;
    settings.retry_on_request = true;  // the monitor asks again, between its verdicts
    settings.clock = stream_config_.clock;
    settings.storage_dir = storage_dir_;
    // Captures copies and shared handles instead of this, so the callback does not depend on the
    // reader's members and keeps both cells alive.
    settings.on_progress = [id = song_.id, duration = song_.duration, length = content_length_, progress,
                            status](http::StreamState state, std::uint64_t position) {
        on_download_progress(id, duration, length, *progress, *status, state, position);
    };
    auto stream = http::StreamingDownload::create(std::move(*opened), std::move(settings));
    if (!stream) return std::unexpected(IoError{IoErrorKind::Other, stream.error().message});

    {
        // Stored before the monitor starts, so that the state fail_load cancels already holds the
        // stream's handle.
        std::lock_guard lock(song_download_->mutex);
        song_download_->download.cancellation_token = (*stream)->cancellation_handle();
    }
    stream_ = std::move(*stream);
    // Comes after stream_ is set, because the monitor takes its raw pointer from there.
    start_download_monitor();
    return {};
}

void RemoteSongReader::start_download_monitor() {
    runtime::Clock& clock = stream_config_.clock ? *stream_config_.clock : runtime::SystemClock::instance();
    monitor_ = std::make_unique<runtime::TimerQueue>(clock, "song-monitor");
    auto monitor = std::make_shared<DownloadMonitor>(DownloadMonitor{
        monitor_config_, song_download_, song_.id, event_tx_, stream_.get(),
        stream_limits(monitor_config_, content_length_, song_.duration, stream_config_.retry_delay)});
    // Checks run one at a time, on the queue's thread (or inside a manual
    // clock's advance); the last one cancels the timer. A check that throws
    // ends the monitoring with one error line.
    auto id = std::make_shared<std::atomic<runtime::TimerId>>(0);
    // A raw pointer is enough inside the callback, which runs only while the queue exists.
    auto* timers = monitor_.get();
    // The callback needs its own timer id to cancel itself, but add_repeating returns that id only
    // after the timer is registered and may already be ticking. The shared atomic passes it
    // across.
    id->store(timers->add_repeating(monitor_config_.check_interval, [monitor, id, timers] {
        if (monitor->finished) return;  // a tick before the id below was stored
        // Set before the check and overwritten by its result. A check that throws never reaches
        // the assignment, so the flag stays true and the timer is cancelled below.
        monitor->finished = true;
        (void)runtime::run_thread_root(kTarget, "monitor the download of song " + monitor->song_id,
                                       [&] { monitor->finished = monitor->check(); });
        if (monitor->finished) timers->cancel(id->load());
    }));
}

RemoteSongReader::~RemoteSongReader() {
    {
        // The lock must be released before monitor_ is reset: the reset waits for a running check,
        // and that check may itself be waiting for this mutex.
        std::lock_guard lock(song_download_->mutex);
        if (auto c = cancel_download(song_download_->download); !c) {
            log::error(kTarget, "Could not cancel download of song {}: {}", song_.id, c.error().message);
        } else {
            log::debug(kTarget, "Cancelled download of song {}", song_.id);
        }
    }
    // No check runs once the queue is gone (one running now finishes first);
    // the checks' copies of the sender go with it.
    monitor_.reset();
    // Dropped after the monitor, whose checks use a raw pointer to this stream.
    stream_.reset();
}

std::optional<std::filesystem::path> RemoteSongReader::temp_path() const {
    if (!stream_) return std::nullopt;
    return stream_->temp_path();
}

std::expected<std::size_t, cadro::IoError> RemoteSongReader::read(std::span<std::byte> buf) {
    // stream_ stays null until an open has got as far as creating the stream, so a failed first
    // open also ends here.
    if (!stream_) return std::unexpected(not_initialized());
    auto n = stream_->read(buf);
    if (!n) return std::unexpected(cadro::IoError{n.error().message});
    return *n;
}

std::expected<std::uint64_t, cadro::IoError> RemoteSongReader::seek(std::int64_t offset, cadro::SeekWhence whence) {
    if (!stream_) return std::unexpected(not_initialized());
    // The three origins map one to one, and the offset is passed on unchanged; unlike the local
    // reader, no sign check is made here.
    http::SeekFrom from = http::SeekFrom::Start;
    switch (whence) {
        case cadro::SeekWhence::Start: from = http::SeekFrom::Start; break;
        case cadro::SeekWhence::End: from = http::SeekFrom::End; break;
        case cadro::SeekWhence::Current: from = http::SeekFrom::Current; break;
    }
    auto pos = stream_->seek(offset, from);
    if (!pos) return std::unexpected(cadro::IoError{pos.error().message});
    return *pos;
}

}  // namespace qv::song
