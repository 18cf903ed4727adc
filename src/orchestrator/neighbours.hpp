// What the orchestrator takes from its neighbours: the zone player's event
// record and the device layer's availability message. Both travel on the
// orchestrator's own unbounded channels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/host.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/common/common.hpp"

namespace qv::orchestrator {

// A device-availability message: sent on an open stream's audio thread when
// its device is gone. Nothing sends Available.
struct DeviceAvailability {
    enum class Kind : std::uint8_t { Available = 0, Unavailable = 1 };
    Kind kind = Kind::Unavailable;
    DeviceInfo device;
};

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

struct ChannelData {
    float volume = 0.0f;
    bool enabled = false;
};

// One zone player's report for the page.
struct PlayerEvent {
    std::string player_id;  // the zone id
    std::string device_id;
    std::optional<std::vector<ChannelData>> channel_data;
    std::string song_id;
    std::uint64_t play_request_id = 0;
    PlayerEventType event_type = PlayerEventType::Stopped;
    std::uint64_t position_ms = 0;
    std::uint64_t position_measured_at = 0;
    std::optional<std::uint8_t> play_status;
    std::optional<std::uint64_t> song_duration;
};

// "PLAYING", "TIME_UPDATE", ...: the page's name of an event type.
std::string_view page_event_name(PlayerEventType type) noexcept;
// The event's JSON form: ten keys in a fixed order.
host::Json to_json(const PlayerEvent& event);

using PlayerEventSender = runtime::Sender<PlayerEvent>;
using AvailabilitySender = runtime::Sender<DeviceAvailability>;

}  // namespace qv::orchestrator
