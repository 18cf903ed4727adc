// The application's media controls: the platform's transport controls
// (platform/media_session) bundled with the artwork cache. Button presses
// become the ten "os-media-controls-..." page events; the now-playing
// commands push the playback status and the playing song's metadata, with
// its cover fetched through the artwork cache, to the controls.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/host/host.hpp"
#include "platform/log/log.hpp"
#include "platform/media_session/media_session.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/common/common.hpp"
#include "src/image_cache/image_cache.hpp"

namespace qv::os_media_controls {

inline constexpr std::string_view kLogTarget = log::target::os_media_controls;

// The payload of the page events, written as externally tagged JSON: a
// variant without data is its name as a string, one with data an object
// with its name as the only key. Times are whole milliseconds.
struct OsMediaControlEvent {
    struct Play {};
    struct Pause {};
    struct TogglePlayPause {};
    struct Next {};
    struct Previous {};
    struct Stop {};
    struct SeekPosition {
        std::uint64_t ms;
    };
    struct SeekForward {
        std::optional<std::uint64_t> ms;
    };
    struct SeekBackward {
        std::optional<std::uint64_t> ms;
    };
    struct SetVolume {
        float level;  // null in JSON when not finite
    };
    std::variant<Play, Pause, TogglePlayPause, Next, Previous, Stop, SeekPosition, SeekForward, SeekBackward,
                 SetVolume>
        value;
};

host::Json to_json(const OsMediaControlEvent& event);

struct PageEvent {
    std::string_view name;  // "os-media-controls-..."
    OsMediaControlEvent payload;
};

// The page event of one press; a volume request is limited to 0..1 first.
PageEvent page_event(const media_session::PlatformMediaEvent& event);

// Emits the page event of one press to every listener; a failure is logged
// and the event is lost. Any thread.
void on_media_control_event(const host::AppHandle& app, media_session::PlatformMediaEvent event);

using ControlsFactory = std::function<
    std::expected<std::unique_ptr<media_session::PlatformMediaControls>, media_session::PlatformMediaError>()>;

// The managed state of the media controls, under the argument name
// "osMediaControls". The command tasks call it from any thread; the
// controls behind it are used under one blocking lock, which stays poisoned
// once a call into them has thrown.
class OsMediaControls final : public NowPlayingControls {
public:
    OsMediaControls(const host::AppHandle& app, image_cache::ImageCache artwork_cache,
                    std::unique_ptr<media_session::PlatformMediaControls> controls);
    ~OsMediaControls() override;

    // Shows the metadata in place of the whole record shown before (what it
    // omits is cleared; an empty record clears the overlay). A cover in the
    // cache is shown with the texts at once; otherwise the texts are shown
    // at once without a cover, and the cover follows when its download ends
    // (a failure is logged and leaves the cover out). Nothing is shown once
    // a call that began later has shown its own. Answers when the cover is
    // shown or given up. Errors: "Failed to convert artwork path to string",
    // "Failed to lock media controls", "Failed to set metadata".
    runtime::Task<std::expected<void, std::string>> set_metadata(NowPlayingMetadata metadata) override;
    // Errors: "Failed to lock media controls", "Failed to set playback".
    runtime::Task<std::expected<void, std::string>> set_playback_status(PlaybackStatus status) override;
    // Accepts any level and does nothing with it.
    runtime::Task<std::expected<void, std::string>> set_playback_volume(float volume) override;

    // The same as set_playback_status, on the calling thread.
    std::expected<void, std::string> apply_playback_status(const PlaybackStatus& status);

    // Installs the handler that turns presses into page events; a failure
    // is logged. Once, at set-up.
    void attach_handler();

private:
    runtime::Task<std::expected<void, std::string>> set_metadata_in_turn(NowPlayingMetadata metadata,
                                                                        std::uint64_t turn);
    std::expected<void, std::string> apply_metadata(const NowPlayingMetadata& metadata,
                                                    std::optional<std::string> cover, std::uint64_t turn);
    // Runs f(controls) under the lock; poisons the lock when f throws.
    template <class F>
    std::expected<void, std::string> with_controls(F&& f);

    std::weak_ptr<host::App> app_;  // weak: the app's state owns this object
    image_cache::ImageCache artwork_cache_;
    // Downloads only (hits are answered on the calling task), as many at
    // once as there are calls waiting: a stalled server holds only its own
    // calls, each until the cache gives its picture up.
    runtime::BlockingPool artwork_pool_{"artwork"};
    std::atomic<std::uint64_t> turns_{0};  // set_metadata calls begun

    std::mutex controls_mutex_;  // protects the three below
    std::unique_ptr<media_session::PlatformMediaControls> controls_;
    bool poisoned_ = false;
    std::uint64_t shown_turn_ = 0;  // the turn whose metadata was shown last
};

// Creates the controls through `factory`; its failure is "Failed to create
// media controls: " and the platform error's debug form.
std::expected<std::shared_ptr<OsMediaControls>, std::string> os_media_controls_new(
    const host::AppHandle& app, image_cache::ImageCache artwork_cache, const ControlsFactory& factory);

// The set-up steps: the artwork cache under the local data folder, the
// controls, their handler, and the controls into managed state as
// std::shared_ptr<NowPlayingControls>. Main thread.
struct SetupError {
    bool fatal;  // the controls could not be created: the process must end
    std::string text;
};
std::expected<void, SetupError> setup_media_controls(const host::AppHandle& app, const ControlsFactory& factory);

}  // namespace qv::os_media_controls
