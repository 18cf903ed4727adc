// In-memory media controls for tests: records every call, keeps what a
// desktop's overlay would show, fails on request and lets the test press
// buttons as a media-key daemon would.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "platform/media_session/media_session.hpp"

namespace qv::media_session {

class FakeMediaControls final : public PlatformMediaControls {
public:
    // What the overlay shows: the published state.
    struct Shown {
        bool enabled = false;
        enum class Status { Stopped, Paused, Playing } status = Status::Stopped;
        MediaDuration position;
        std::optional<std::string> title, artist, album, cover;
        MediaDuration duration;
        int updates = 0;  // publications of metadata
        bool operator==(const Shown&) const = default;
    };

    ~FakeMediaControls() override;

    std::expected<void, PlatformMediaError> attach(MediaEventHandler handler) override;
    std::expected<void, PlatformMediaError> set_playback(const PlatformPlayback& playback) override;
    std::expected<void, PlatformMediaError> set_metadata(const PlatformMetadata& metadata) override;
    void detach() override;

    // Test side, any thread.
    // Calls the handler as the platform would; false (nothing called) before
    // attach, after detach or when attach failed before the handler went in.
    bool press(PlatformMediaEvent event);
    // The next call of that operation fails with `error` (attach: before
    // enabling anything).
    void fail_next_attach(PlatformMediaError error);
    void fail_next_set_playback(PlatformMediaError error);
    void fail_next_set_metadata(PlatformMediaError error);
    // Runs inside the next set_playback / set_metadata, before it records
    // anything (it may throw, as a broken platform call would).
    void on_next_set(std::function<void()> hook);

    Shown shown() const;
    std::vector<PlatformPlayback> playbacks() const;
    std::vector<PlatformMetadata> metadata_calls() const;
    int detach_calls() const;

private:
    mutable std::mutex mutex_;  // protects everything below but the handler
    Shown shown_;
    std::vector<PlatformPlayback> playbacks_;
    std::vector<PlatformMetadata> metadata_calls_;
    int detach_calls_ = 0;
    std::optional<PlatformMediaError> attach_fault_, playback_fault_, metadata_fault_;
    std::function<void()> set_hook_;
    bool attached_ = false;
    // Serialises the handler's calls, as the platform does; never held with mutex_.
    std::mutex handler_mutex_;
    MediaEventHandler handler_;
};

}  // namespace qv::media_session
