#pragma once
// The offline store: song files under "<local data>/songs", the store of
// downloaded songs "downloaded_songs.json" that the page shares through the
// host's store plug-in, playlist downloads, and the download manager that
// serves the download channel.
//
//   auto manager = download_manager_new(app, {command_runtime(), blocking_pool});
//   download_manager_run(manager, std::move(receiver));   // until the channel closes
//
// Song files and their records move together: a song is written to a
// temporary file beside its place, renamed into place once its whole body
// arrived, and recorded in "songs" only after the rename; a deletion
// removes the record before the file and puts it back when the file stays.
// One lock per manager orders these steps across downloads and deletions,
// and at start-up the manager drops what an interrupted run left behind
// (temporary files, files without a record, records without a file).
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/host.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/common/common.hpp"
#include "src/song/song.hpp"

namespace qv::download_manager {

inline constexpr std::string_view kStoreName = "downloaded_songs.json";
inline constexpr std::string_view kSongsKey = "songs";
inline constexpr std::string_view kPlaylistsKey = "playlists";
inline constexpr std::string_view kSongsDirName = "songs";
// Where the song reader buffers a download's stream; emptied at start-up.
inline constexpr std::string_view kPartialDirName = ".partial";

inline constexpr std::string_view kStoreOpenError = "Could not create or open songs store.";
inline constexpr std::string_view kStoreSaveError = "Failed to save store.";

inline constexpr std::string_view kStatusLoading = "loading";
inline constexpr std::string_view kStatusDownloaded = "downloaded";
// A playlist whose removal began; finished at the next start, never resumed.
inline constexpr std::string_view kStatusDeleting = "deleting";

using StoreResult = std::expected<void, std::string>;

// ------------------------------------------------- store of downloaded songs
//
// Each operation opens the shared store "downloaded_songs.json" through the
// store plug-in's registry in the app's managed state, changes one key
// atomically under the store's lock (so the page's entry writes and other
// back-end writers are never lost), and saves. Any thread; blocks while the
// store file is written. Errors: kStoreOpenError, kStoreSaveError.

// Adds (remove = false) or removes the playlist id in the song's list. True
// when a removal left the song without any playlist (its member is gone).
std::expected<bool, std::string> update_song_playlists(const host::AppHandle& app, std::string_view song_id,
                                                       bool remove, std::string_view playlist_id);
StoreResult mark_playlist_loading(const host::AppHandle& app, std::string_view playlist_id);
StoreResult mark_playlist_downloaded(const host::AppHandle& app, std::string_view playlist_id);
StoreResult remove_playlist_entry(const host::AppHandle& app, std::string_view playlist_id);

// "<local data>/songs/<id>.tirv"; none without a local data directory or
// for an id that is not one safe file name.
std::optional<std::filesystem::path> downloaded_song_path(const std::optional<std::filesystem::path>& local_data_dir,
                                                          std::string_view song_id);

// ------------------------------------------------------- download manager

// Where downloads run: playlist tasks and their watchers on `tasks`, file
// and network work on `blocking`. Both must outlive every download.
struct Runtime {
    runtime::Executor& tasks;
    runtime::BlockingPool& blocking;
};

// Reader settings; tests shorten the stall limits and trust their server.
struct Settings {
    std::optional<song::DownloadMonitorConfig> monitor{};  // none: the reader's defaults
    song::StreamConfig stream{};
};

class ActiveDownloads;

struct DownloadManager {
    host::AppHandle app;
    std::optional<std::filesystem::path> local_data_dir;  // none when the host cannot resolve it
    Runtime runtime;
    Settings settings;
    // Orders "file renamed, then recorded" against "record removed, then file
    // deleted" and clearing, so no song keeps a record without its file.
    std::shared_ptr<std::mutex> files_mutex = std::make_shared<std::mutex>();
    // The playlist downloads under way, for deletions and clearing to cancel.
    std::shared_ptr<ActiveDownloads> active;
};

// Resolves the local data directory (none when that fails).
DownloadManager download_manager_new(host::AppHandle app, Runtime runtime, Settings settings = {});

// A thread that may block. Brings the song files and "songs" in line after
// an interrupted run (see the file comment), then carries out the channel's
// messages one at a time, in order, until every sender is gone.
std::expected<void, std::string> download_manager_run(DownloadManager& manager, DownloadReceiver receiver);

// The worker's body: download_manager_new, then download_manager_run.
void download_manager_thread_main(host::AppHandle app, DownloadReceiver receiver, Runtime runtime,
                                  Settings settings = {});

// Removes unfinished downloads' temporary files, song files that "songs" does
// not list and members of "songs" whose file is missing, and finishes the
// deletions an earlier run began (entries "deleting": the playlist leaves
// every song's list, songs no playlist holds lose their record and file, and
// the entry goes). Called by download_manager_run before its first message;
// never while downloads run.
void reconcile_downloaded_songs(const DownloadManager& manager);

// Cancels every download under way (none records anything afterwards), then
// empties the store and deletes every song file. Failures are logged.
void clear_downloaded_storage(const DownloadManager& manager);

// Bytes below `path` (a directory walked without following links, or one
// file; 0 when nothing is there). Entries that cannot be read are skipped;
// only an unreadable `path` itself is an error.
std::expected<std::uint64_t, std::string> compute_storage_usage(const std::filesystem::path& path);
std::expected<std::uint64_t, std::string> directory_size(const std::filesystem::path& dir);

// "1023 bytes", "1.50 KB", "1024.00 KB", "1.00 MB", "2.00 GB" (powers of 1024).
std::string format_storage_size(std::uint64_t bytes);

// First cancels the playlist's downloads under way, queued songs included
// (a partial deletion: only of the songs it removes), so that none of them
// records anything afterwards. A whole deletion then marks the playlist
// "deleting" (when it has an entry; the page never resumes that status and
// the next start finishes it). Removes the playlist from each song's list and
// deletes the files no playlist holds any more, then removes the entry, or,
// after a partial deletion, marks it "downloaded" unless a download of it
// still runs. Stops with the store's error text, or "Failed to delete audio
// file: <reason>" when a file stays (its record is put back; a whole
// deletion's status stays "deleting").
std::expected<void, std::string> delete_playlist_songs(const DownloadManager& manager, const std::string& playlist_id,
                                                       const std::vector<SongData>& songs, bool is_partial_deletion);

// Marks the playlist "loading" and starts its download as a detached task on
// manager.runtime.tasks; returns at once. The playlist ends "downloaded"
// when every song was written and recorded, or without an entry when any
// song failed; songs a partial deletion removed meanwhile are skipped, and a
// download a whole deletion or clearing cancelled records nothing more, its
// end included. The handle lets tests wait for the end; the manager drops it.
runtime::JoinHandle<void> start_playlist_download(const DownloadManager& manager, std::string playlist_id,
                                                  std::vector<SongData> songs);

}  // namespace qv::download_manager
