// Playlist downloads: one detached task per playlist fetches its songs one
// after another through the song reader (whose stream buffers under
// ".partial"); one watcher task per song hears the reader's load event. A
// song's file is written to a temporary file beside its place, renamed into
// place when whole, and recorded only after the rename.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <fcntl.h>
#include <fmt/format.h>
#include <span>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/download_manager/download_manager.hpp"
#include "src/download_manager/internal.hpp"

namespace qv::download_manager {
namespace fs = std::filesystem;

namespace {

constexpr auto kTarget = log::target::download_manager;
constexpr std::size_t kReadChunk = 256 * 1024;
// Longest duration a Song holds in nanoseconds without overflow.
constexpr std::uint64_t kMaxDurationSeconds = 9'000'000'000ULL;

struct PlaylistDownload {
    std::string playlist_id;
    std::vector<SongData> songs;
    host::AppHandle app;
    std::optional<fs::path> local_data_dir;
    Runtime runtime;
    Settings settings;
    std::shared_ptr<std::mutex> files_mutex;
    std::shared_ptr<ActiveDownloads> active;
    // What deletions and clearing cancel.
    std::shared_ptr<RunningDownload> run;
    // Set by any failing step of the task or its watchers; never cleared.
    std::atomic<bool> failed{false};
};

// How one song's download ended.
enum class SongOutcome { Recorded, Failed, Cancelled };

// Stops a stream that brings no byte for twice the monitor's stall limit.
// The reader's own monitor judges progress in song time, so it never calls a
// stream stalled before its first bytes, nor one of a song without a
// duration (loaded at once); without this guard such a download would wait
// for ever. Where the monitor can judge, it acts first. Checks run every
// check_interval on the stream's clock.
class StallGuard {
public:
    StallGuard(cadro::SongReader& reader, const song::DownloadMonitorConfig& config, runtime::Clock* clock,
               std::string song_id) {
        auto* remote = dynamic_cast<song::RemoteSongReader*>(&reader);
        if (!remote) return;  // a local file cannot stall
        watch_ = std::make_shared<Watch>(remote->song_download(), remote->temp_path(), config, std::move(song_id));
        timers_ = std::make_unique<runtime::TimerQueue>(clock ? *clock : runtime::SystemClock::instance(),
                                                        "download-stall");
        timers_->add_repeating(config.check_interval, [watch = watch_] { watch->check(); });
    }
    // Bytes the reader handed out so far.
    void consumed(std::uint64_t total) {
        if (watch_) watch_->consumed.store(total);
    }

private:
    struct Watch {
        Watch(std::shared_ptr<song::SharedSongDownload> download, std::optional<fs::path> temp,
              song::DownloadMonitorConfig config, std::string song_id)
            : download(std::move(download)), temp(std::move(temp)), config(config), song_id(std::move(song_id)) {}

        void check() {
            if (fired) return;
            std::error_code ec;
            std::uint64_t seen = consumed.load();
            if (temp) {
                const auto stored = fs::file_size(*temp, ec);  // what the stream stored so far
                if (!ec) seen += stored;
            }
            if (seen != last) {
                last = seen;
                stalled = {};
                return;
            }
            stalled += config.check_interval;
            if (stalled < 2 * config.stall_timeout) return;
            fired = true;
            log::error(kTarget, "Song {} stalled: no data for {}; its download is stopped", song_id,
                       song::format_compact_duration(2 * config.stall_timeout));
            std::lock_guard lock(download->mutex);
            (void)song::cancel_download(download->download);
        }

        std::shared_ptr<song::SharedSongDownload> download;
        std::optional<fs::path> temp;
        song::DownloadMonitorConfig config;
        std::string song_id;
        std::atomic<std::uint64_t> consumed{0};
        // Touched by the timer thread only.
        std::uint64_t last = 0;
        song::Duration stalled{0};
        bool fired = false;
    };

    std::shared_ptr<Watch> watch_;
    std::unique_ptr<runtime::TimerQueue> timers_;  // goes first: no check runs after it
};

// A song's file while it downloads: a temporary file beside its place, under
// a name no song id takes (the start-up clean-up removes what a killed run
// left), removed unless it was renamed into place.
class SongTempFile {
public:
    static std::expected<SongTempFile, std::string> create(const fs::path& target) {
        std::string name = (target.parent_path() /
                            (std::string(kTemporarySongPrefix) + target.filename().string() + ".tmp-XXXXXX"))
                               .string();
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return std::unexpected(fmt::format("Failed to create a temporary file for {}: {}",
                                                       target.string(), std::strerror(errno)));
        return SongTempFile(fd, std::move(name));
    }
    SongTempFile(SongTempFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}
    SongTempFile& operator=(SongTempFile&&) = delete;
    ~SongTempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    std::expected<void, std::string> write(std::span<const std::byte> bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(fmt::format("Failed to write {}: {}", path_, std::strerror(errno)));
            }
            done += static_cast<std::size_t>(n);
        }
        return {};
    }

    // Flushed to the disk, closed and renamed into place.
    std::expected<void, std::string> commit(const fs::path& target) {
        if (::fsync(fd_) != 0) return std::unexpected(fmt::format("Failed to write {}: {}", path_, std::strerror(errno)));
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return std::unexpected(fmt::format("Failed to write {}: {}", path_, std::strerror(errno)));
        if (::rename(path_.c_str(), target.c_str()) != 0)
            return std::unexpected(fmt::format("Failed to replace {}: {}", target.string(), std::strerror(errno)));
        path_.clear();
        return {};
    }

private:
    SongTempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

// Copies the reader to its end into `file`, a chunk at a time, so a song
// never sits whole in memory; its length, or none (and a log line) when a
// read or a write fails.
std::optional<std::uint64_t> copy_stream_data(cadro::SongReader& reader, SongTempFile& file, const Settings& settings,
                                              const std::string& song_id) {
    StallGuard guard(reader, settings.monitor.value_or(song::DownloadMonitorConfig{}), settings.stream.clock,
                     song_id);
    std::vector<std::byte> chunk(kReadChunk);
    std::uint64_t total = 0;
    for (;;) {
        auto n = reader.read(std::span(chunk));
        if (!n) {
            log::error(kTarget, "Could not read stream data: {}", n.error().message);
            return std::nullopt;
        }
        if (*n == 0) return total;
        if (auto written = file.write(std::span(chunk).first(*n)); !written) {
            log::error(kTarget, "Failed to write audio data into file: {}", written.error());
            return std::nullopt;
        }
        total += *n;
        guard.consumed(total);
    }
}

// The blocking part of one song: copy it into a temporary file beside its
// place, rename that into place and record it. Failed after any failure, each
// logged; Cancelled when a deletion or clearing took the song meanwhile
// (nothing left behind then).
SongOutcome save_song(const PlaylistDownload& d, const song::Song& song, std::unique_ptr<cadro::SongReader> reader) {
    const fs::path& path = *song.local_path;
    const fs::path dir = path.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        log::error(kTarget, "Failed to create directory {}: {}", runtime::debug_quote(dir.string()), ec.message());
        return SongOutcome::Failed;
    }

    const auto expected_length = reader->byte_len();
    auto file = SongTempFile::create(path);
    if (!file) {
        log::error(kTarget, "Failed to write audio data into file: {}", file.error());
        return SongOutcome::Failed;
    }
    const auto length = copy_stream_data(*reader, *file, d.settings, song.id);
    reader.reset();
    if (!d.run->wants(song.id)) {
        log::info(kTarget, "Download of song {} for playlist {} cancelled", song.id, d.playlist_id);
        return SongOutcome::Cancelled;
    }
    if (!length) {
        log::error(kTarget, "Failed to read stream data");
        return SongOutcome::Failed;
    }
    if (expected_length && *length != *expected_length) {
        log::error(kTarget, "Failed to read stream data: song {} ended after {} of {} bytes", song.id, *length,
                   *expected_length);
        return SongOutcome::Failed;
    }

    // Written beside its place and renamed when whole, then recorded, all
    // under the files lock, so a deletion never comes in between; one that
    // came before leaves the song unwritten.
    std::lock_guard files(*d.files_mutex);
    if (!d.run->wants(song.id)) {
        log::info(kTarget, "Download of song {} for playlist {} cancelled", song.id, d.playlist_id);
        return SongOutcome::Cancelled;
    }
    const bool replaces = fs::exists(path, ec);
    if (auto written = file->commit(path); !written) {
        log::error(kTarget, "Failed to write audio data into file: {}", written.error());
        return SongOutcome::Failed;
    }
    auto recorded = update_song_playlists(d.app, song.id, false, d.playlist_id);
    if (!recorded) {
        log::error(kTarget, "Could not update downloaded songs data for song {}: {}", song.id, recorded.error());
        // Unreadable store: a new file would stay without a record. (A failed
        // save keeps the record in memory, and the file with it.)
        if (recorded.error() == kStoreOpenError && !replaces) fs::remove(path, ec);
        return SongOutcome::Failed;
    }
    return SongOutcome::Recorded;
}

runtime::Task<void> watch_song_download(runtime::Receiver<song::SongReaderEvent> events, std::string song_id,
                                        std::shared_ptr<PlaylistDownload> d) {
    auto receiving = events.recv();
    std::optional<song::SongReaderEvent> event = co_await receiving;
    if (!event) co_return;  // the reader went without an event
    if (event->event_type == song::SongReaderEventType::LoadFailed) {
        // A song a deletion cancelled fails on purpose.
        if (!d->run->wants(song_id)) co_return;
        log::error(kTarget, "Load failed for song {}", song_id);
        d->failed.store(true);
    } else {
        log::debug(kTarget, "Load completed for song {}", song_id);
    }
}

runtime::Task<void> run_download(std::shared_ptr<PlaylistDownload> d) {
    std::vector<runtime::JoinHandle<void>> watchers;
    std::optional<fs::path> storage;
    if (d->local_data_dir) storage = partial_dir(*d->local_data_dir);

    for (const SongData& data : d->songs) {
        // Songs a deletion or clearing took are not fetched.
        if (!d->run->wants(data.id)) continue;
        std::optional<song::Duration> duration;
        if (data.duration) duration = std::chrono::seconds(std::min(*data.duration, kMaxDurationSeconds));
        std::optional<std::string_view> url;
        if (data.signed_url) url = *data.signed_url;
        song::Song song = song::song_new(data.id, url, d->local_data_dir, duration);

        // The stream buffers under ".partial", which start-up empties, so an
        // interrupted run leaves none of its bytes behind.
        if (storage) {
            std::error_code ec;
            fs::create_directories(*storage, ec);
        }
        auto channel = runtime::unbounded_channel<song::SongReaderEvent>();
        auto opening = song::song_reader_open_on(d->runtime.blocking, song, storage, d->settings.monitor,
                                                 song::event_sender(std::move(channel.first)), d->settings.stream);
        song::OpenResult opened = co_await opening;
        if (!opened) {
            if (!d->run->wants(song.id)) continue;
            log::error(kTarget, "Could not open SongReader for song {}: {}", song.id, opened.error().message);
            d->failed.store(true);
            continue;
        }
        watchers.push_back(
            runtime::spawn(d->runtime.tasks, watch_song_download(std::move(channel.second), song.id, d)));

        // From here a deletion stops the stream and removes its buffer file.
        if (auto* remote = dynamic_cast<song::RemoteSongReader*>(opened->get())) {
            d->run->song_started(song.id, remote->song_download(), remote->temp_path());
        } else {
            d->run->song_started(song.id, nullptr, std::nullopt);
        }
        if (!song.local_path || !d->run->wants(song.id)) {
            if (!song.local_path) {
                log::error(kTarget, "Could not build song path");
                d->failed.store(true);
            }
            d->run->song_ended();
            // Releasing a stream waits for its threads: not on a task worker.
            auto dropping = runtime::spawn_blocking(d->runtime.blocking,
                                                    [reader = std::move(*opened)]() mutable { reader.reset(); });
            (void)co_await dropping;
            continue;
        }

        auto saving = runtime::spawn_blocking(d->runtime.blocking, [d, song, reader = std::move(*opened)]() mutable {
            return save_song(*d, song, std::move(reader));
        });
        auto saved = co_await saving;
        d->run->song_ended();
        if (!saved) {
            log::error(kTarget, "Failed to read stream data: {}", saved.error().text);
            d->failed.store(true);
        } else if (*saved == SongOutcome::Failed) {
            d->failed.store(true);
        }
    }

    for (auto& watcher : watchers) (void)co_await watcher;

    auto finishing = runtime::spawn_blocking(d->runtime.blocking, [d] {
        // Under the files lock: a playlist deleted or cleared meanwhile gets
        // no entry back.
        std::lock_guard files(*d->files_mutex);
        if (d->run->cancelled()) {
            log::info(kTarget, "Download of playlist {} cancelled", d->playlist_id);
        } else if (d->failed.load()) {
            log::error(kTarget, "Download Failed");
            (void)remove_playlist_entry(d->app, d->playlist_id);
        } else {
            (void)mark_playlist_downloaded(d->app, d->playlist_id);
        }
    });
    auto finished = co_await finishing;
    if (!finished) log::error(kTarget, "Failed to finish download of playlist {}: {}", d->playlist_id, finished.error().text);
}

runtime::Task<void> download_playlist_task(std::shared_ptr<PlaylistDownload> d) {
    try {
        auto running = run_download(d);
        co_await running;
    } catch (const std::exception& e) {
        log::error(kTarget, "Failed to download playlist {}: {}", d->playlist_id, e.what());
    }
    if (d->active) d->active->remove(d->run.get());
}

}  // namespace

// ------------------------------------------------------ running downloads

bool RunningDownload::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool RunningDownload::wants(const std::string& song_id) const {
    std::lock_guard lock(mutex_);
    return !cancelled_ && !dropped_.contains(song_id);
}

void RunningDownload::song_started(const std::string& song_id, std::shared_ptr<song::SharedSongDownload> stream,
                                   std::optional<fs::path> buffer) {
    std::lock_guard lock(mutex_);
    current_song_ = song_id;
    current_stream_ = std::move(stream);
    current_buffer_ = std::move(buffer);
}

void RunningDownload::song_ended() {
    std::lock_guard lock(mutex_);
    current_song_.clear();
    current_stream_.reset();
    current_buffer_.reset();
}

void RunningDownload::cancel(const std::vector<std::string>* songs) {
    std::shared_ptr<song::SharedSongDownload> stream;
    std::optional<fs::path> buffer;
    {
        std::lock_guard lock(mutex_);
        if (songs) {
            dropped_.insert(songs->begin(), songs->end());
        } else {
            cancelled_ = true;
        }
        if (!current_song_.empty() && (cancelled_ || dropped_.contains(current_song_))) {
            stream = current_stream_;
            buffer = current_buffer_;
        }
    }
    if (stream) {
        std::lock_guard lock(stream->mutex);
        (void)song::cancel_download(stream->download);
    }
    // The stream writes through its open file, so the name can go now; the
    // reader's own removal later finds nothing.
    if (buffer) {
        std::error_code ec;
        fs::remove(*buffer, ec);
    }
}

void ActiveDownloads::add(std::shared_ptr<RunningDownload> download) {
    std::lock_guard lock(mutex_);
    running_.push_back(std::move(download));
}

void ActiveDownloads::remove(const RunningDownload* download) {
    std::lock_guard lock(mutex_);
    std::erase_if(running_, [&](const auto& d) { return d.get() == download; });
}

std::size_t ActiveDownloads::cancel(const std::optional<std::string>& playlist_id,
                                    const std::vector<std::string>* songs) {
    std::vector<std::shared_ptr<RunningDownload>> reached;
    {
        std::lock_guard lock(mutex_);
        for (const auto& d : running_)
            if (!playlist_id || d->playlist_id() == *playlist_id) reached.push_back(d);
    }
    for (const auto& d : reached) d->cancel(songs);
    return reached.size();
}

bool ActiveDownloads::running(const std::string& playlist_id) const {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(running_,
                               [&](const auto& d) { return d->playlist_id() == playlist_id && !d->cancelled(); });
}

runtime::JoinHandle<void> start_playlist_download(const DownloadManager& manager, std::string playlist_id,
                                                  std::vector<SongData> songs) {
    (void)mark_playlist_loading(manager.app, playlist_id);
    auto run = std::make_shared<RunningDownload>(playlist_id);
    if (manager.active) manager.active->add(run);
    auto d = std::make_shared<PlaylistDownload>(std::move(playlist_id), std::move(songs), manager.app,
                                                manager.local_data_dir, manager.runtime, manager.settings,
                                                manager.files_mutex, manager.active, std::move(run));
    return runtime::spawn(manager.runtime.tasks, download_playlist_task(std::move(d)));
}

}  // namespace qv::download_manager
