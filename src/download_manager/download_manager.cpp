// The download manager: the download channel's four messages, storage
// usage, clearing, deletions, and the start-up check of the song files.
#include <sys/stat.h>

#include <fmt/format.h>
#include <set>

#include "platform/log/log.hpp"
#include "src/download_manager/download_manager.hpp"
#include "src/download_manager/internal.hpp"

namespace qv::download_manager {
namespace fs = std::filesystem;

namespace {

constexpr auto kTarget = log::target::download_manager;
constexpr std::string_view kSongSuffix = ".tirv";
// In the name of a song file an older version was writing
// (".<id>.tirv.tmp-XXXXXX"); a song file itself always ends in kSongSuffix.
constexpr std::string_view kLegacyTemporaryInfix = ".tmp-";

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// The song id of a song file's name, when it is one.
std::optional<std::string> song_id_of_file(const std::string& name) {
    if (!name.ends_with(kSongSuffix)) return std::nullopt;
    std::string id = name.substr(0, name.size() - kSongSuffix.size());
    if (!song::is_safe_song_id(id)) return std::nullopt;
    return id;
}

// A song file being written: "~<id>.tirv.tmp-XXXXXX", a name no song file
// can take ('~' is outside the song ids' alphabet), or an older version's.
bool is_temporary_song_file(const std::string& name) {
    if (name.starts_with(kTemporarySongPrefix)) return true;
    return name.starts_with('.') && name.find(kLegacyTemporaryInfix) != std::string::npos && !name.ends_with(kSongSuffix);
}

}  // namespace

fs::path songs_dir(const fs::path& local_data_dir) { return local_data_dir / kSongsDirName; }
fs::path partial_dir(const fs::path& local_data_dir) { return songs_dir(local_data_dir) / kPartialDirName; }

DownloadManager download_manager_new(host::AppHandle app, Runtime runtime, Settings settings) {
    std::optional<fs::path> local;
    if (app) {
        if (auto path = app->path(host::PathKind::LocalData)) local = std::move(*path);
    }
    return DownloadManager{std::move(app), std::move(local), runtime, std::move(settings),
                           std::make_shared<std::mutex>(), std::make_shared<ActiveDownloads>()};
}

// ------------------------------------------------------------- start-up

void reconcile_downloaded_songs(const DownloadManager& manager) {
    if (!manager.local_data_dir) return;
    const fs::path songs = songs_dir(*manager.local_data_dir);
    std::error_code ec;
    fs::remove_all(partial_dir(*manager.local_data_dir), ec);
    if (ec) log::error(kTarget, "Failed to remove unfinished downloads: {}", ec.message());

    std::set<std::string> on_disk;
    if (fs::is_directory(songs, ec)) {
        std::vector<fs::path> unfinished;
        for (fs::directory_iterator it(songs, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (!it->is_regular_file(type_ec)) continue;
            const auto name = it->path().filename().string();
            if (is_temporary_song_file(name)) {
                unfinished.push_back(it->path());
            } else if (auto id = song_id_of_file(name)) {
                on_disk.insert(std::move(*id));
            }
        }
        for (const auto& path : unfinished) {
            std::error_code remove_ec;
            fs::remove(path, remove_ec);
            if (remove_ec) log::error(kTarget, "Failed to remove unfinished song file {}: {}", path.string(), remove_ec.message());
        }
    }
    auto store = open_song_store(manager.app);
    if (!store) {
        log::error(kTarget, "Could not check downloaded songs: {}", store.error());
        return;
    }

    std::lock_guard files(*manager.files_mutex);
    // Deletions an earlier run began: their playlists leave every song's
    // list, then their entries go. Songs no playlist holds any more lose
    // their record here and their file below.
    std::set<std::string> deleting;
    (*store)->update(kPlaylistsKey, [&](std::optional<host::plugins::StoreValue>& value) {
        if (!value || !value->is_object()) return;
        for (const auto& [id, entry] : value->items())
            if (playlist_status_of(entry) == kStatusDeleting) deleting.insert(id);
    });
    std::vector<std::string> unrecorded;
    std::vector<std::string> missing;
    std::vector<std::string> released;
    (*store)->update(kSongsKey, [&](std::optional<host::plugins::StoreValue>& value) {
        if (!value || !value->is_object()) {
            unrecorded.assign(on_disk.begin(), on_disk.end());
            return;
        }
        std::set<std::string> recorded;
        for (auto& [id, playlists] : value->items()) {
            auto held = playlist_ids_of(playlists);
            const bool was_held = !held.empty();
            if (!deleting.empty() && std::erase_if(held, [&](const auto& p) { return deleting.contains(p); }) > 0) {
                playlists = held;
                if (held.empty() && was_held) {
                    released.push_back(id);
                    continue;
                }
            }
            if (!held.empty() && on_disk.contains(id)) {
                recorded.insert(id);
            } else {
                missing.push_back(id);
            }
        }
        for (const auto& id : released) value->erase(id);
        for (const auto& id : missing) value->erase(id);
        for (const auto& id : on_disk)
            if (!recorded.contains(id)) unrecorded.push_back(id);
    });
    if (!deleting.empty()) {
        (*store)->update(kPlaylistsKey, [&](std::optional<host::plugins::StoreValue>& value) {
            if (!value || !value->is_object()) return;
            for (const auto& id : deleting) value->erase(id);
        });
        for (const auto& id : deleting) log::info(kTarget, "Finished the deletion of playlist {}", id);
    }
    for (const auto& id : missing) log::warn(kTarget, "Dropped the record of song {}: its file is missing", id);
    for (const auto& id : unrecorded) {
        const auto path = downloaded_song_path(manager.local_data_dir, id);
        const bool was_deleted = std::ranges::find(released, id) != released.end();
        if (path && fs::remove(*path, ec) && !was_deleted)
            log::warn(kTarget, "Removed song file {}: no playlist records it", id);
        if (ec) log::error(kTarget, "Failed to remove song file {}: {}", id, ec.message());
    }
    if (!missing.empty() || !deleting.empty()) (void)save_song_store(**store);
}

// ------------------------------------------------------------- clearing

void clear_downloaded_storage(const DownloadManager& manager) {
    std::lock_guard files(*manager.files_mutex);
    // Every download under way first: none records anything after this.
    if (manager.active) {
        if (const auto n = manager.active->cancel(std::nullopt, nullptr))
            log::info(kTarget, "Cancelled {} running download(s) to clear the storage", n);
    }
    // The records go first: an interruption then leaves files without a
    // record, which the next start removes.
    if (auto store = open_song_store(manager.app)) {
        (*store)->clear();
        (void)save_song_store(**store);
    } else {
        log::error(kTarget, "Failed to clear {}: {}", kStoreName, store.error());
    }
    if (!manager.local_data_dir) return;
    const fs::path songs = songs_dir(*manager.local_data_dir);
    std::error_code ec;
    // A cancelled download removes its own temporary file as it stops, which
    // may be while the folder is being removed: a file gone meanwhile is no
    // failure, the removal goes again.
    for (int attempt = 0; attempt < 50; ++attempt) {
        ec.clear();
        fs::remove_all(songs, ec);
        if (ec != std::errc::no_such_file_or_directory) break;
    }
    if (ec) {
        log::error(kTarget, "Failed to delete {}: {}", songs.string(), ec.message());
        return;
    }
    fs::create_directory(songs, ec);
    if (ec) log::error(kTarget, "Failed to create {}: {}", songs.string(), ec.message());
}

// ---------------------------------------------------------------- usage

std::expected<std::uint64_t, std::string> directory_size(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(fmt::format("Failed to list {}: {}", dir.string(), ec.message()));
    std::uint64_t total = 0;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        // An entry removed or unreadable meanwhile is skipped.
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (auto sub = directory_size(it->path())) total += *sub;
        } else {
            total += static_cast<std::uint64_t>(st.st_size);
        }
    }
    if (ec) log::debug(kTarget, "Listing of {} ended early: {}", dir.string(), ec.message());
    return total;
}

std::expected<std::uint64_t, std::string> compute_storage_usage(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return directory_size(path);
    if (fs::is_regular_file(path, ec)) {
        const auto size = fs::file_size(path, ec);
        if (ec) return std::unexpected(ec.message());
        return size;
    }
    return 0;
}

std::string format_storage_size(std::uint64_t n) {
    constexpr std::uint64_t kb = 1024, mb = kb * 1024, gb = mb * 1024;
    const auto value = static_cast<double>(n);
    if (n >= gb) return fmt::format("{:.2f} GB", value / static_cast<double>(gb));
    if (n >= mb) return fmt::format("{:.2f} MB", value / static_cast<double>(mb));
    if (n >= kb) return fmt::format("{:.2f} KB", value / static_cast<double>(kb));
    return fmt::format("{} bytes", n);
}

// ------------------------------------------------------------ deletion

std::expected<void, std::string> delete_playlist_songs(const DownloadManager& manager, const std::string& playlist_id,
                                                       const std::vector<SongData>& songs, bool is_partial_deletion) {
    // The playlist's downloads under way go first (for a partial deletion,
    // those of the songs it removes): under the files lock, so none of what
    // they fetch is recorded afterwards.
    std::vector<std::string> ids;
    for (const SongData& song : songs) ids.push_back(song.id);
    {
        std::lock_guard files(*manager.files_mutex);
        if (manager.active) {
            if (const auto n = manager.active->cancel(playlist_id, is_partial_deletion ? &ids : nullptr))
                log::info(kTarget, "Cancelled {} running download(s) of playlist {}", n, playlist_id);
        }
    }

    // A whole deletion is recorded first, as a status the page never
    // resumes; an interrupted one is finished at the next start. A partial
    // one leaves the status as it is: the page removes what is left over
    // again. A playlist without an entry gets none: only its songs' records
    // and files are cleaned up.
    std::expected<bool, std::string> marked = false;
    if (is_partial_deletion) {
        marked = playlist_has_entry(manager.app, playlist_id);
    } else {
        marked = mark_playlist(manager.app, playlist_id, kStatusDeleting, true);
    }
    const bool has_entry = marked && *marked;
    if (marked && !has_entry) log::warn(kTarget, "Playlist {} has no download entry; removing its songs only", playlist_id);

    for (const SongData& song : songs) {
        std::lock_guard files(*manager.files_mutex);
        auto emptied = update_song_playlists(manager.app, song.id, true, playlist_id);
        if (!emptied) return std::unexpected(emptied.error());
        if (!*emptied) continue;
        const auto path = downloaded_song_path(manager.local_data_dir, song.id);
        if (!path) {
            log::error(kTarget, "Storage not found.");
            continue;
        }
        std::error_code ec;
        if (!fs::is_regular_file(*path, ec)) {
            log::error(kTarget, "Audio not found.");
            continue;
        }
        if (!fs::remove(*path, ec) && ec) {
            // The file stays, so its record does too.
            (void)update_song_playlists(manager.app, song.id, false, playlist_id);
            const auto error = "Failed to delete audio file: " + ec.message();
            log::error(kTarget, "{} ({})", error, path->string());
            return std::unexpected(error);
        }
    }

    if (is_partial_deletion) {
        // A download of the playlist still under way marks its own end.
        if (has_entry && !(manager.active && manager.active->running(playlist_id)))
            (void)mark_playlist_downloaded(manager.app, playlist_id);
    } else {
        (void)remove_playlist_entry(manager.app, playlist_id);
    }
    return {};
}

// ------------------------------------------------------------ the loop

std::expected<void, std::string> download_manager_run(DownloadManager& manager, DownloadReceiver receiver) {
    reconcile_downloaded_songs(manager);
    while (auto message = receiver.blocking_recv()) {
        std::visit(Overloaded{
                       [&](DownloadCommand::ClearStorage&) { clear_downloaded_storage(manager); },
                       [&](DownloadCommand::GetStorageUsage& m) {
                           std::string answer;
                           if (manager.local_data_dir)
                               answer = format_storage_size(
                                   compute_storage_usage(songs_dir(*manager.local_data_dir)).value_or(0));
                           if (auto sent = m.reply.send(std::move(answer)); !sent)
                               log::error(kTarget, "Failed to send memory usage: {}", sent.error().message());
                       },
                       [&](DownloadCommand::DownloadSongs& m) {
                           (void)start_playlist_download(manager, std::move(m.playlist.id), std::move(m.songs));
                       },
                       [&](DownloadCommand::DeleteSongs& m) {
                           auto deleted = delete_playlist_songs(manager, m.playlist.id, m.songs, m.is_partial_deletion);
                           (void)m.reply.send(deleted ? std::string() : std::move(deleted.error()));
                       },
                   },
                   message->value);
    }
    return {};
}

void download_manager_thread_main(host::AppHandle app, DownloadReceiver receiver, Runtime runtime, Settings settings) {
    try {
        auto manager = download_manager_new(std::move(app), runtime, std::move(settings));
        if (auto run = download_manager_run(manager, std::move(receiver)); !run)
            log::error(kTarget, "Download Manager error: {}", run.error());
    } catch (const std::exception& e) {
        log::error(kTarget, "Failed to run the download manager: {}", e.what());
    }
}

}  // namespace qv::download_manager
