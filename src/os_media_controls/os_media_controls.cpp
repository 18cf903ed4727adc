/*
 * Carries media control events from the operating system to the page, and playback state and song
 * details from the application back to the system. Setup creates the artwork cache, then the
 * controls, attaches the event handler and hands the object to the application's state. An
 * incoming event becomes a named page event with a JSON payload. Outgoing updates run one at a
 * time under a mutex and are refused once one of them has thrown. Song details may be shown twice,
 * first as text and later with the cover, and turn numbers keep an older song from replacing a
 * newer one.
 */
#include "src/os_media_controls/os_media_controls.hpp"

#include <cmath>

#include "platform/runtime/runtime.hpp"

namespace qv::os_media_controls {
namespace {

using media_session::MediaDuration;
using media_session::PlatformMediaEvent;
using media_session::StepDirection;
using Event = OsMediaControlEvent;
using Result = std::expected<void, std::string>;
using Fail = std::unexpected<std::string>;

// Returned after an earlier update has thrown. A lock that is merely busy is waited for and gives
// no error.
constexpr std::string_view kLockFailed = "Failed to lock media controls";

// True when `text` is well-formed UTF-8.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        // The smallest code point that needs a sequence of this length. It rejects overlong forms:
        // the bytes C0 80 decode to 0, which is below 0x80.
        std::uint32_t min = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000;
        } else {
            // A continuation byte (80 to BF) where a character should start, or a lead byte of F8
            // and above.
            return false;
        }
        // The sequence would run past the end of the text. With two bytes left and extra = 2, i +
        // 2 equals the size and the text is refused before any missing byte is read.
        if (i + extra >= text.size()) return false;
        // Keeps the payload bits of the lead byte: mask 1F, 0F or 07 for one, two or three further
        // bytes. For E2 82 AC this gives 2, then 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364,
        // which is U+20AC.
        std::uint32_t cp = c & (0x3F >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Surrogates (D800 to DFFF) and values above 10FFFF fit the bit pattern but are not valid
        // in UTF-8.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// A missing play status counts as stopped, and a missing position as 0.
media_session::PlatformPlayback playback_of(const PlaybackStatus& status) {
    using P = media_session::PlatformPlayback;
    const auto position = MediaDuration::from_millis(status.position_ms.value_or(0));
    if (!status.play_status) return {P::Stopped{}};
    switch (*status.play_status) {
    case PlayStatus::Playing: return {P::Playing{position}};
    case PlayStatus::Paused: return {P::Paused{position}};
    // A loading song is shown as playing from 0, whatever position came with the status.
    case PlayStatus::Loading: return {P::Playing{MediaDuration{}}};
    case PlayStatus::Stopped: break;
    }
    return {P::Stopped{}};
}

}  // namespace

// Events without data become a plain string such as "Play"; those with data become an object with
// one key, such as {"SeekPosition":1500}. A seek step without an amount keeps its key with the
// value null.
host::Json to_json(const OsMediaControlEvent& event) {
    using host::Json;
    auto optional_ms = [](const std::optional<std::uint64_t>& ms) { return ms ? Json(*ms) : Json(nullptr); };
    return std::visit(
        [&](const auto& v) -> Json {
            using V = std::decay_t<decltype(v)>;
            // The final branch takes whatever type is left and reads its level, so a new event
            // type without that member fails to compile here until it gets a branch.
            if constexpr (std::is_same_v<V, Event::Play>) return "Play";
            else if constexpr (std::is_same_v<V, Event::Pause>) return "Pause";
            else if constexpr (std::is_same_v<V, Event::TogglePlayPause>) return "TogglePlayPause";
            else if constexpr (std::is_same_v<V, Event::Next>) return "Next";
            else if constexpr (std::is_same_v<V, Event::Previous>) return "Previous";
            else if constexpr (std::is_same_v<V, Event::Stop>) return "Stop";
            else if constexpr (std::is_same_v<V, Event::SeekPosition>) return Json{{"SeekPosition", v.ms}};
            else if constexpr (std::is_same_v<V, Event::SeekForward>) return Json{{"SeekForward", optional_ms(v.ms)}};
            else if constexpr (std::is_same_v<V, Event::SeekBackward>) return Json{{"SeekBackward", optional_ms(v.ms)}};
            else {
                // The shortest decimal that reads back as the same float.
                Json level = std::isfinite(v.level)
                                 ? Json::parse(runtime::format_json_float(v.level))
                                 : Json(nullptr);
                // Converting the float straight to a double would write 0.4 as about 0.400000006.
                // Infinity and NaN have no JSON number, hence the null.
                return Json{{"SetVolume", std::move(level)}};
            }
        },
        event.value);
}

PageEvent page_event(const PlatformMediaEvent& event) {
    return std::visit(
        [](const auto& v) -> PageEvent {
            using V = std::decay_t<decltype(v)>;
            using P = PlatformMediaEvent;
            if constexpr (std::is_same_v<V, P::Play>) return {"os-media-controls-play", {Event::Play{}}};
            else if constexpr (std::is_same_v<V, P::Pause>) return {"os-media-controls-pause", {Event::Pause{}}};
            else if constexpr (std::is_same_v<V, P::TogglePlayback>)
                return {"os-media-controls-toggle-play-pause", {Event::TogglePlayPause{}}};
            else if constexpr (std::is_same_v<V, P::Next>) return {"os-media-controls-next", {Event::Next{}}};
            else if constexpr (std::is_same_v<V, P::Previous>)
                return {"os-media-controls-previous", {Event::Previous{}}};
            else if constexpr (std::is_same_v<V, P::Stop>) return {"os-media-controls-stop", {Event::Stop{}}};
            else if constexpr (std::is_same_v<V, P::SeekStep>) {
                // This kind of step carries no amount, so the page receives null. The kind below
                // uses the same event names but gives the amount in milliseconds.
                if (v.direction == StepDirection::Forward)
                    return {"os-media-controls-seek-forward", {Event::SeekForward{}}};
                return {"os-media-controls-seek-backward", {Event::SeekBackward{}}};
            } else if constexpr (std::is_same_v<V, P::SeekStepBy>) {
                if (v.direction == StepDirection::Forward)
                    return {"os-media-controls-seek-forward", {Event::SeekForward{v.amount.millis()}}};
                return {"os-media-controls-seek-backward", {Event::SeekBackward{v.amount.millis()}}};
            } else if constexpr (std::is_same_v<V, P::MoveToPosition>) {
                return {"os-media-controls-seek-position", {Event::SeekPosition{v.position.millis()}}};
            } else {
                // Limited to 0..1 (NaN stays NaN and is written as null).
                const double level = v.level < 0.0 ? 0.0 : v.level > 1.0 ? 1.0 : v.level;
                return {"os-media-controls-set-volume", {Event::SetVolume{static_cast<float>(level)}}};
            }
        },
        event.value);
}

// Nobody waits for a result here, so a failed emit is logged and the event is dropped.
void on_media_control_event(const host::AppHandle& app, PlatformMediaEvent event) {
    const PageEvent page = page_event(event);
    if (auto sent = app->emit(page.name, to_json(page.payload)); !sent)
        log::error(kLogTarget, "Failed to emit OS Media Controls event: {}", runtime::debug_quote(sent.error().message));
}

// Stores its parts and nothing more; no system event reaches the page until attach_handler() has
// been called.
OsMediaControls::OsMediaControls(const host::AppHandle& app, image_cache::ImageCache artwork_cache,
                                 std::unique_ptr<media_session::PlatformMediaControls> controls)
    : app_(app), artwork_cache_(std::move(artwork_cache)), controls_(std::move(controls)) {}

OsMediaControls::~OsMediaControls() = default;

// Holds the mutex for the whole of f, so f can also read and change shown_turn_. An error that f
// returns leaves the controls usable; an exception marks them as poisoned, and nothing here clears
// that mark.
template <class F>
Result OsMediaControls::with_controls(F&& f) {
    std::lock_guard lock(controls_mutex_);
    if (poisoned_) return Fail(std::string(kLockFailed));
    try {
        return f(*controls_);
    } catch (...) {
        // Set while the lock is still held, so the next caller to get the mutex already sees it.
        poisoned_ = true;
        throw;
    }
}

void OsMediaControls::attach_handler() {
    // The handler holds the application weakly, so it does not keep it alive by itself; lock()
    // gives a strong hold for the length of one event. The handler does not take controls_mutex_.
    std::weak_ptr<host::App> app = app_;
    std::lock_guard lock(controls_mutex_);
    auto attached = controls_->attach([app](PlatformMediaEvent event) {
        if (auto handle = app.lock()) {
            on_media_control_event(handle, std::move(event));
        } else {
            // The only emit failure there is: the event is lost, later ones are tried again.
            log::error(kLogTarget, "Failed to emit OS Media Controls event: {}",
                       runtime::debug_quote("the application has ended"));
        }
    });
    // Logged but not passed on: setup still succeeds, and outgoing updates do not depend on the
    // handler.
    if (!attached)
        log::error(kLogTarget, "Failed to attach OS Media Controls event handler: {}", attached.error().debug());
}

Result OsMediaControls::apply_playback_status(const PlaybackStatus& status) {
    const auto playback = playback_of(status);
    return with_controls([&](media_session::PlatformMediaControls& controls) -> Result {
        if (!controls.set_playback(playback)) return Fail(std::string("Failed to set playback"));
        return {};
    });
}

// Takes the status by value, because a coroutine's reference parameter could dangle if the task
// runs after the caller's object has gone.
runtime::Task<Result> OsMediaControls::set_playback_status(PlaybackStatus status) {
    co_return apply_playback_status(status);
}

// Reports success without passing the volume to the system controls.
runtime::Task<Result> OsMediaControls::set_playback_volume(float) {
    co_return Result{};
}

// A plain function and not a coroutine, so the counter rises during the call itself. Two quick
// calls get turns 4 and 5, say, even if the task of the second one runs first.
runtime::Task<Result> OsMediaControls::set_metadata(NowPlayingMetadata metadata) {
    // The turn is taken when the call is made, not when its task first runs.
    const std::uint64_t turn = ++turns_;
    return set_metadata_in_turn(std::move(metadata), turn);
}

runtime::Task<Result> OsMediaControls::set_metadata_in_turn(NowPlayingMetadata metadata, std::uint64_t turn) {
    // No artwork means one update, with no cover.
    if (!metadata.artwork) co_return apply_metadata(metadata, std::nullopt, turn);

    // The file the cover is (or will be) cached in; its name is the URL's
    // digest, so its path is Unicode when the cache folder's is.
    const std::string path_text = artwork_cache_.path_of(*metadata.artwork).string();
    // Without a Unicode path nothing is shown before the lookup ends. A successful lookup then
    // returns an error, and a failed one shows the texts alone.
    const bool unicode = is_utf8(path_text);
    if (unicode) {
        if (artwork_cache_.cached(*metadata.artwork)) co_return apply_metadata(metadata, "file://" + path_text, turn);
        // A miss: the texts go up now, the cover when it has arrived.
        if (auto shown = apply_metadata(metadata, std::nullopt, turn); !shown) co_return shown;
    }
    // A named local, so it stays alive in the coroutine's frame while the task is suspended. The
    // texts above are shown first because this wait may be long.
    auto lookup = artwork_cache_.get_image_async(artwork_pool_, *metadata.artwork);
    auto path = co_await lookup;
    if (!path) {
        // A cover that cannot be fetched is no failure for the caller; the song is shown without
        // it.
        log::error(kLogTarget, "Error getting NowPlayingArtwork: {}", path.error().display());
        // Shown already, without a cover.
        if (unicode) co_return Result{};
        co_return apply_metadata(metadata, std::nullopt, turn);
    }
    if (!unicode) co_return Fail(std::string("Failed to convert artwork path to string"));
    // Uses the same turn as the texts did. Equal turns pass the check in apply_metadata(), so the
    // cover is added unless a later song has been shown meanwhile.
    co_return apply_metadata(metadata, "file://" + path->string(), turn);
}

Result OsMediaControls::apply_metadata(const NowPlayingMetadata& metadata, std::optional<std::string> cover,
                                       std::uint64_t turn) {
    media_session::PlatformMetadata shown;
    shown.title = metadata.title;
    shown.album = metadata.album;
    shown.artist = metadata.artist;
    shown.cover = std::move(cover);
    // An unknown duration is sent as 0.
    shown.duration = MediaDuration::from_millis(metadata.duration.value_or(0));
    return with_controls([&](media_session::PlatformMediaControls& controls) -> Result {
        // A call that began later has shown its song already: this one
        // (its texts, or its cover arriving late) is out of date and dropped.
        if (turn < shown_turn_) return {};
        // Check and update happen under one lock. With turn 6 shown, a late cover of turn 5 is
        // dropped but still counts as success. The turn is recorded before the platform call, so
        // older updates stay out even when that call fails.
        shown_turn_ = turn;
        if (!controls.set_metadata(shown)) return Fail(std::string("Failed to set metadata"));
        return {};
    });
}

std::expected<std::shared_ptr<OsMediaControls>, std::string> os_media_controls_new(
    const host::AppHandle& app, image_cache::ImageCache artwork_cache, const ControlsFactory& factory) {
    auto controls = factory();
    if (!controls) return Fail("Failed to create media controls: " + controls.error().debug());
    return std::make_shared<OsMediaControls>(app, std::move(artwork_cache), std::move(*controls));
}

std::expected<void, SetupError> setup_media_controls(const host::AppHandle& app, const ControlsFactory& factory) {
    auto cache = image_cache::image_cache_new(*app);
    // The flag in SetupError tells the two failures apart: false for the image cache, true for the
    // media controls.
    if (!cache) return std::unexpected(SetupError{false, cache.error().display()});
    auto controls = os_media_controls_new(app, std::move(*cache), factory);
    if (!controls) return std::unexpected(SetupError{true, std::move(controls.error())});
    (*controls)->attach_handler();
    // Comes last because the move empties the pointer that attach_handler() was called through.
    // The object is stored under the NowPlayingControls type, so a lookup has to ask for that
    // type.
    app->state().manage<std::shared_ptr<NowPlayingControls>>(std::move(*controls));
    return {};
}

}  // namespace qv::os_media_controls
