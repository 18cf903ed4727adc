// The system's media transport controls: media keys, headset buttons and the
// desktop's media overlay. One PlatformMediaControls object serves the whole
// application: playback status and the playing song's metadata go out
// through it, button presses and position requests come back as
// PlatformMediaEvent values to the one handler given to attach().
//
// Backends:
//   - make_mpris_controls (mpris.cpp): MPRIS on the D-Bus session bus, served
//     from a thread of its own, so no caller ever waits on the bus;
//   - FakeMediaControls (fake_media_controls.hpp): records what it is given
//     and lets a test press buttons.
//
// Threads. The owner serialises attach(), the set operations and the
// destructor (one lock around the object). The handler is called from the
// backend's own threads, one call at a time, never while a set operation of
// the owner waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace qv::media_session {

// A span of time: whole seconds and nanoseconds below one second. Wide
// enough for any millisecond count the page can send.
struct MediaDuration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;
    bool operator==(const MediaDuration&) const = default;

    static MediaDuration from_millis(std::uint64_t ms) {
        return {ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u};
    }
    // Whole milliseconds, the remainder dropped.
    std::uint64_t millis() const { return seconds * 1000 + nanos / 1'000'000u; }
    // Whole microseconds, saturating at the largest signed 64-bit value.
    std::int64_t micros_saturated() const;
    // From microseconds; a negative count gives nullopt.
    static std::optional<MediaDuration> from_micros(std::int64_t us);
};

struct PlatformPlayback {
    struct Stopped {
        bool operator==(const Stopped&) const = default;
    };
    struct Paused {
        std::optional<MediaDuration> position;
        bool operator==(const Paused&) const = default;
    };
    struct Playing {
        std::optional<MediaDuration> position;
        bool operator==(const Playing&) const = default;
    };
    std::variant<Stopped, Paused, Playing> value;
    bool operator==(const PlatformPlayback&) const = default;
};

// What set_metadata writes: the whole record, in place of the one before.
// Absent texts and an absent cover are cleared; an absent duration is zero.
// A record with nothing in it clears the overlay.
struct PlatformMetadata {
    std::optional<std::string> title{};
    std::optional<std::string> album{};
    std::optional<std::string> artist{};
    // "file://" followed by a local path, or any other URI.
    std::optional<std::string> cover{};
    std::optional<MediaDuration> duration{};
    bool operator==(const PlatformMetadata&) const = default;
};

enum class StepDirection { Forward, Backward };

struct PlatformMediaEvent {
    struct Play {
        bool operator==(const Play&) const = default;
    };
    struct Pause {
        bool operator==(const Pause&) const = default;
    };
    struct TogglePlayback {
        bool operator==(const TogglePlayback&) const = default;
    };
    struct Next {
        bool operator==(const Next&) const = default;
    };
    struct Previous {
        bool operator==(const Previous&) const = default;
    };
    struct Stop {
        bool operator==(const Stop&) const = default;
    };
    // A step without an amount.
    struct SeekStep {
        StepDirection direction;
        bool operator==(const SeekStep&) const = default;
    };
    struct SeekStepBy {
        StepDirection direction;
        MediaDuration amount;
        bool operator==(const SeekStepBy&) const = default;
    };
    struct MoveToPosition {
        MediaDuration position;
        bool operator==(const MoveToPosition&) const = default;
    };
    // The level a client asked for, as it asked (not limited).
    struct VolumeRequest {
        double level;
        bool operator==(const VolumeRequest&) const = default;
    };
    std::variant<Play, Pause, TogglePlayback, Next, Previous, Stop, SeekStep, SeekStepBy, MoveToPosition, VolumeRequest>
        value;
    bool operator==(const PlatformMediaEvent&) const = default;
};

// A failure of the platform: its code (an errno or a GLib error code) and
// its message.
struct PlatformMediaError {
    std::int32_t code = 0;
    std::string message;
    // Error(Error { code: 2, message: "..." })
    std::string debug() const;
};

using MediaEventHandler = std::function<void(PlatformMediaEvent)>;

class PlatformMediaControls {
public:
    // Runs detach() (its failure ignored), then releases the platform objects.
    virtual ~PlatformMediaControls() = default;

    // Enables the controls and every button, then installs `handler`, which
    // from then on receives every press. Once per object. A failing step
    // ends attach with its failure; the steps before it stay in effect.
    virtual std::expected<void, PlatformMediaError> attach(MediaEventHandler handler) = 0;
    // The playback status and position shown (Stopped: position 0; an absent
    // position: 0). Never waits on the bus.
    virtual std::expected<void, PlatformMediaError> set_playback(const PlatformPlayback& playback) = 0;
    // Writes the present texts, then the cover, then the duration, then
    // publishes. A cover that cannot be used fails after the texts were
    // written and before anything is published. Never waits on the bus.
    virtual std::expected<void, PlatformMediaError> set_metadata(const PlatformMetadata& metadata) = 0;
    // Disables the controls; presses no longer reach the handler.
    virtual void detach() = 0;
};

struct MprisOptions {
    // The well-known bus name; when another connection holds it the
    // controls take "<bus_name>.instance<pid>" instead, as MPRIS allows.
    std::string bus_name = "org.mpris.MediaPlayer2.quorvalune";
    std::string identity = "Quorvalune";
    std::string desktop_entry = "quorvalune";
    // Prefix of the track ids (object paths, outside /org/mpris).
    std::string track_path = "/com/quorvalune/track";
    // The bus to serve on; empty: the session bus as GLib finds it.
    std::string bus_address;
    // Called once, on the controls' thread, when the session bus cannot be
    // reached; the controls then stay inert: every operation succeeds and
    // nothing is published.
    std::function<void(const PlatformMediaError&)> on_bus_unavailable;
    // Called once, on the controls' thread, when the objects are exported
    // and the name is owned; gives the name owned.
    std::function<void(const std::string&)> on_ready;
    // The clock of the Position property while playing; empty: steady_clock.
    std::function<std::chrono::steady_clock::time_point()> now;
};

// Starts the controls' thread, which connects to the session bus, exports
// org.mpris.MediaPlayer2 and org.mpris.MediaPlayer2.Player at
// /org/mpris/MediaPlayer2 and takes the bus name. Returns at once; nothing
// is enabled until attach(). Fails only when the thread cannot start.
std::expected<std::unique_ptr<PlatformMediaControls>, PlatformMediaError> make_mpris_controls(MprisOptions options);

}  // namespace qv::media_session

// The in-memory controls tests drive.
#include "platform/media_session/fake_media_controls.hpp"  // IWYU pragma: export
