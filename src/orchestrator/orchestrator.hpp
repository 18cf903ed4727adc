// The orchestrator: one thread that owns every opened output device and
// every zone player. It takes the page's commands from the orchestrator
// command channel, runs light ones inline and each zone-player command as a
// task under that player's asynchronous lock, in the order the commands came
// for that player, emits the players' events to the page (a failed emit is
// logged), and pauses and later restores every player when a device is lost.
//
// Threads
// - The constructor, load_speakers and run are called on the orchestrator
//   thread, in that order; run serves until the command channel ends. Every
//   field of the orchestrator is touched on that thread only.
// - Per-command tasks run on the orchestrator's worker pool; they reach a
//   zone player only through its asynchronous lock, on a turn the loop took
//   in the player's queue when the command arrived (so commands for one
//   player run in the order they came; other players are not held up).
// - Zone players send events (also from audio threads) and streams send
//   device-loss reports on unbounded channels; senders never wait.
//
// The orchestrator sees its neighbours through two narrow seams, so that
// application assembly picks the real device layer and zone player and the
// tests pick doubles: DeviceLayer (listing and opening devices of a host) and
// ZonePlayer with its PlayerFactory.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/mixing/mixing.hpp"
#include "audio/output/output.hpp"
#include "platform/host/host.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/common/common.hpp"
#include "src/orchestrator/neighbours.hpp"

namespace qv::orchestrator {

// The device layer as the orchestrator uses it. Orchestrator thread only.
class DeviceLayer {
public:
    virtual ~DeviceLayer() = default;
    // The host of a listed kind; never fails.
    virtual std::shared_ptr<vask::AudioHost> host_open(vask::AudioHostKind kind) = 0;
    // The host's output devices in the host's order (the default host's list
    // begins with the "Default Speaker" entry), each entry holding a clone of
    // `availability_tx`; or the listing's error text, and then no device.
    virtual std::expected<std::vector<DeviceEntry>, std::string> list_host_devices(
        vask::AudioHost& host, bool is_default, const AvailabilitySender& availability_tx) = 0;
    // Opens the entry's output stream and stores the stream, its mixer and
    // its rate in the entry; returns the mixer, or nullopt when no stream
    // opened (the device layer logs why). May block for the host.
    virtual std::optional<cadro::MixerHandle> open_output_stream(DeviceEntry& entry, vask::AudioHost& host) = 0;
};

// What a load asks of a zone player.
struct LoadRequest {
    std::string song_id;
    std::optional<std::string> song_signed_url;
    std::optional<Seconds> song_duration;
    std::uint64_t position_ms = 0;
    bool autoplay = false;
};

// A zone player as the orchestrator drives it. Every call is made by the
// holder of the player's asynchronous lock: a per-command task, or the main
// loop while it interrupts or restores every player. Failures are the
// player's error display texts; the caller logs them.
class ZonePlayer {
public:
    virtual ~ZonePlayer() = default;

    virtual const std::string& device_id() const = 0;
    virtual bool is_advanced_mode() const = 0;

    virtual runtime::Task<std::expected<void, std::string>> load_song(LoadRequest request) = 0;
    virtual runtime::Task<std::expected<void, std::string>> seek(std::uint64_t position_ms) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    // Stops the current song and reports STOPPED (nothing without a sink).
    virtual void stop() = 0;
    virtual void set_volume(float volume) = 0;
    virtual float get_volume() const = 0;
    virtual void set_channel(std::uint16_t channel, float volume, bool enabled) = 0;
    virtual std::uint64_t get_position_ms() const = 0;

    // Device loss. True between interrupt() and the restore.
    virtual bool has_saved_state() const = 0;
    // Saves position, play status and volume, pauses (PAUSED unless already
    // paused) and drops the sink. Only called without saved state.
    virtual void interrupt() = 0;
    // A new sink on `mixer` and the saved song reloaded at the saved position
    // and volume, paused when `skip_resume`; does nothing but release the
    // mixer without saved state. Logs its own failure.
    virtual runtime::Task<void> restore_song(cadro::MixerHandle mixer, bool skip_resume) = 0;

    // The player is being dropped: its current source stops, without events.
    virtual void stop_source() = 0;
};

// Everything a new zone player is made from.
struct PlayerSetup {
    std::string zone_id;
    std::string device_id;
    bool is_advanced_mode = false;
    std::optional<std::filesystem::path> local_data_dir;  // both directory arguments
    std::uint32_t sample_rate = 48000;                   // the device stream's rate
    PlayerEventSender event_tx;
    cadro::MixerHandle mixer;
    vask::SupportedStreamConfig default_config;
    std::vector<std::uint16_t> channels;
};

// Creates a zone player, hands it its event sender and sets it up on the
// mixer. Orchestrator thread.
using PlayerFactory = std::function<std::unique_ptr<ZonePlayer>(PlayerSetup setup)>;

// Sends one named event with a JSON payload to the page; the host's error
// text when it could not be delivered (no page loaded, a page reloading).
// Any thread.
using Emitter = std::function<std::expected<void, std::string>(std::string_view event, host::Json payload)>;

// Emits through the app's host, its error's message as the failure.
Emitter app_emitter(host::AppHandle app);

struct Options {
    std::shared_ptr<DeviceLayer> devices;
    PlayerFactory make_player;
    Emitter emit;
    // The application's local data folder; absent when it cannot be resolved.
    std::optional<std::filesystem::path> local_data_dir;
    // Worker threads of the orchestrator's task runtime. A task never holds
    // its worker while it waits (for its turn, a reader, a decoder build or
    // a seek: those park or run on the zone players' blocking pool), so a
    // few serve any number of zones.
    std::size_t worker_threads = 8;
};

class Orchestrator {
public:
    // Creates the orchestrator with empty registries and both channels.
    explicit Orchestrator(Options options);
    ~Orchestrator();
    Orchestrator(const Orchestrator&) = delete;
    Orchestrator& operator=(const Orchestrator&) = delete;

    // Opens every host and lists its devices into the registry, once. A host
    // whose listing fails contributes nothing.
    void load_speakers();

    // Serves the command channel, the player events and the device reports
    // until the command channel ends (every sender gone), then waits for the
    // tasks it started. Fails only when the worker pool cannot be built.
    std::expected<void, std::string> run(OrchestratorReceiver commands);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The device layer of src/device over hosts that `host_open` opens (the
// assembly picks their backends).
std::shared_ptr<DeviceLayer> make_device_layer(
    std::function<std::shared_ptr<vask::AudioHost>(vask::AudioHostKind kind)> host_open);

// Zone players of src/multi_channel_player with `options`.
PlayerFactory make_player_factory(multi_channel_player::PlayerOptions options = {});

// The orchestrator thread's body: new, load_speakers, run. An error of run
// ends the thread with "Orchestrator error: " and the error at error level,
// which closes the command channel.
void orchestrator_thread_main(Options options, OrchestratorReceiver commands);

}  // namespace qv::orchestrator
