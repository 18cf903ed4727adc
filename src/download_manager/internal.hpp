#pragma once
// What the download manager's files share and nobody else uses.
#include <expected>
#include <memory>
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
std::expected<bool, std::string> mark_playlist(const host::AppHandle& app, std::string_view playlist_id,
                                               std::string_view status, bool only_when_present);

std::filesystem::path songs_dir(const std::filesystem::path& local_data_dir);
std::filesystem::path partial_dir(const std::filesystem::path& local_data_dir);

}  // namespace qv::download_manager
