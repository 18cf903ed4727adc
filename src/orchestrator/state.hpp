// Inside the orchestrator: its record, the main loop's handlers and the
// per-command tasks. Not part of the folder's public surface.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <variant>

#include "src/orchestrator/orchestrator.hpp"

namespace qv::orchestrator::detail {

// A zone player behind its asynchronous lock, shared by the map and by every
// task that acts on it.
using PlayerCell = runtime::AsyncMutex<std::unique_ptr<ZonePlayer>>;
using PlayerHandle = std::shared_ptr<PlayerCell>;
// (zone id, device id)
using PlayerKey = std::pair<std::string, std::string>;

// A command's turn at its zone player: the player and the command's place in
// the player's queue, taken on the loop thread when the command arrived, so
// that one player's commands run in the order they came whenever their tasks
// get a worker.
struct Turn {
    PlayerHandle player;        // first: outlives the ticket
    PlayerCell::Ticket ticket;  // awaited once by the task
};

// Loop thread. Takes the next place in `player`'s queue; never waits.
Turn take_turn(PlayerHandle player);

// Counts the tasks started and not yet ended, so that the worker pool is
// torn down only once none is left. Any thread.
class TaskTracker {
public:
    void started();
    void ended();
    void wait_idle();

private:
    std::mutex mutex_;  // protects live_
    std::condition_variable cv_;
    std::size_t live_ = 0;
};

// One message taken by the main loop.
using Input = std::variant<OrchestratorCommand, PlayerEvent, DeviceAvailability>;

}  // namespace qv::orchestrator::detail

namespace qv::orchestrator {

// Every field is read and written on the orchestrator thread only, except
// `tasks` (any thread).
struct Orchestrator::State {
    explicit State(Options o);

    Options options;
    std::map<detail::PlayerKey, detail::PlayerHandle> zone_players;
    PlayerEventSender player_event_tx;
    runtime::Receiver<PlayerEvent> player_event_rx;
    AvailabilitySender device_tx;
    runtime::Receiver<DeviceAvailability> device_rx;
    std::map<vask::AudioHostKind, std::shared_ptr<vask::AudioHost>> hosts;
    std::map<std::string, DeviceEntry> devices;
    bool is_interrupted = false;

    // Set while run() serves: where tasks run.
    runtime::Executor* workers = nullptr;
    detail::TaskTracker tasks;
    std::minstd_rand rng;

    // The main loop until the command channel ends.
    void main_loop(OrchestratorReceiver& commands);
    // The next message, the first input checked chosen at random; nullopt
    // once the command channel has ended and no input has a message.
    std::optional<detail::Input> wait_next(OrchestratorReceiver& commands);
    void handle(detail::Input input);
    void handle_command(OrchestratorCommand command);
    void handle_device_message(DeviceAvailability message);

    std::expected<void, std::string> init_zone_player(const std::string& zone_id, const std::string& device_id,
                                                      std::vector<std::uint16_t> channels, bool is_advanced_mode);
    SpeakerResponse to_speaker_response(const DeviceEntry& entry);
    void handle_get_speakers(runtime::OneshotSender<std::vector<SpeakerResponse>> reply);
    std::expected<void, std::string> handle_get_default_speaker(runtime::OneshotSender<SpeakerResponse> reply);
    void clear_zone_players();
    void emit_event(PlayerEvent event);

    runtime::Task<void> interrupt_all_players();
    runtime::Task<void> restore_all_players(bool skip_resume);

    // The zone player of (zone, device), or null.
    detail::PlayerHandle find_player(const std::string& zone_id, const std::string& device_id) const;
    // Starts `body` on the workers; the loop keeps no handle.
    void spawn_task(std::string_view action, runtime::Task<void> body);
};

}  // namespace qv::orchestrator

namespace qv::orchestrator::detail {

// The ten per-command tasks: each logs its start, waits for its turn at the
// player, acts and answers while holding the player.
runtime::Task<void> load_task(Turn turn, std::string zone_id, std::string device_id, LoadRequest request);
runtime::Task<void> play_task(Turn turn, std::string zone_id, std::string device_id);
runtime::Task<void> pause_task(Turn turn, std::string zone_id, std::string device_id,
                               runtime::OneshotSender<std::uint64_t> reply);
runtime::Task<void> stop_task(Turn turn, std::string zone_id, std::string device_id);
runtime::Task<void> seek_task(Turn turn, std::string zone_id, std::string device_id,
                              std::uint64_t position_ms);
runtime::Task<void> get_volume_task(Turn turn, std::string zone_id, std::string device_id,
                                    runtime::OneshotSender<float> reply);
runtime::Task<void> set_volume_task(Turn turn, std::string zone_id, std::string device_id, float volume);
runtime::Task<void> set_channel_volume_task(Turn turn, std::string zone_id, std::string device_id,
                                            std::uint16_t channel, float volume);
runtime::Task<void> enable_channel_task(Turn turn, std::string zone_id, std::string device_id,
                                        std::uint16_t channel);
runtime::Task<void> disable_channel_task(Turn turn, std::string zone_id, std::string device_id,
                                         std::uint16_t channel);
// A dropped player's current source stops once the player is free.
runtime::Task<void> stop_source_task(Turn turn);

}  // namespace qv::orchestrator::detail
