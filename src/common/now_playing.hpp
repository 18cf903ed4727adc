// The media controls as the now-playing commands use them. The media-controls
// folder implements it and puts a std::shared_ptr<NowPlayingControls> into
// managed state under "osMediaControls"; the command layer only knows this
// interface.
#pragma once

#include <expected>
#include <string>

#include "platform/runtime/runtime.hpp"
#include "src/common/params.hpp"

namespace qv {

// Called from command tasks; the tasks may await, and answer an error text
// when the controls refuse the change.
class NowPlayingControls {
public:
    virtual ~NowPlayingControls() = default;
    virtual runtime::Task<std::expected<void, std::string>> set_metadata(NowPlayingMetadata metadata) = 0;
    virtual runtime::Task<std::expected<void, std::string>> set_playback_status(PlaybackStatus status) = 0;
    virtual runtime::Task<std::expected<void, std::string>> set_playback_volume(float volume) = 0;
};

}  // namespace qv
