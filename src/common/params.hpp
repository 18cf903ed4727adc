// The commands' parameter records and how they are read from a call's
// arguments. A command that takes input finds all of it under "params".
//
// Value rules: strings must be JSON strings; u16/u64 must be JSON integers in
// range (no sign, no fraction); f32 takes any JSON number, narrowed to the
// nearest float and never limited; bool only true/false; an optional field
// is none when absent or null; lists are arrays whose every element must
// read. Plain records also read from an array holding every field in order;
// records that carry zoneId/deviceId flattened read from objects only.
//
// Every reader runs on the calling thread and touches no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/host.hpp"

namespace qv {

// A play status as the page numbers it.
enum class PlayStatus : std::uint8_t { Stopped = 1, Playing = 2, Paused = 3, Loading = 4 };

struct BaseParameters {
    std::string zone_id;
    std::string device_id;
    bool operator==(const BaseParameters&) const = default;
};

struct InitPlayerParameters {
    BaseParameters base;
    std::vector<std::uint16_t> channels;
    bool is_advanced_mode = false;
    bool operator==(const InitPlayerParameters&) const = default;
};

struct EnableChannelParameters {
    BaseParameters base;
    std::uint16_t channel = 0;
    bool operator==(const EnableChannelParameters&) const = default;
};

struct DisableChannelParameters {
    BaseParameters base;
    std::uint16_t channel = 0;
    bool operator==(const DisableChannelParameters&) const = default;
};

struct LoadParameters {
    BaseParameters base;
    std::string song_id;
    std::optional<std::string> song_signed_url;
    std::optional<std::uint64_t> song_duration;  // whole seconds
    std::uint64_t position_ms = 0;
    bool autoplay = false;
    bool operator==(const LoadParameters&) const = default;
};

struct SeekParameters {
    BaseParameters base;
    std::uint64_t position_ms = 0;
    bool operator==(const SeekParameters&) const = default;
};

struct SetVolumeParameters {
    BaseParameters base;
    float volume = 0.0f;
    bool operator==(const SetVolumeParameters&) const = default;
};

struct SetChannelVolumeParameters {
    BaseParameters base;
    std::uint16_t channel = 0;
    float volume = 0.0f;
    bool operator==(const SetChannelVolumeParameters&) const = default;
};

struct PlaylistData {
    std::string id;
    bool operator==(const PlaylistData&) const = default;
};

struct SongData {
    std::string id;
    std::optional<std::string> signed_url;
    std::optional<std::uint64_t> duration;  // whole seconds
    bool operator==(const SongData&) const = default;
};

struct DownloadSongsParameters {
    PlaylistData playlist;
    std::vector<SongData> songs;
    bool operator==(const DownloadSongsParameters&) const = default;
};

struct DeleteSongsParameters {
    PlaylistData playlist;
    std::vector<SongData> songs;
    bool is_partial_deletion = false;
    bool operator==(const DeleteSongsParameters&) const = default;
};

struct SetSentryUserParameters {
    std::string id;
    std::string email;
    std::string account_id;
    bool operator==(const SetSentryUserParameters&) const = default;
};

struct NowPlayingMetadata {
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::string> artwork;
    std::optional<std::uint64_t> duration;  // milliseconds
    bool operator==(const NowPlayingMetadata&) const = default;
};

struct PlaybackStatus {
    std::optional<PlayStatus> play_status;
    std::optional<std::uint64_t> position_ms;
    bool operator==(const PlaybackStatus&) const = default;
};

struct SetNowPlayingMetadataParameters {
    NowPlayingMetadata metadata;
    bool operator==(const SetNowPlayingMetadataParameters&) const = default;
};

struct SetNowPlayingVolumeParameters {
    float volume = 0.0f;
    bool operator==(const SetNowPlayingVolumeParameters&) const = default;
};

struct SetNowPlayingPlaybackStatusParameters {
    PlaybackStatus status;
    bool operator==(const SetNowPlayingPlaybackStatusParameters&) const = default;
};

// Reads the record R from the "params" member of a call's arguments. The
// error text names the command and `params`, then the fault:
//   invalid args `params` for command `load`: missing field `songId`
template <class R>
std::expected<R, std::string> from_command(std::string_view command, const host::InvokeBody& body);

// Reads R from a JSON value (the value of "params"); the error is the fault alone.
template <class R>
std::expected<R, std::string> read_record(const host::Json& value);

}  // namespace qv
