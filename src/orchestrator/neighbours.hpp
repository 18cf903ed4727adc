// What the orchestrator takes from its neighbours: the device layer's entry
// and availability message, and the zone player's event record. Both
// messages travel on the orchestrator's own unbounded channels.
#pragma once

#include "src/device/device.hpp"
#include "src/multi_channel_player/multi_channel_player.hpp"

namespace qv::orchestrator {

using device::AvailabilitySender;
using device::DeviceAvailability;
using device::DeviceEntry;
using multi_channel_player::page_event_name;
using multi_channel_player::PlayerEvent;
using multi_channel_player::PlayerEventSender;
using multi_channel_player::PlayerEventType;

}  // namespace qv::orchestrator
