/*
 * Runs a single loop that takes commands, player events and device reports from three channels and
 * handles them one at a time. The loop's thread works on the maps of hosts, devices and players,
 * while most work on a player goes to a worker pool as a task that first takes its turn at that
 * player. load_speakers has to come before run, since a zone can only be set up on a device
 * already in the map. A lost device interrupts all players and closes all streams; the next Load
 * or Play reopens them before it does its own work.
 */
#include "src/orchestrator/orchestrator.hpp"

#include <exception>
#include <random>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/crash_reporting/crash_reporting.hpp"
#include "platform/log/log.hpp"
#include "src/orchestrator/state.hpp"

namespace qv::orchestrator {
namespace {

constexpr auto kTarget = log::target::orchestrator;

// Rethrows to get at the stored exception, so the pointer must not be null. Anything not derived
// from std::exception gets a fixed text.
std::string exception_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Runs a task's body; an exception it throws ends the task with one error
// line instead of leaving the worker, and the lock guard inside has already
// been released by the unwinding.
runtime::Task<void> guarded(runtime::Task<void> body, std::string action, detail::TaskTracker* tracker) {
    std::exception_ptr error;
    try {
        co_await std::move(body);
    } catch (...) {
        error = std::current_exception();
    }
    // Logged before the task is counted as ended, so the line is written before wait_idle can
    // return and the pool is taken down.
    if (error) log::error(kTarget, "Failed to run {} task: {}", action, exception_text(error));
    // Reached after success and failure alike; a task that skipped it would leave wait_idle
    // waiting forever.
    tracker->ended();
}

std::string zone_player_not_found(const std::string& zone_id, const std::string& device_id) {
    return fmt::format("Zone Player not found for Zone Id: {} Device Id: {}", zone_id, device_id);
}

std::string speakers_debug(const std::vector<SpeakerResponse>& speakers) {
    return fmt::format("[{}]", fmt::join(speakers, ", "));
}

}  // namespace

namespace detail {

// Called by spawn_task before the task is handed to the pool, so the count covers tasks that have
// not begun to run.
void TaskTracker::started() {
    std::lock_guard lock(mutex_);
    ++live_;
}

void TaskTracker::ended() {
    // Notified under the lock: the waiter may destroy the tracker as soon as
    // it sees zero.
    std::lock_guard lock(mutex_);
    if (--live_ == 0) cv_.notify_all();
}

// Returns at once when nothing is live. The answer holds only if no further task can start, which
// is why run calls it after the main loop has returned.
void TaskTracker::wait_idle() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return live_ == 0; });
}

}  // namespace detail

// State keeps a sender for each of the two channels it creates, so they stay open as long as it
// does. That is why only the command channel is checked for having ended.
Orchestrator::State::State(Options o) : options(std::move(o)), rng(std::random_device{}()) {
    auto [event_tx, event_rx] = runtime::unbounded_channel<PlayerEvent>();
    player_event_tx = std::move(event_tx);
    player_event_rx = std::move(event_rx);
    auto [availability_tx, availability_rx] = runtime::unbounded_channel<DeviceAvailability>();
    device_tx = std::move(availability_tx);
    device_rx = std::move(availability_rx);
}

Orchestrator::Orchestrator(Options options) : state_(std::make_unique<State>(std::move(options))) {}

// Defined here, where State is a complete type, as the unique_ptr needs in order to destroy it.
Orchestrator::~Orchestrator() = default;

// ---- Registry -------------------------------------------------------------

void Orchestrator::load_speakers() {
    // Opens each host, then fills the device map from them. The host map is replaced as a whole,
    // whereas devices are merged in: a second call updates known ids and leaves entries that are
    // no longer listed.
    State& s = *state_;
    log::info(kTarget, "Loading speakers");
    std::map<vask::AudioHostKind, std::shared_ptr<vask::AudioHost>> hosts;
    for (const auto kind : vask::host_list()) hosts[kind] = s.options.devices->host_open(kind);
    s.hosts = std::move(hosts);

    const auto default_kind = vask::default_host_kind();
    for (auto& [kind, host] : s.hosts) {
        // A host that failed to open stays in the map as null, so later lookups have to test the
        // pointer as well as the key.
        if (!host) continue;
        auto listed = s.options.devices->list_host_devices(*host, kind == default_kind, s.device_tx);
        if (!listed) continue;  // the host contributes nothing; not logged
        for (auto& entry : *listed) {
            // Copied out first, because the entry that holds the id is moved in the same call. If
            // two hosts list the same id, the one visited later wins.
            std::string id = entry.info.id;
            s.devices.insert_or_assign(std::move(id), std::move(entry));
        }
    }
}

// Blocks the calling thread until the command channel ends. The only error it returns is a pool
// that could not be created; failures of single messages are logged in the loop.
std::expected<void, std::string> Orchestrator::run(OrchestratorReceiver commands) {
    State& s = *state_;
    std::unique_ptr<runtime::ThreadPool> pool;
    try {
        pool = std::make_unique<runtime::ThreadPool>(s.options.worker_threads, "orchestrator");
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // A borrowed pointer, valid until the pool is reset below. spawn_task dereferences it, so
    // tasks can be started only while the main loop runs.
    s.workers = pool.get();
    s.main_loop(commands);
    // The loop has ended: let the tasks it started finish before their
    // workers go.
    s.tasks.wait_idle();
    s.workers = nullptr;
    pool.reset();
    return {};
}

// The returned function owns its copy of the app handle, and of a failed emit it passes on just
// the message text.
Emitter app_emitter(host::AppHandle app) {
    return [app = std::move(app)](std::string_view event, host::Json payload) -> std::expected<void, std::string> {
        if (auto sent = app->emit(event, std::move(payload)); !sent) return std::unexpected(std::move(sent.error().message));
        return {};
    };
}

void orchestrator_thread_main(Options options, OrchestratorReceiver commands) {
    // The catch-all matters because an exception that leaves a thread's main function ends the
    // process. The orchestrator is built inside the try, so its construction and speaker loading
    // are covered too.
    try {
        Orchestrator orchestrator(std::move(options));
        orchestrator.load_speakers();
        if (auto ran = orchestrator.run(std::move(commands)); !ran)
            log::error(kTarget, "Orchestrator error: {}", ran.error());
    } catch (...) {
        log::error(kTarget, "Orchestrator error: {}", exception_text(std::current_exception()));
    }
}

// ---- Main loop ----------------------------------------------------------------

void Orchestrator::State::main_loop(OrchestratorReceiver& commands) {
    for (;;) {
        auto input = wait_next(commands);
        if (!input) return;
        // An exception costs the one message being handled and the loop goes on. wait_next stands
        // outside the try, so a failure there ends the loop.
        try {
            handle(std::move(*input));
        } catch (...) {
            log::error(kTarget, "Failed to handle message: {}", exception_text(std::current_exception()));
        }
    }
}

// Returns the next message from any input, or nothing once the commands have ended and a sweep
// over the inputs finds no message. Each round polls all three and sleeps only if none had
// anything.
std::optional<detail::Input> Orchestrator::State::wait_next(OrchestratorReceiver& commands) {
    // The flag remembers a notification that fires between registering and waiting; the condition
    // variable alone would lose it and the loop could sleep with a message queued.
    struct Wake {
        std::mutex mutex;
        std::condition_variable cv;
        bool fired = false;
    };
    for (;;) {
        // A random starting point keeps one busy input from starving the others. With start 2 the
        // order is devices (2), commands (3 % 3 = 0), events (4 % 3 = 1).
        const unsigned start = static_cast<unsigned>(rng() % 3);
        // The end is only noted during the sweep, so a device or player message found later in the
        // same sweep is still returned; the next call notices the end again.
        bool commands_ended = false;
        for (unsigned k = 0; k < 3; ++k) {
            switch ((start + k) % 3) {
            case 0:
                if (auto got = commands.try_recv()) return detail::Input(std::in_place_index<0>, std::move(*got));
                else if (got.error() == runtime::TryRecvError::closed) commands_ended = true;
                break;
            case 1:
                if (auto got = player_event_rx.try_recv())
                    return detail::Input(std::in_place_index<1>, std::move(*got));
                break;
            default:
                if (auto got = device_rx.try_recv()) return detail::Input(std::in_place_index<2>, std::move(*got));
                break;
            }
        }
        if (commands_ended) return std::nullopt;

        // Nothing there: sleep until any input gets a message (or the
        // command channel ends), then look again.
        auto wake = std::make_shared<Wake>();
        // Each registered copy shares ownership of the Wake, so a sender still inside the callback
        // keeps the mutex alive after this round has moved on.
        auto notify = [wake] {
            std::lock_guard lock(wake->mutex);
            wake->fired = true;
            wake->cv.notify_all();
        };
        const bool armed_commands = commands.register_notify(notify);
        const bool armed_events = player_event_rx.register_notify(notify);
        const bool armed_devices = device_rx.register_notify(notify);
        // If any registration returns false, the sleep is skipped and the inputs are polled again
        // straight away.
        if (armed_commands && armed_events && armed_devices) {
            std::unique_lock lock(wake->mutex);
            wake->cv.wait(lock, [&] { return wake->fired; });
        }
        // Cleared on each round, whether or not the wait took place, because the next round
        // registers callbacks for a new Wake.
        commands.clear_notify();
        player_event_rx.clear_notify();
        device_rx.clear_notify();
    }
}

// The indexes must match the in_place_index values used in wait_next: 0 command, 1 player event, 2
// device report.
void Orchestrator::State::handle(detail::Input input) {
    switch (input.index()) {
    case 0: handle_command(std::move(std::get<0>(input))); break;
    case 1: emit_event(std::move(std::get<1>(input))); break;
    default: handle_device_message(std::move(std::get<2>(input))); break;
    }
}

// Gives null for an unknown pair. The handle shares ownership, so a player found here survives its
// removal from the map while a task still uses it.
detail::PlayerHandle Orchestrator::State::find_player(const std::string& zone_id,
                                                      const std::string& device_id) const {
    auto it = zone_players.find(detail::PlayerKey(zone_id, device_id));
    return it == zone_players.end() ? nullptr : it->second;
}

void Orchestrator::State::spawn_task(std::string_view action, runtime::Task<void> body) {
    // Counted before the spawn: a quick task could otherwise call ended() first, and the count
    // would be wrong when wait_idle reads it.
    tasks.started();
    (void)runtime::spawn(*workers, guarded(std::move(body), std::string(action), &tasks));
}

// Player commands are looked up here and finished by a task. take_turn is evaluated here too, as
// an argument, so turns are requested in the order the commands arrive and not in the order
// workers pick up the tasks. The loop itself does not wait for a load or seek to finish.
void Orchestrator::State::handle_command(OrchestratorCommand command) {
    using C = OrchestratorCommand;
    // Looks the player up for a zone-player command; logs the failure text
    // when there is none (a reply sender inside the command is then dropped
    // unanswered with it).
    auto player_for = [&](std::string_view failure, const std::string& zone_id, const std::string& device_id) {
        auto player = find_player(zone_id, device_id);
        if (!player) log::error(kTarget, "{}{}", failure, zone_player_not_found(zone_id, device_id));
        return player;
    };
    // Used by Load and Play alone, ahead of their lookup; other commands leave an interruption
    // open. It blocks the loop until the restore is over, so the task spawned next comes after it.
    auto restore_first = [&] {
        if (is_interrupted) runtime::block_on(restore_all_players(true));
    };

    std::visit(
        [&]<class M>(M& m) {
            // The chain has no final else, so a command type without a branch compiles and is
            // silently ignored. The message is taken by reference, which lets each branch move its
            // fields out of the command.
            if constexpr (std::is_same_v<M, C::InitPlayer>) {
                // Runs on the loop rather than as a task, so the player is in the map before the
                // next command looks for it.
                auto done = init_zone_player(m.zone_id, m.device_id, std::move(m.channels), m.is_advanced_mode);
                if (!done) log::error(kTarget, "Failed to initialize zone player: {}", done.error());
            } else if constexpr (std::is_same_v<M, C::EnableChannel>) {
                if (auto p = player_for("Failed to enable channel: ", m.zone_id, m.device_id))
                    spawn_task("enable_channel",
                               detail::enable_channel_task(detail::take_turn(std::move(p)), std::move(m.zone_id),
                                                           std::move(m.device_id), m.channel));
            } else if constexpr (std::is_same_v<M, C::DisableChannel>) {
                if (auto p = player_for("Failed to disable channel: ", m.zone_id, m.device_id))
                    spawn_task("disable_channel",
                               detail::disable_channel_task(detail::take_turn(std::move(p)), std::move(m.zone_id),
                                                            std::move(m.device_id), m.channel));
            } else if constexpr (std::is_same_v<M, C::Load>) {
                restore_first();
                if (auto p = player_for("Failed to load: ", m.zone_id, m.device_id)) {
                    LoadRequest request{std::move(m.song_id), std::move(m.song_signed_url), m.song_duration,
                                        m.position_ms, m.autoplay};
                    spawn_task("load", detail::load_task(detail::take_turn(std::move(p)), std::move(m.zone_id), std::move(m.device_id),
                                                         std::move(request)));
                }
            } else if constexpr (std::is_same_v<M, C::Play>) {
                restore_first();
                if (auto p = player_for("Failed to play: ", m.zone_id, m.device_id))
                    spawn_task("play", detail::play_task(detail::take_turn(std::move(p)), std::move(m.zone_id), std::move(m.device_id)));
            } else if constexpr (std::is_same_v<M, C::Pause>) {
                if (auto p = player_for("Failed to pause: ", m.zone_id, m.device_id))
                    spawn_task("pause", detail::pause_task(detail::take_turn(std::move(p)), std::move(m.zone_id),
                                                           std::move(m.device_id), std::move(m.reply)));
            } else if constexpr (std::is_same_v<M, C::Stop>) {
                if (auto p = player_for("Failed to stop: ", m.zone_id, m.device_id))
                    spawn_task("stop", detail::stop_task(detail::take_turn(std::move(p)), std::move(m.zone_id), std::move(m.device_id)));
            } else if constexpr (std::is_same_v<M, C::Seek>) {
                if (auto p = player_for("Failed to seek: ", m.zone_id, m.device_id))
                    spawn_task("seek", detail::seek_task(detail::take_turn(std::move(p)), std::move(m.zone_id), std::move(m.device_id),
                                                         m.position_ms));
            } else if constexpr (std::is_same_v<M, C::SetVolume>) {
                if (auto p = player_for("Failed to set volume: ", m.zone_id, m.device_id))
                    spawn_task("set_volume", detail::set_volume_task(detail::take_turn(std::move(p)), std::move(m.zone_id),
                                                                     std::move(m.device_id), m.volume));
            } else if constexpr (std::is_same_v<M, C::SetChannelVolume>) {
                if (auto p = player_for("Failed to set channel volume: ", m.zone_id, m.device_id))
                    spawn_task("set_channel_volume",
                               detail::set_channel_volume_task(detail::take_turn(std::move(p)), std::move(m.zone_id),
                                                               std::move(m.device_id), m.channel, m.volume));
            } else if constexpr (std::is_same_v<M, C::GetSpeakers>) {
                // Both speaker queries are answered on the loop because they read the device map,
                // which has no lock of its own here.
                handle_get_speakers(std::move(m.reply));
            } else if constexpr (std::is_same_v<M, C::GetDefaultSpeaker>) {
                if (auto done = handle_get_default_speaker(std::move(m.reply)); !done)
                    log::error(kTarget, "Failed to get default speaker: {}", done.error());
            } else if constexpr (std::is_same_v<M, C::GetVolume>) {
                // Does its own lookup because its message names only the device, unlike the one
                // player_for writes.
                auto p = find_player(m.zone_id, m.device_id);
                if (!p)
                    log::error(kTarget, "Failed to get volume: Zone Player not found for Device Id: {}", m.device_id);
                else
                    spawn_task("get_volume", detail::get_volume_task(detail::take_turn(std::move(p)), std::move(m.zone_id),
                                                                     std::move(m.device_id), std::move(m.reply)));
            } else if constexpr (std::is_same_v<M, C::ClearZonePlayers>) {
                clear_zone_players();
            } else if constexpr (std::is_same_v<M, C::SetSentryUser>) {
                crash::set_user(crash::User{std::move(m.id), std::move(m.email), std::move(m.account_id)});
            }
        },
        command.value);
}

void Orchestrator::State::clear_zone_players() {
    // Each dropped player's song stops once the player is free (a load in
    // flight finishes first), so nothing it plays is left running.
    for (auto& [key, player] : zone_players)
        spawn_task("clear_zone_players", detail::stop_source_task(detail::take_turn(player)));
    // The tasks spawned above hold on to the players, so they outlive this call. The keys are free
    // at once, and the same zone and device can be set up again while an old player is still
    // stopping.
    zone_players.clear();
}

// ---- Zones and speakers ------------------------------------------------------

std::expected<void, std::string> Orchestrator::State::init_zone_player(const std::string& zone_id,
                                                                       const std::string& device_id,
                                                                       std::vector<std::uint16_t> channels,
                                                                       bool is_advanced_mode) {
    // The device and an existing player are checked before anything is opened, so a repeated
    // request opens no stream.
    auto it = devices.find(device_id);
    if (it == devices.end()) return std::unexpected(std::string("Device not found"));
    DeviceEntry& entry = it->second;

    detail::PlayerKey key(zone_id, device_id);
    if (zone_players.contains(key)) {
        log::error(kTarget, "Zone player already exists for Zone Id: {}, Device Id: {}", zone_id, device_id);
        // Counts as success because the line above has already logged it; an error here would be
        // logged a second time by the caller.
        return {};
    }

    // A copy of the handle, so the entry keeps its own. Zones on a device whose entry already has
    // a mixer share it, and a stream is opened only when there is none.
    std::optional<cadro::MixerHandle> mixer = entry.mixer;
    if (!mixer) {
        auto host = hosts.find(entry.host_kind);
        if (host == hosts.end() || !host->second) return std::unexpected(std::string("Host not found"));
        mixer = options.devices->open_output_stream(entry, *host->second);
        if (!mixer) return std::unexpected(std::string("Failed to open device"));
    }

    log::debug(kTarget, "Initializing zone {} in {}", zone_id, is_advanced_mode ? "Advanced Mode" : "Simple Mode");
    // Filled in after the stream is open, since opening takes the entry by mutable reference and
    // can change it. The event sender is copied, so all players report on the one channel the loop
    // reads.
    PlayerSetup setup{zone_id,           device_id,           is_advanced_mode,     options.local_data_dir,
                      entry.sample_rate, player_event_tx,     std::move(*mixer),    entry.default_config,
                      std::move(channels)};
    auto player = options.make_player(std::move(setup));
    // The player enters the map only once it is fully made; if make_player throws, the map is
    // unchanged and the main loop logs the error.
    zone_players.emplace(std::move(key), std::make_shared<detail::PlayerCell>(std::move(player)));
    return {};
}

// Reports the volume of the first free player on the device, or 1.0 if there is none. With two
// zones on one device, one busy at 0.3 and one free at 0.7, the answer is 0.7.
SpeakerResponse Orchestrator::State::to_speaker_response(const DeviceEntry& entry) {
    float volume = 1.0f;
    // A player that is busy (a task holds it) is skipped rather than waited for.
    for (auto& [key, cell] : zone_players) {
        // Waiting here would block the loop behind a task that may be in the middle of a load.
        auto guard = cell->try_lock();
        if (!guard) continue;
        if ((**guard)->device_id() == entry.info.id) {
            volume = (**guard)->get_volume();
            break;
        }
    }
    return SpeakerResponse{entry.info, volume};
}

void Orchestrator::State::handle_get_speakers(runtime::OneshotSender<std::vector<SpeakerResponse>> reply) {
    log::info(kTarget, "Issuing get_speakers command");
    std::vector<SpeakerResponse> speakers;
    speakers.reserve(devices.size());
    for (auto& [id, entry] : devices) speakers.push_back(to_speaker_response(entry));
    // The text must be made before the send below, which moves the list away.
    log::debug(kTarget, "speakers: {}", speakers_debug(speakers));
    if (auto sent = reply.send(std::move(speakers)); !sent)
        log::error(kTarget, "Failed to send speakers: {}", sent.error().message());
}

std::expected<void, std::string> Orchestrator::State::handle_get_default_speaker(
    runtime::OneshotSender<SpeakerResponse> reply) {
    log::info(kTarget, "Issuing get_default_speaker command");
    auto it = devices.find(std::string(kDefaultDeviceId));
    // The reply sender is dropped unanswered on this path, so the requester gets no speaker.
    if (it == devices.end()) return std::unexpected("Device not found: " + std::string(kDefaultDeviceId));
    SpeakerResponse speaker = to_speaker_response(it->second);
    log::debug(kTarget, "default speaker: {}", speaker);
    if (auto sent = reply.send(std::move(speaker)); !sent)
        return std::unexpected("Failed to send default speaker: " + sent.error().message());
    return {};
}

// ---- Events ------------------------------------------------------------------

void Orchestrator::State::emit_event(PlayerEvent event) {
    const std::string_view name = page_event_name(event.event_type);
    host::Json payload = host::Json::object();
    // An unset id becomes an empty string in this outer object, so the page finds a string under
    // both keys. The complete record goes under "event".
    payload["zone_id"] = event.player_id ? *event.player_id : std::string();
    payload["device_id"] = event.device_id ? *event.device_id : std::string();
    payload["event"] = multi_channel_player::to_json(event);
    // The event is lost when the page cannot take it; nothing is retried.
    if (auto sent = options.emit(name, std::move(payload)); !sent)
        log::error(kTarget, "Failed to emit event '{}': {}", name, sent.error());
}

// ---- Device loss ---------------------------------------------------------------

void Orchestrator::State::handle_device_message(DeviceAvailability message) {
    if (message.kind == DeviceAvailability::Kind::Available) {
        log::error(kTarget, "Unimplemented: Device {} is available", message.device);
        return;
    }
    // The loss of one device interrupts the players on all devices. The loop waits here, including
    // for tasks that currently hold a player, so no command is handled until the streams are
    // closed.
    runtime::block_on(interrupt_all_players());
    // Every stream is closed now, and a closed stream calls back no more, so
    // any report still queued came from a stream that no longer exists:
    // there is nothing left for it to interrupt.
    while (auto stale = device_rx.try_recv()) {
        if (stale->kind == DeviceAvailability::Kind::Available)
            log::error(kTarget, "Unimplemented: Device {} is available", stale->device);
        else
            log::info(kTarget, "Interrupting all players: is_interrupted: {}", is_interrupted);
    }
}

runtime::Task<void> Orchestrator::State::interrupt_all_players() {
    log::info(kTarget, "Interrupting all players: is_interrupted: {}", is_interrupted);
    // Also while an earlier interruption is open: players restored since (and
    // the streams they play on) are interrupted again, players still saved
    // are left as they are.
    is_interrupted = true;
    for (auto& item : zone_players) {
        detail::PlayerHandle cell = item.second;
        // Waits for a task that holds the player to finish. The map cannot change during the wait,
        // because the loop that edits it is blocked on this task.
        auto guard = co_await cell->lock();
        if (!(*guard)->has_saved_state()) (*guard)->interrupt();
    }
    for (auto& item : devices) {
        // Done after the players have been interrupted. The empty mixer is also the sign by which
        // init_zone_player and restore_all_players know that a new stream must be opened.
        item.second.mixer.reset();
        item.second.stream.reset();
    }
}

runtime::Task<void> Orchestrator::State::restore_all_players(bool skip_resume) {
    log::info(kTarget, "Restoring all players: is_interrupted: {}", is_interrupted);
    if (!is_interrupted) co_return;
    // Cleared before the work and set again only when a device fails to reopen. If the second of
    // three players fails that way, the others are still restored and the next Load or Play runs
    // the restore again.
    is_interrupted = false;
    for (auto& item : zone_players) {
        detail::PlayerHandle cell = item.second;
        const std::string& device_id = item.first.second;
        // Held until restore_song has finished, so a task waiting for this player does not run
        // between the reopening of the stream and the restore.
        auto guard = co_await cell->lock();
        auto entry_it = devices.find(device_id);
        if (entry_it == devices.end()) {
            log::error(kTarget, "Device not found following interruption {}", device_id);
            continue;
        }
        DeviceEntry& entry = entry_it->second;
        // Once an entry holds a mixer again, further players on that device take a copy of it
        // instead of opening another stream.
        std::optional<cadro::MixerHandle> mixer = entry.mixer;
        if (!mixer) {
            auto host = hosts.find(entry.host_kind);
            if (host == hosts.end() || !host->second) {
                log::error(kTarget, "Host not found following interruption {}", device_id);
                continue;
            }
            mixer = options.devices->open_output_stream(entry, *host->second);
            if (!mixer) {
                log::error(kTarget, "Failed to re-open device following interruption {}", device_id);
                is_interrupted = true;
                continue;
            }
        }
        cadro::MixerHandle handle = std::move(*mixer);
        // Gives the player its own mixer handle and passes skip_resume through. Players are
        // restored one after another, so a slow one delays those behind it.
        auto restoring = (*guard)->restore_song(std::move(handle), skip_resume);
        co_await restoring;
    }
}

}  // namespace qv::orchestrator
