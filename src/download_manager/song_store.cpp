// The store of downloaded songs: "songs" (song id -> playlist ids) and
// "playlists" (playlist id -> the page's record plus "status").
#include <algorithm>

#include "platform/host/plugins/plugins.hpp"
#include "platform/log/log.hpp"
#include "src/download_manager/download_manager.hpp"
#include "src/download_manager/internal.hpp"

namespace qv::download_manager {

using host::plugins::Store;
using host::plugins::StoreValue;

// A null app or a host without the store's state gives the same fixed text as a failed open, so
// callers can pass the error on unchanged; the cause of a failed open goes to the log.
std::expected<std::shared_ptr<Store>, std::string> open_song_store(const host::AppHandle& app) {
    auto* state = app ? app->state().try_get<host::plugins::StoreState>() : nullptr;
    if (!state || !state->registry) return std::unexpected(std::string(kStoreOpenError));
    // An instance the page opened keeps its own auto-save setting.
    if (auto open = state->registry->find(kStoreName)) return open;
    auto opened = state->registry->open(kStoreName);
    if (!opened) {
        log::error(log::target::download_manager, "Failed to open {}: {}", kStoreName, opened.error());
        return std::unexpected(std::string(kStoreOpenError));
    }
    return *opened;
}

// Callers change the store in memory first and then call this. A failure is logged with its cause
// and answered with one fixed text.
StoreResult save_song_store(Store& store) {
    if (auto saved = store.save(); !saved) {
        log::error(log::target::download_manager, "Failed to save {}: {}", kStoreName, saved.error());
        return std::unexpected(std::string(kStoreSaveError));
    }
    return {};
}

// Reads a record leniently: a value that is not an array gives no ids, and elements that are not
// strings are skipped, so ["p1", 7, "p2"] gives p1 and p2.
std::vector<std::string> playlist_ids_of(const StoreValue& value) {
    std::vector<std::string> ids;
    if (!value.is_array()) return ids;
    for (const auto& element : value)
        if (element.is_string()) ids.push_back(element.get<std::string>());
    return ids;
}

// Adds the playlist to the song's list or takes it out. The answer is true when a removal left the
// list empty and the record went with it, which tells the caller that no playlist holds the song
// any more; it is false for an addition.
std::expected<bool, std::string> update_song_playlists(const host::AppHandle& app, std::string_view song_id,
                                                       bool remove, std::string_view playlist_id) {
    auto store = open_song_store(app);
    if (!store) return std::unexpected(store.error());
    bool emptied = false;
    (*store)->update(kSongsKey, [&](std::optional<StoreValue>& songs) {
        if (!songs || !songs->is_object()) songs = StoreValue::object();
        const std::string id(song_id);
        const auto member = songs->find(id);
        // Without a usable list an addition starts a fresh one, while a removal has nothing to
        // take out and leaves the answer false.
        if (member == songs->end() || !member->is_array()) {
            if (!remove) (*songs)[id] = StoreValue::array({std::string(playlist_id)});
            return;
        }
        auto ids = playlist_ids_of(*member);
        if (remove) {
            std::erase(ids, playlist_id);
            // An empty list is not stored: removing p from ["p"] erases the song's member and
            // answers true, removing it from ["p", "q"] leaves ["q"] and answers false.
            if (ids.empty()) {
                songs->erase(id);
                emptied = true;
                return;
            }
        } else if (std::ranges::find(ids, playlist_id) == ids.end()) {
            ids.emplace_back(playlist_id);
        }
        (*songs)[id] = ids;
    });
    if (auto saved = save_song_store(**store); !saved) return std::unexpected(saved.error());
    return emptied;
}

std::string playlist_status_of(const StoreValue& entry) {
    if (!entry.is_object()) return {};
    const auto status = entry.find("status");
    if (status == entry.end() || !status->is_string()) return {};
    return status->get<std::string>();
}

// Looks at presence alone, so a legacy entry counts too. A store that cannot be opened is an
// error, not a false.
std::expected<bool, std::string> playlist_has_entry(const host::AppHandle& app, std::string_view playlist_id) {
    auto store = open_song_store(app);
    if (!store) return std::unexpected(store.error());
    const auto playlists = (*store)->get(kPlaylistsKey);
    return playlists && playlists->is_object() && playlists->contains(std::string(playlist_id));
}

// Sets the status and keeps the entry's other fields, such as its name. The answer tells whether
// the entry was there before the call.
std::expected<bool, std::string> mark_playlist(const host::AppHandle& app, std::string_view playlist_id,
                                               std::string_view status, bool only_when_present) {
    auto store = open_song_store(app);
    if (!store) return std::unexpected(store.error());
    bool present = false;
    (*store)->update(kPlaylistsKey, [&](std::optional<StoreValue>& playlists) {
        if (!playlists || !playlists->is_object()) playlists = StoreValue::object();
        const std::string id(playlist_id);
        const auto entry = playlists->find(id);
        present = entry != playlists->end();
        if (only_when_present && !present) return;
        // A legacy (non-object) entry is replaced by one holding only the status.
        StoreValue updated = present && entry->is_object() ? *entry : StoreValue::object();
        updated["status"] = std::string(status);
        (*playlists)[id] = std::move(updated);
    });
    // No entry was changed, so there is nothing to save; a playlist whose entry was already
    // removed is not brought back by a late status.
    if (only_when_present && !present) return false;
    if (auto saved = save_song_store(**store); !saved) return std::unexpected(saved.error());
    return present;
}

StoreResult mark_playlist_loading(const host::AppHandle& app, std::string_view playlist_id) {
    auto marked = mark_playlist(app, playlist_id, kStatusLoading, false);
    if (!marked) return std::unexpected(marked.error());
    return {};
}

StoreResult mark_playlist_downloaded(const host::AppHandle& app, std::string_view playlist_id) {
    auto marked = mark_playlist(app, playlist_id, kStatusDownloaded, false);
    if (!marked) return std::unexpected(marked.error());
    return {};
}

// Erasing an id that has no entry is no error, so a second call can succeed as well. The playlist
// ids in the song records stay as they are.
StoreResult remove_playlist_entry(const host::AppHandle& app, std::string_view playlist_id) {
    auto store = open_song_store(app);
    if (!store) return std::unexpected(store.error());
    (*store)->update(kPlaylistsKey, [&](std::optional<StoreValue>& playlists) {
        if (!playlists || !playlists->is_object()) playlists = StoreValue::object();
        playlists->erase(std::string(playlist_id));
    });
    return save_song_store(**store);
}

std::optional<std::filesystem::path> downloaded_song_path(const std::optional<std::filesystem::path>& local_data_dir,
                                                          std::string_view song_id) {
    // One rule with the song reader's.
    return song::song_local_path(local_data_dir, song_id);
}

}  // namespace qv::download_manager
