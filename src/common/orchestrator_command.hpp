// The message of the orchestrator command channel: one request from a page
// command to the orchestrator thread. Query variants carry the sending half
// of a reply channel made for that one request; dropping the message
// unanswered closes it, and the waiting command answers its default.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "src/common/device_info.hpp"

namespace qv {

// Whole seconds; wide enough for any page value.
using Seconds = std::chrono::duration<std::uint64_t>;

struct OrchestratorCommand {
    struct InitPlayer {
        std::string zone_id;
        std::string device_id;
        std::vector<std::uint16_t> channels;
        bool is_advanced_mode = false;
    };
    struct EnableChannel {
        std::string zone_id;
        std::string device_id;
        std::uint16_t channel = 0;
    };
    struct DisableChannel {
        std::string zone_id;
        std::string device_id;
        std::uint16_t channel = 0;
    };
    struct Load {
        std::string zone_id;
        std::string device_id;
        std::string song_id;
        std::optional<std::string> song_signed_url;
        std::optional<Seconds> song_duration;
        std::uint64_t position_ms = 0;
        bool autoplay = false;
    };
    struct Play {
        std::string zone_id;
        std::string device_id;
    };
    struct Pause {
        std::string zone_id;
        std::string device_id;
        runtime::OneshotSender<std::uint64_t> reply;  // position in ms after pausing
    };
    struct Stop {
        std::string zone_id;
        std::string device_id;
    };
    struct Seek {
        std::string zone_id;
        std::string device_id;
        std::uint64_t position_ms = 0;
    };
    struct SetVolume {
        std::string zone_id;
        std::string device_id;
        float volume = 0.0f;
    };
    struct SetChannelVolume {
        std::string zone_id;
        std::string device_id;
        std::uint16_t channel = 0;
        float volume = 0.0f;
    };
    struct GetSpeakers {
        runtime::OneshotSender<std::vector<SpeakerResponse>> reply;
    };
    struct GetDefaultSpeaker {
        runtime::OneshotSender<SpeakerResponse> reply;
    };
    struct GetVolume {
        std::string zone_id;
        std::string device_id;
        runtime::OneshotSender<float> reply;
    };
    struct ClearZonePlayers {};
    struct SetSentryUser {
        std::string id;
        std::string email;
        std::string account_id;
    };

    using Variant = std::variant<InitPlayer, EnableChannel, DisableChannel, Load, Play, Pause, Stop, Seek, SetVolume,
                                 SetChannelVolume, GetSpeakers, GetDefaultSpeaker, GetVolume, ClearZonePlayers,
                                 SetSentryUser>;
    Variant value;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    OrchestratorCommand(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose
};

// The variant's name, e.g. "Load".
std::string_view variant_name(const OrchestratorCommand& command);

using OrchestratorSender = runtime::Sender<OrchestratorCommand>;
using OrchestratorReceiver = runtime::Receiver<OrchestratorCommand>;

}  // namespace qv
