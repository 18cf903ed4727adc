/*
 * Renders player events in two forms, ordered JSON for the page and a one-line debug text for
 * logs, and supplies the names that go with them. Both forms of an event read its shared texts
 * through one null-tolerant helper and take the event type from json_name(), while each has its
 * own float helper because they treat non-finite volumes differently. An event's channel list is
 * rendered by the ChannelData overload of the same form. Nothing here keeps state between calls.
 */
#include "src/multi_channel_player/player_event.hpp"

#include <cmath>
#include <cstdlib>

#include "platform/runtime/runtime.hpp"

namespace qv::multi_channel_player {

// Copies of the returned pointer share one immutable string, so putting an id into an event copies
// no text. Even an empty text gives a non-null pointer; only a SharedText that was never set is
// null.
SharedText shared_text(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

std::string_view json_name(PlayerEventType type) {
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
    // Reached only by a value outside the enumerators, such as 10 or 11, which the numbering
    // skips.
    return "Unknown";
}

// Kept apart from json_name(): a new event type needs a case in both switches, or one of its two
// names comes out as unknown.
std::string_view page_event_name(PlayerEventType type) {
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
    return "UNKNOWN";
}

namespace {

// The shortest text that reads back as the same float, stored as the double
// of that text (whose own shortest form is the same digits); null when not
// finite.
nlohmann::ordered_json json_float(float value) {
    if (!std::isfinite(value)) return nullptr;
    // Widening 0.1f directly would print as 0.10000000149011612; going through the text "0.1"
    // gives the double that prints as 0.1.
    return std::strtod(runtime::format_json_float(value).c_str(), nullptr);
}

const std::string& text_or_empty(const SharedText& t) {
    // Static because the function returns a reference, which must outlive the call when the
    // pointer is null.
    static const std::string empty;
    return t ? *t : empty;
}

// Keeps NaN, inf and -inf apart, which the JSON form merges into null.
std::string debug_float(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return runtime::format_json_float(v);
}

}  // namespace

nlohmann::ordered_json to_json(const ChannelData& channel) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["volume"] = json_float(channel.volume);
    j["enabled"] = channel.enabled;
    return j;
}

nlohmann::ordered_json to_json(const PlayerEvent& e) {
    // ordered_json keeps insertion order, so the order of the assignments below is the key order
    // of the output.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["playerId"] = text_or_empty(e.player_id);
    j["deviceId"] = text_or_empty(e.device_id);
    if (e.channel_data) {
        // Made an array explicitly so that a present but empty list gives [] and not null, which
        // stands for an absent list.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const ChannelData& c : *e.channel_data) list.push_back(to_json(c));
        j["channelData"] = std::move(list);
    } else {
        j["channelData"] = nullptr;
    }
    j["songId"] = text_or_empty(e.song_id);
    j["playRequestId"] = e.play_request_id;
    j["eventType"] = json_name(e.event_type);
    j["positionMs"] = e.position_ms;
    j["positionMeasuredAt"] = e.position_measured_at;
    if (e.play_status) {
        // Goes out as a number, unlike eventType, which is a name.
        j["playStatus"] = static_cast<unsigned>(*e.play_status);
    } else {
        j["playStatus"] = nullptr;
    }
    if (e.song_duration) {
        j["songDuration"] = *e.song_duration;
    } else {
        j["songDuration"] = nullptr;
    }
    return j;
}

std::string debug_string(const std::vector<ChannelData>& channels) {
    std::string out = "[";
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (i) out += ", ";
        // Doubled braces are fmt's escape for a literal brace.
        out += fmt::format("ChannelData {{ volume: {}, enabled: {} }}", debug_float(channels[i].volume),
                           channels[i].enabled);
    }
    return out + "]";
}

std::string debug_string(const PlayerEvent& e) {
    // Renders an optional as Some(1500) or None. The play status is written out separately below
    // because it is first cast to its number.
    const auto opt = [](const auto& v) -> std::string {
        if (!v) return "None";
        return fmt::format("Some({})", *v);
    };
    // Arguments fill the placeholders by position, so a field added or moved in the text must be
    // added or moved in the list too.
    return fmt::format(
        "PlayerEvent {{ playerId: {}, deviceId: {}, channelData: {}, songId: {}, playRequestId: {}, eventType: {}, "
        "positionMs: {}, positionMeasuredAt: {}, playStatus: {}, songDuration: {} }}",
        runtime::debug_quote(text_or_empty(e.player_id)), runtime::debug_quote(text_or_empty(e.device_id)),
        e.channel_data ? "Some(" + debug_string(*e.channel_data) + ")" : std::string("None"),
        runtime::debug_quote(text_or_empty(e.song_id)), e.play_request_id, json_name(e.event_type), e.position_ms,
        e.position_measured_at,
        e.play_status ? fmt::format("Some({})", static_cast<unsigned>(*e.play_status)) : std::string("None"),
        opt(e.song_duration));
}

}  // namespace qv::multi_channel_player
