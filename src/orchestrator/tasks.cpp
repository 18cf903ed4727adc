// The per-command tasks. Each one logs its start before it waits for its turn
// at the player (so the line marks when the task began, not when it acted),
// then holds the player across the whole operation, its awaits and its reply.
//
// g++ 12 destroys some temporaries inside co_await expressions twice: every
// awaited task is named first.
#include <utility>

#include "platform/log/log.hpp"
#include "src/orchestrator/state.hpp"

namespace qv::orchestrator::detail {
namespace {
constexpr auto kTarget = log::target::orchestrator;
}  // namespace

Turn take_turn(PlayerHandle player) {
    // The ticket is drawn while player is still non-null. Braced initialisers run left to right,
    // so calling player->ticket() inside the return, after the move, would dereference an emptied
    // pointer.
    auto ticket = player->ticket();
    return Turn{std::move(player), std::move(ticket)};
}

runtime::Task<void> load_task(Turn turn, std::string zone_id, std::string device_id, LoadRequest request) {
    const std::string song_id = request.song_id;
    log::info(kTarget, "Loading song: {} for zone_id: {} device_id: {}", song_id, zone_id, device_id);
    // The turn lives in the coroutine frame as a parameter, so its player handle outlasts this
    // guard, which is a local and is destroyed first.
    auto guard = co_await turn.ticket;
    log::debug(kTarget, "Got zone_player lock: {} for zone_id: {} for device_id: {}", song_id, zone_id, device_id);
    // The guard stays held while the load is awaited, so a play that arrived after this load
    // starts only once the load has succeeded or failed.
    auto loading = (*guard)->load_song(std::move(request));
    auto result = co_await loading;
    // A failure ends here as a log line. The guard is then released as usual, and the next command
    // in the queue still runs.
    if (!result) log::error(kTarget, "Failed to load song: {}", result.error());
}

runtime::Task<void> play_task(Turn turn, std::string zone_id, std::string device_id) {
    log::info(kTarget, "Issuing play command for zone_id: {} for device_id: {}", zone_id, device_id);
    auto guard = co_await turn.ticket;
    (*guard)->play();
}

runtime::Task<void> pause_task(Turn turn, std::string zone_id, std::string device_id,
                               runtime::OneshotSender<std::uint64_t> reply) {
    log::info(kTarget, "Issuing pause command for zone_id: {} for device: {}", zone_id, device_id);
    auto guard = co_await turn.ticket;
    (*guard)->pause();
    // Read after the pause and under the same guard, so no other queued command can act on the
    // player between the pause and the position reported.
    const std::uint64_t position = (*guard)->get_position_ms();
    // A reply that cannot be delivered is only logged; the pause itself stays in effect.
    if (auto sent = reply.send(position); !sent)
        log::error(kTarget, "Failed to send position: {}", sent.error().message());
}

runtime::Task<void> stop_task(Turn turn, std::string zone_id, std::string device_id) {
    log::info(kTarget, "Issuing stop command for zone_id: {} for device: {}", zone_id, device_id);
    auto guard = co_await turn.ticket;
    (*guard)->stop();
}

runtime::Task<void> seek_task(Turn turn, std::string zone_id, std::string device_id,
                              std::uint64_t position_ms) {
    log::info(kTarget, "Issuing seek command for zone_id: {} for device: {}", zone_id, device_id);
    auto guard = co_await turn.ticket;
    auto seeking = (*guard)->seek(position_ms);
    // Later commands for this player wait until the seek has finished, whether or not it
    // succeeded.
    auto result = co_await seeking;
    if (!result) log::error(kTarget, "Failed to seek: {}", result.error());
}

runtime::Task<void> get_volume_task(Turn turn, std::string zone_id, std::string device_id,
                                    runtime::OneshotSender<float> reply) {
    log::info(kTarget, "Issuing get_volume command for zone_id: {} for device: {}", zone_id, device_id);
    auto guard = co_await turn.ticket;
    // Commands queued earlier have released the player by now, so a get_volume that arrived after
    // a set_volume reads the player after that change.
    const float volume = (*guard)->get_volume();
    if (auto sent = reply.send(volume); !sent)
        log::error(kTarget, "Failed to send volume: {}", sent.error().message());
}

runtime::Task<void> set_volume_task(Turn turn, std::string zone_id, std::string device_id, float volume) {
    log::info(kTarget, "Issuing set_volume command for zone_id: {} for device: {}", zone_id, device_id);
    auto guard = co_await turn.ticket;
    (*guard)->set_volume(volume);
}

// The enabled flag is fixed to true, so setting a volume also switches the channel on: after a
// disable of channel 3, a volume of 0.4 calls set_channel(3, 0.4, true).
runtime::Task<void> set_channel_volume_task(Turn turn, std::string zone_id, std::string device_id,
                                            std::uint16_t channel, float volume) {
    log::info(kTarget, "Issuing set_channel_volume command for zone_id: {} for device: {}", zone_id, device_id);
    auto guard = co_await turn.ticket;
    (*guard)->set_channel(channel, volume, true);
}

runtime::Task<void> enable_channel_task(Turn turn, std::string zone_id, std::string device_id,
                                        std::uint16_t channel) {
    log::info(kTarget, "Issuing enable_channel command for zone_id: {} for device: {}", zone_id, device_id);
    auto guard = co_await turn.ticket;
    // Outside advanced mode the command does nothing and logs no error. Enabling sets full volume,
    // so a channel earlier set to 0.4 comes back at 1.0.
    if ((*guard)->is_advanced_mode()) (*guard)->set_channel(channel, 1.0f, true);
}

runtime::Task<void> disable_channel_task(Turn turn, std::string zone_id, std::string device_id,
                                         std::uint16_t channel) {
    log::info(kTarget, "Issuing disable_channel command for zone_id: {} for device: {}", zone_id, device_id);
    auto guard = co_await turn.ticket;
    // The volume goes to 0.0 along with the flag, and the previous level is not kept here.
    if ((*guard)->is_advanced_mode()) (*guard)->set_channel(channel, 0.0f, false);
}

// Commands that took their turn earlier finish first, and the handle in the turn keeps the player
// alive until then, even once the map has let go of it.
runtime::Task<void> stop_source_task(Turn turn) {
    auto guard = co_await turn.ticket;
    (*guard)->stop_source();
}

}  // namespace qv::orchestrator::detail
