#pragma once
// What the download manager's files share and nobody else uses.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/plugins/plugins.hpp"
#include "src/download_manager/download_manager.hpp"

namespace qv::download_manager {

// The shared store instance; logs the registry's reason when it cannot open.
std::expected<std::shared_ptr<host::plugins::Store>, std::string> open_song_store(const host::AppHandle& app);
// Saves the store; kStoreSaveError (and a log line with the reason) on failure.
StoreResult save_song_store(host::plugins::Store& store);
// The string elements of a "songs" member, others dropped.
std::vector<std::string> playlist_ids_of(const host::plugins::StoreValue& value);
// Sets the playlist's status. With only_when_present, a playlist without an
// entry is left without one (answer false, nothing saved). Answers whether
// the entry was there.
// The "status" of a playlist entry; empty when there is none.
std::string playlist_status_of(const host::plugins::StoreValue& entry);
// Whether "playlists" holds the playlist (nothing is saved).
std::expected<bool, std::string> playlist_has_entry(const host::AppHandle& app, std::string_view playlist_id);
std::expected<bool, std::string> mark_playlist(const host::AppHandle& app, std::string_view playlist_id,
                                               std::string_view status, bool only_when_present);

// How a song file being written starts: a character no song id holds
// (ids are letters, digits, '-', '_' and '.'), so no song's file is ever
// taken for an unfinished one.
inline constexpr std::string_view kTemporarySongPrefix = "~";

// One playlist download as deletions and clearing reach it. Whether a song
// may still be recorded is asked under the manager's files lock, and a
// deletion changes the answer under that lock, so once a deletion holds it
// nothing of what it cancelled is recorded any more.
class RunningDownload {
public:
    explicit RunningDownload(std::string playlist_id) : playlist_id_(std::move(playlist_id)) {}

    const std::string& playlist_id() const { return playlist_id_; }
    // The whole download was cancelled: it records nothing, not even its end.
    bool cancelled() const;
    // The song may be fetched and recorded for this playlist.
    bool wants(const std::string& song_id) const;

    // The song being fetched, its stream (none for a local file) and the
    // stream's buffer file; cleared with song_ended.
    void song_started(const std::string& song_id, std::shared_ptr<song::SharedSongDownload> stream,
                      std::optional<std::filesystem::path> buffer);
    void song_ended();

    // Cancels the download (all songs when `songs` is none, else those
    // songs): a cancelled song's stream stops and its buffer file goes.
    void cancel(const std::vector<std::string>* songs);

private:
    const std::string playlist_id_;
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::set<std::string> dropped_;
    std::string current_song_;
    std::shared_ptr<song::SharedSongDownload> current_stream_;
    std::optional<std::filesystem::path> current_buffer_;
};

// The manager's running playlist downloads.
class ActiveDownloads {
public:
    void add(std::shared_ptr<RunningDownload> download);
    void remove(const RunningDownload* download);
    // Cancels the downloads of `playlist_id` (of every playlist when none);
    // see RunningDownload::cancel for `songs`. Answers how many it reached.
    std::size_t cancel(const std::optional<std::string>& playlist_id, const std::vector<std::string>* songs);
    // A download of the playlist runs that was not cancelled as a whole.
    bool running(const std::string& playlist_id) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<RunningDownload>> running_;
};

std::filesystem::path songs_dir(const std::filesystem::path& local_data_dir);
std::filesystem::path partial_dir(const std::filesystem::path& local_data_dir);

}  // namespace qv::download_manager
