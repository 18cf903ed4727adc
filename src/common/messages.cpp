/*
 * Turns a channel message into a printable name by using the index of the alternative it holds as
 * a position in a fixed table.
 */
#include <array>

#include "src/common/download_command.hpp"
#include "src/common/orchestrator_command.hpp"

namespace qv {

std::string_view variant_name(const OrchestratorCommand& command) {
    // Must follow the order of Variant's alternatives: index 3 gives "Load". A surplus name does
    // not compile, but one too few leaves an empty name at the end.
    static constexpr std::array<std::string_view, std::variant_size_v<OrchestratorCommand::Variant>> names = {
        "InitPlayer",       "EnableChannel", "DisableChannel",    "Load",      "Play",
        "Pause",            "Stop",          "Seek",              "SetVolume", "SetChannelVolume",
        "GetSpeakers",      "GetDefaultSpeaker", "GetVolume",     "ClearZonePlayers", "SetSentryUser"};
    return names[command.value.index()];
}

std::string_view variant_name(const DownloadCommand& command) {
    static constexpr std::array<std::string_view, std::variant_size_v<DownloadCommand::Variant>> names = {
        "ClearStorage", "GetStorageUsage", "DownloadSongs", "DeleteSongs"};
    return names[command.value.index()];
}

}  // namespace qv
