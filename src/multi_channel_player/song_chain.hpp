#pragma once
// The playback chain of one loaded song, split in two around a bounded
// single-producer, single-consumer ring:
//
//   worker thread:  decoder -> UniformSource (device rate) -> ring
//   audio thread:   ring -> [channel map] -> position reports -> song end
//                   -> the sink's SinkSource -> mixer
//
// The worker decodes ahead (a few hundred milliseconds), performs seeks and
// sends the reports the audio side counts (TIME_UPDATE, SONG_ENDED); the
// audio side only copies from the ring, counts and multiplies, so a stalled
// stream leaves its zone silent and nothing else. The worker owns the whole
// chain and destroys it once the sink has let go of the audio side.
// Internal to the zone player.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/mixing/mixing.hpp"
#include "src/multi_channel_player/player_event.hpp"
#include "src/single_source_sink/single_source_sink.hpp"

namespace qv::multi_channel_player::detail {

// A value shared with song chains and watchers, behind its own mutex.
template <class T>
struct Locked {
    std::mutex mutex;
    T value{};
};

using FailedCell = Locked<std::uint64_t>;

// Records `request` as failed; false when it was recorded already (its
// LOAD_FAILED has been sent).
inline bool mark_failed(FailedCell& cell, std::uint64_t request) {
    std::lock_guard lock(cell.mutex);
    if (cell.value == request) return false;
    cell.value = request;
    return true;
}
using ChannelVolumes = Locked<std::vector<float>>;

// What the reports of one chain carry, fixed when the song is loaded.
struct SongEndContext {
    std::uint64_t song_duration_ms = 0;
    SharedText player_id;
    SharedText device_id;
    SharedText song_id;
    std::uint64_t play_request_id = 0;
    std::vector<ChannelData> channel_data;  // for log lines
    std::shared_ptr<FailedCell> failed_play_request_id;
    PlayerEventSender event_tx;
};

// How far the worker has decoded ahead; shared with the zone player so that
// tests can wait for decoded audio instead of guessing.
struct DecodeProgress {
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> read{0};
    std::atomic<bool> finished{false};
};

struct ChainSettings {
    // Advanced mode: the zone player's channel volumes, one output channel
    // per entry, followed every 50 ms of audio. Null in simple mode.
    std::shared_ptr<ChannelVolumes> channel_volumes;
    std::chrono::milliseconds decode_ahead{250};
    // Once the ring has run dry, the audio side plays again only when it
    // holds this much (capped below the ring's size) or the song's whole
    // rest: a stream slower than playback makes few clean pauses instead of
    // many short ones.
    std::chrono::milliseconds resume_after_dry{200};
    std::function<std::uint64_t()> unix_now_ms;
};

// Starts the chain over `converted` (the decoder at the device's rate):
// sends the first TIME_UPDATE (position 0) from the calling thread, starts
// the worker, and returns the audio side for the sink. `progress` receives
// the ring's counters.
single_source_sink::SongSourcePtr start_song_chain(std::unique_ptr<cadro::UniformSource> converted,
                                                   ChainSettings settings, SongEndContext context,
                                                   std::shared_ptr<DecodeProgress> progress);

// Samples per report or refresh: max(1, floor(rate * ms / 1000) * channels),
// in unsigned 32-bit arithmetic.
std::uint32_t period_samples(std::uint32_t rate, std::uint32_t ms, std::uint32_t channels) noexcept;

std::size_t live_workers() noexcept;

}  // namespace qv::multi_channel_player::detail
