/*
 * Translates a player event into the forms the page reads: an upper-case event name and a JSON
 * record with camelCase keys. The event type is spelled differently in each, so a new type needs a
 * case in both switches. Channel data, play status and song duration are written as null when
 * unset, so their keys are present either way.
 */
#include "src/orchestrator/neighbours.hpp"

namespace qv::orchestrator {
namespace {

// Spelling used inside the record, under "eventType". The switch has no default label, which lets
// the compiler warn when an enumerator lacks a case.
std::string_view json_event_type(PlayerEventType type) noexcept {
    switch (type) {
    case PlayerEventType::PlayRequestIdChanged: return "PlayRequestIdChanged";
    case PlayerEventType::Stopped: return "Stopped";
    case PlayerEventType::Loading: return "Loading";
    case PlayerEventType::Playing: return "Playing";
    case PlayerEventType::Paused: return "Paused";
    case PlayerEventType::Seeked: return "Seeked";
    case PlayerEventType::SongEnded: return "SongEnded";
    case PlayerEventType::LoadFailed: return "LoadFailed";
    case PlayerEventType::TimeUpdate: return "TimeUpdate";
    case PlayerEventType::ChannelVolumesChanged: return "ChannelVolumesChanged";
    }
    // Reached only by a value outside the listed enumerators.
    return "";
}

}  // namespace

std::string_view page_event_name(PlayerEventType type) noexcept {
    switch (type) {
    case PlayerEventType::PlayRequestIdChanged: return "PLAY_REQUEST_ID_CHANGED";
    case PlayerEventType::Stopped: return "STOPPED";
    case PlayerEventType::Loading: return "LOADING";
    case PlayerEventType::Playing: return "PLAYING";
    case PlayerEventType::Paused: return "PAUSED";
    case PlayerEventType::Seeked: return "SEEKED";
    case PlayerEventType::SongEnded: return "SONG_ENDED";
    case PlayerEventType::LoadFailed: return "LOAD_FAILED";
    case PlayerEventType::TimeUpdate: return "TIME_UPDATE";
    case PlayerEventType::ChannelVolumesChanged: return "CHANNEL_VOLUMES_CHANGED";
    }
    return "";
}

host::Json to_json(const PlayerEvent& event) {
    host::Json out = host::Json::object();
    out["playerId"] = event.player_id;
    out["deviceId"] = event.device_id;
    // Unset channel data gives null, while a set but empty list gives []. Two channels give two
    // objects in the order of the list, so a channel is known by its position alone.
    if (event.channel_data) {
        host::Json list = host::Json::array();
        for (const auto& c : *event.channel_data) {
            host::Json item = host::Json::object();
            item["volume"] = json_float(c.volume);
            item["enabled"] = c.enabled;
            list.push_back(std::move(item));
        }
        out["channelData"] = std::move(list);
    } else {
        out["channelData"] = nullptr;
    }
    out["songId"] = event.song_id;
    out["playRequestId"] = event.play_request_id;
    out["eventType"] = json_event_type(event.event_type);
    out["positionMs"] = event.position_ms;
    out["positionMeasuredAt"] = event.position_measured_at;
    // Both arms are wrapped in host::Json because the conditional needs one common type.
    out["playStatus"] = event.play_status ? host::Json(*event.play_status) : host::Json(nullptr);
    out["songDuration"] = event.song_duration ? host::Json(*event.song_duration) : host::Json(nullptr);
    return out;
}

}  // namespace qv::orchestrator
