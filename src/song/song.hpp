#pragma once
// Song sources: the byte source of one song, read from its downloaded file
// or streamed from its signed URL while it downloads.
//
//   auto reader = song_reader_open(song, storage_dir, std::nullopt, sender);
//
// A reader reports at most one SongReaderEvent through the sender given to
// song_reader_open: Loaded when the whole song is available (a local file at
// once, a stream once its download covers the song), LoadFailed when a
// stream stalled. An open that fails sends nothing. Releasing a remote
// reader cancels its download and removes its temporary file.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "audio/mixing/mixing.hpp"
#include "platform/http/http.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::song {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

enum class IoErrorKind { NotFound, Other };

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;
};

// ----------------------------------------------------------------- Song

struct Song {
    std::string id;
    std::optional<std::string> signed_url;          // an absolute URL
    std::optional<std::filesystem::path> local_path;  // <dir>/songs/<id>.tirv
    Duration duration{0};
};

// A song id is used as a file name only when it is one safe path component:
// letters, digits, '-', '_' and '.', and neither "." nor "..".
bool is_safe_song_id(std::string_view id);

// url_text is dropped when it does not parse as an absolute URL; an absent
// duration is zero. local_path is song_local_path(local_data_dir, id).
Song song_new(std::string id, std::optional<std::string_view> url_text,
              const std::optional<std::filesystem::path>& local_data_dir, std::optional<Duration> duration);

// <dir>/songs/<id>.tirv; none without a directory or for an unsafe id.
std::optional<std::filesystem::path> song_local_path(const std::optional<std::filesystem::path>& local_data_dir,
                                                     std::string_view id);

// True when local_path is set and something (even a folder) is there.
bool song_has_local_file(const Song& song);

// ------------------------------------------------------- Reader events

enum class SongReaderEventType : std::uint8_t { Loaded = 1, LoadFailed = 2 };

struct SongReaderEvent {
    SongReaderEventType event_type;
    friend bool operator==(const SongReaderEvent&, const SongReaderEvent&) = default;
};

std::string_view to_string(SongReaderEventType type);  // "Loaded", "LoadFailed"
std::string debug_string(const SongReaderEvent& event);  // "SongReaderEvent { event_type: Loaded }"

// The sending end of the consumer's event channel. Must not block; fails
// (with the send error's text) when the receiving end is gone. Dropping
// every copy closes the channel.
using SongEventSender = std::function<std::expected<void, std::string>(SongReaderEvent)>;

// The sender of a runtime channel (usually unbounded_channel<SongReaderEvent>()).
inline SongEventSender event_sender(runtime::Sender<SongReaderEvent> tx) {
    return [tx = std::move(tx)](SongReaderEvent event) -> std::expected<void, std::string> {
        if (auto sent = tx.try_send(event); !sent) return std::unexpected(std::string(sent.error().what()));
        return {};
    };
}

// ------------------------------------------------ Download state, monitor

enum class DownloadStatus : std::uint8_t { NotStarted = 0, Downloading = 1, Completed = 2, Cancelled = 3 };

struct DownloadMonitorConfig {
    Duration check_interval = 500ms;  // pause before every check
    Duration stall_timeout = 5s;      // stalled time that ends the download
    Duration min_progress = 50ms;     // least gain of song time per check
    Duration progress_threshold = 5ms;  // progress at or below which a check is skipped
    // A stream that brought fewer bytes than this share of the song's byte
    // rate (min_rate_floor bytes a second when that rate is unknown) over
    // the last stall_timeout has stalled, whatever its song time says.
    double min_rate_share = 0.125;
    std::uint64_t min_rate_floor = 2048;
    // A stream that has not made its first second of audio ready by then
    // has failed.
    Duration load_timeout = 30s;
};

// A value behind a reader-writer lock, shared by handle.
template <class T>
class Cell {
public:
    explicit Cell(T value) : value_(value) {}
    T read() const {
        std::shared_lock lock(mutex_);
        return value_;
    }
    void write(T value) {
        std::unique_lock lock(mutex_);
        value_ = value;
    }
    // Replaces the value with f(value) under one write lock.
    template <class F>
    void update(F&& f) {
        std::unique_lock lock(mutex_);
        value_ = std::forward<F>(f)(value_);
    }

private:
    mutable std::shared_mutex mutex_;
    T value_;
};

// The download state of one remote reader. Shared with its monitor behind
// SharedSongDownload::mutex; the two cells are also written by the stream's
// progress callback without that mutex (lock order: mutex, then a cell).
struct SongDownload {
    Song song;
    std::shared_ptr<Cell<Duration>> download_progress;
    std::shared_ptr<Cell<DownloadStatus>> download_status;
    std::optional<http::CancellationHandle> cancellation_token;
};

struct SharedSongDownload {
    std::mutex mutex;  // guards download
    SongDownload download;
};

SongDownload song_download_new(Song song);
std::expected<Duration, IoError> get_download_progress(const SongDownload& download);
std::expected<DownloadStatus, IoError> get_download_status(const SongDownload& download);
// Caller holds the SharedSongDownload mutex.
std::expected<void, IoError> cancel_download(SongDownload& download);

// One check of the monitor, without its waiting (see download_monitor).
struct MonitorState {
    Duration last_progress{0};
    Duration stalled{0};
};
enum class MonitorVerdict { Cancelled, Completed, Skipped, Progressing, Stalled };
MonitorVerdict monitor_check(MonitorState& state, const DownloadMonitorConfig& config, bool cancelled, bool complete,
                             Duration progress);

// The byte side of a stream's monitor, one check at a time on the monitor's
// clock (every check_interval): the rate over the last stall_timeout, the
// first second of audio by load_timeout, and the retry of a silent
// transfer. One state machine: a retry happens only between verdicts, and
// never resets the stall judgement.
struct StreamLimits {
    Duration check_interval = 500ms;
    Duration stall_timeout = 5s;
    Duration retry_after = 5s;         // silence before the transfer is asked again
    Duration load_timeout = 30s;
    double min_bytes_per_second = 0;
    std::uint64_t first_second_bytes = 0;
};
// Limits for a song: its byte rate is content_length / duration when both
// are known, else unknown (the floors apply). A retry_delay not shorter than
// the stall limit never retries a silent transfer: the verdict comes first.
StreamLimits stream_limits(const DownloadMonitorConfig& config, std::optional<std::uint64_t> content_length,
                           Duration duration, std::chrono::milliseconds retry_delay);

struct StreamWatchState {
    std::deque<std::uint64_t> received{};  // bytes received at the last checks, newest last
    Duration elapsed{0};                   // since the download started
    Duration silent{0};                    // since bytes last came (or the last retry)
    bool first_second = false;             // the first second of audio was ready once
};
enum class StreamVerdict { Fine, Retry, Stalled, TimedOut };
// received: bytes stored so far; ready: bytes read plus ready at the reader.
StreamVerdict stream_check(StreamWatchState& state, const StreamLimits& limits, std::uint64_t received,
                           std::uint64_t ready);

// "5s", "500ms", "1s 500ms".
std::string format_compact_duration(Duration d);

// --------------------------------------------------------------- Readers

// Settings of the HTTP side of remote readers; tests shorten the delays and
// trust their own certificate.
struct StreamConfig {
    http::ClientOptions client{};  // connect timeout 5 s
    // A transfer silent this long is asked again, unless the monitor's stall
    // limit ended the load first; the monitor's checks decide, on its clock.
    std::chrono::milliseconds retry_delay{5000};
    // The clock of the stream's retry delay and of the download monitor's
    // checks; null: real time. With a runtime::ManualClock every check runs
    // inside advance(), one per check_interval advanced. Must outlive the reader.
    runtime::Clock* clock = nullptr;
};

// Bytes read before the first read of a stream returns: five seconds of
// audio at the song's average byte rate, else 128 KiB.
std::uint64_t prefetch_size(std::optional<std::uint64_t> content_length, Duration duration);

class LocalSongReader final : public cadro::SongReader {
public:
    explicit LocalSongReader(Song song) : song_(std::move(song)) {}
    ~LocalSongReader() override;
    LocalSongReader(const LocalSongReader&) = delete;
    LocalSongReader& operator=(const LocalSongReader&) = delete;

    std::expected<void, IoError> open();

    std::expected<std::size_t, cadro::IoError> read(std::span<std::byte> buf) override;
    std::expected<std::uint64_t, cadro::IoError> seek(std::int64_t offset, cadro::SeekWhence whence) override;
    std::optional<std::uint64_t> byte_len() const override { return size_; }

private:
    Song song_;
    std::optional<std::uint64_t> size_;
    int fd_ = -1;
};

class RemoteSongReader final : public cadro::SongReader {
public:
    RemoteSongReader(Song song, SongEventSender event_tx, std::optional<std::filesystem::path> storage_dir,
                     DownloadMonitorConfig monitor_config, StreamConfig stream_config = {});
    // Cancels the download, ends the monitor and removes the temporary file.
    ~RemoteSongReader() override;
    RemoteSongReader(const RemoteSongReader&) = delete;
    RemoteSongReader& operator=(const RemoteSongReader&) = delete;

    // Sends the GET, waits for the response head, starts the download and
    // its monitor. Blocks the calling thread until the head arrives.
    std::expected<void, IoError> open();

    std::expected<std::size_t, cadro::IoError> read(std::span<std::byte> buf) override;
    std::expected<std::uint64_t, cadro::IoError> seek(std::int64_t offset, cadro::SeekWhence whence) override;
    std::optional<std::uint64_t> byte_len() const override { return content_length_; }

    // For tests and diagnostics.
    std::shared_ptr<SharedSongDownload> song_download() const { return song_download_; }
    std::optional<std::filesystem::path> temp_path() const;

private:
    void start_download_monitor();

    Song song_;
    SongEventSender event_tx_;
    std::optional<std::filesystem::path> storage_dir_;
    DownloadMonitorConfig monitor_config_;
    StreamConfig stream_config_;
    std::shared_ptr<SharedSongDownload> song_download_;
    std::optional<std::uint64_t> content_length_;
    std::unique_ptr<http::StreamingDownload> stream_;
    // Runs the monitor's checks ("song-monitor"); destroying it ends them.
    std::unique_ptr<runtime::TimerQueue> monitor_;
};

// Opens the song's local file when there is one (Loaded is sent before this
// returns), else streams its signed URL (the event comes later from the
// monitor). An unsafe song id is refused. Blocks until a stream's response
// head arrived; call it from a thread that may block.
std::expected<std::unique_ptr<cadro::SongReader>, IoError> song_reader_open(
    const Song& song, const std::optional<std::filesystem::path>& storage_dir,
    std::optional<DownloadMonitorConfig> monitor_config, SongEventSender event_tx, const StreamConfig& stream_config = {});

using OpenResult = std::expected<std::unique_ptr<cadro::SongReader>, IoError>;

// song_reader_open as a task: the open runs on pool, so the awaiting task's
// worker is not blocked while the response head is awaited.
runtime::Task<OpenResult> song_reader_open_on(runtime::BlockingPool& pool, Song song,
                                              std::optional<std::filesystem::path> storage_dir,
                                              std::optional<DownloadMonitorConfig> monitor_config,
                                              SongEventSender event_tx, StreamConfig stream_config = {});

}  // namespace qv::song
