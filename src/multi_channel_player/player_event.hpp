#pragma once
// Player events: what a zone player reports to the page (a play request
// begins, loading, playing, paused, seeked, stopped, ended, failed, the
// position, the channel volumes), with their JSON form.
//
// The records live with the zone player, the only one that makes them; the
// orchestrator, which holds the zone players anyway, takes them off its
// player-event channel and emits them to the page under page_event_name()
// inside its own envelope.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"
#include "src/common/common.hpp"

namespace qv::multi_channel_player {

// A text shared by a zone player and the events it makes.
using SharedText = std::shared_ptr<const std::string>;
SharedText shared_text(std::string text);

// 1 STOPPED, 2 PLAYING, 3 PAUSED, 4 LOADING: the shared record of the page commands.
using qv::PlayStatus;

enum class PlayerEventType : std::uint8_t {
    PlayRequestIdChanged = 1,
    Stopped = 2,
    Loading = 3,
    Playing = 4,
    Paused = 5,
    Seeked = 6,
    SongEnded = 7,
    LoadFailed = 8,
    TimeUpdate = 9,
    ChannelVolumesChanged = 12,
};

// "PlayRequestIdChanged", ..., the eventType text of the JSON form.
std::string_view json_name(PlayerEventType type);
// "PLAY_REQUEST_ID_CHANGED", ..., the event name the page receives.
std::string_view page_event_name(PlayerEventType type);

// One output channel: its volume (0..1, passed on unchecked) and whether it
// is enabled.
struct ChannelData {
    float volume = 0.0f;
    bool enabled = false;
    friend bool operator==(const ChannelData&, const ChannelData&) = default;
};

struct PlayerEvent {
    SharedText player_id;
    SharedText device_id;
    std::optional<std::vector<ChannelData>> channel_data;
    SharedText song_id;
    std::uint64_t play_request_id = 0;
    PlayerEventType event_type = PlayerEventType::TimeUpdate;
    std::uint64_t position_ms = 0;
    std::uint64_t position_measured_at = 0;
    std::optional<PlayStatus> play_status;
    std::optional<std::uint64_t> song_duration;  // milliseconds
};

using PlayerEventSender = runtime::Sender<PlayerEvent>;
using PlayerEventReceiver = runtime::Receiver<PlayerEvent>;

// {"volume":1.0,"enabled":true}: the volume in its shortest float form,
// null when not finite.
nlohmann::ordered_json to_json(const ChannelData& channel);
// All ten keys, in the order playerId, deviceId, channelData, songId,
// playRequestId, eventType, positionMs, positionMeasuredAt, playStatus,
// songDuration; absent values as null.
nlohmann::ordered_json to_json(const PlayerEvent& event);

// Debug forms for log lines: [ChannelData { volume: 1.0, enabled: true }],
// PlayerEvent { ... }.
std::string debug_string(const std::vector<ChannelData>& channels);
std::string debug_string(const PlayerEvent& event);

}  // namespace qv::multi_channel_player

template <>
struct fmt::formatter<qv::multi_channel_player::PlayerEvent> : fmt::formatter<std::string_view> {
    auto format(const qv::multi_channel_player::PlayerEvent& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(qv::multi_channel_player::debug_string(e), ctx);
    }
};
