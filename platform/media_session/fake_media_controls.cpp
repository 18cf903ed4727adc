/*
 * Keeps the state an overlay would show, records what is published to it, and plays button presses
 * back to the attached handler. Tests arm a fault or a hook beforehand; the next matching call
 * takes it out and uses it once. State is guarded by mutex_ and the handler by handler_mutex_, and
 * mutex_ is released before the handler runs, so a handler may publish new state from inside a
 * press.
 */
#include "platform/media_session/fake_media_controls.hpp"

namespace qv::media_session {

FakeMediaControls::~FakeMediaControls() {
    detach();
}

std::expected<void, PlatformMediaError> FakeMediaControls::attach(MediaEventHandler handler) {
    {
        std::lock_guard lock(mutex_);
        // A failed attach returns before anything changes: the enabled flag and any earlier
        // handler stay as they were.
        if (attach_fault_) return std::unexpected(*std::exchange(attach_fault_, std::nullopt));
        shown_.enabled = true;
        attached_ = true;
    }
    // Between the two locks attached_ is already true while the handler may still be empty, which
    // is why press() checks both.
    std::lock_guard lock(handler_mutex_);
    handler_ = std::move(handler);
    return {};
}

std::expected<void, PlatformMediaError> FakeMediaControls::set_playback(const PlatformPlayback& playback) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock but run without it, so the hook may call back into this object.
        // If it throws, it is already used up and nothing has been recorded.
        hook = std::exchange(set_hook_, nullptr);
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    playbacks_.push_back(playback);
    // A failing call is still listed in playbacks(), but shown_ keeps its former status and
    // position.
    if (playback_fault_) return std::unexpected(*std::exchange(playback_fault_, std::nullopt));
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, PlatformPlayback::Stopped>) {
                shown_.status = Shown::Status::Stopped;
                shown_.position = {};
            } else {
                // Any alternative other than Stopped and Paused counts as Playing; a missing
                // position shows as zero.
                shown_.status =
                    std::is_same_v<V, PlatformPlayback::Paused> ? Shown::Status::Paused : Shown::Status::Playing;
                shown_.position = v.position.value_or(MediaDuration{});
            }
        },
        playback.value);
    return {};
}

std::expected<void, PlatformMediaError> FakeMediaControls::set_metadata(const PlatformMetadata& metadata) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        hook = std::exchange(set_hook_, nullptr);
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    metadata_calls_.push_back(metadata);
    // The whole record is replaced; the texts are written before the cover
    // is looked at, as on the platform.
    shown_.title = metadata.title;
    shown_.artist = metadata.artist;
    shown_.album = metadata.album;
    shown_.cover.reset();
    // A failure here leaves the new texts with no cover, and the old duration and update count.
    if (metadata_fault_) return std::unexpected(*std::exchange(metadata_fault_, std::nullopt));
    shown_.cover = metadata.cover;
    shown_.duration = metadata.duration.value_or(MediaDuration{});
    ++shown_.updates;
    return {};
}

// The handler stays stored; clearing attached_ is what makes later presses return false. Calls are
// counted even when nothing was attached.
void FakeMediaControls::detach() {
    std::lock_guard lock(mutex_);
    shown_.enabled = false;
    attached_ = false;
    ++detach_calls_;
}

bool FakeMediaControls::press(PlatformMediaEvent event) {
    {
        std::lock_guard lock(mutex_);
        if (!attached_) return false;
    }
    // Held while the handler runs, so presses go one at a time; a handler must not call press() or
    // attach() itself, as this mutex cannot be locked twice by one thread.
    std::lock_guard lock(handler_mutex_);
    if (!handler_) return false;
    handler_(std::move(event));
    return true;
}

// An armed fault waits until an attach uses it; arming again before then replaces the error.
void FakeMediaControls::fail_next_attach(PlatformMediaError error) {
    std::lock_guard lock(mutex_);
    attach_fault_ = std::move(error);
}

void FakeMediaControls::fail_next_set_playback(PlatformMediaError error) {
    std::lock_guard lock(mutex_);
    playback_fault_ = std::move(error);
}

void FakeMediaControls::fail_next_set_metadata(PlatformMediaError error) {
    std::lock_guard lock(mutex_);
    metadata_fault_ = std::move(error);
}

void FakeMediaControls::on_next_set(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    set_hook_ = std::move(hook);
}

// Returns a copy made under the lock, so a test can compare it while other threads go on
// publishing.
FakeMediaControls::Shown FakeMediaControls::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

std::vector<PlatformPlayback> FakeMediaControls::playbacks() const {
    std::lock_guard lock(mutex_);
    return playbacks_;
}

std::vector<PlatformMetadata> FakeMediaControls::metadata_calls() const {
    std::lock_guard lock(mutex_);
    return metadata_calls_;
}

int FakeMediaControls::detach_calls() const {
    std::lock_guard lock(mutex_);
    return detach_calls_;
}

}  // namespace qv::media_session
