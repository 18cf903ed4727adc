/*
 * Stands in for audio hardware and zone players so that orchestrator tests can steer them and see
 * what happened. A listing hands out device entries carrying the caller's availability sender;
 * opening one builds a real mixer and stream around a fake host stream, and losing it later sends
 * on that same sender. Players made by the factory share one script, journal their calls there and
 * send their events through the sender in their setup. Journal, events and log records are each
 * guarded by a mutex and paired with a condition variable, so a test thread can block until
 * another thread has produced what it expects.
 */
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "src/orchestrator/tests/orchestrator_doubles.hpp"

namespace qv::orchestrator::testing {

// ---- Journal, events, log ----------------------------------------------------

void Journal::add(std::string line) {
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    // Notifying after the lock is released lets a woken waiter take the mutex at once; the waiter
    // rechecks the lines under that mutex, so no wakeup is lost.
    cv_.notify_all();
}

std::vector<std::string> Journal::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool Journal::contains(const std::string& line) const {
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

bool Journal::wait_for(const std::string& line, int times, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Counts from the start of the journal, so lines added before the call count too. To wait for
    // a second "z1/dev-a play" pass 2, not 1.
    return wait_until(lock, cv_, [&] { return std::count(lines_.begin(), lines_.end(), line) >= times; }, limit);
}

void EmittedEvents::add(std::string_view name, host::Json payload) {
    {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(name), std::move(payload));
    }
    cv_.notify_all();
}

// The returned emitter holds a bare pointer to this object, which must outlive it. Each call
// reports success, so the orchestrator sees no emit failure from here.
Emitter EmittedEvents::emitter() {
    return [this](std::string_view name, host::Json payload) -> std::expected<void, std::string> {
        add(name, std::move(payload));
        return {};
    };
}

std::vector<std::pair<std::string, host::Json>> EmittedEvents::all() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> EmittedEvents::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.first);
    return out;
}

std::size_t EmittedEvents::count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

bool EmittedEvents::wait_for_count(std::size_t n, std::chrono::milliseconds quiet) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // The quiet period restarts with each arrival. With n = 3 and one event seen, a second
        // event sets seen to 2 and begins a fresh wait; only a wait that passes without a new
        // event gives false.
        const std::size_t seen = events_.size();
        if (seen >= n) return true;
        if (!wait_until(lock, cv_, [&] { return events_.size() != seen; }, quiet)) return false;
    }
}

namespace {
// The forwarder only says that a record arrived; the records themselves are
// read back from the log file, whose lines keep the whole message.
std::mutex g_log_mutex;
std::condition_variable g_log_cv;
// Guarded by g_log_mutex. Waiters compare this count rather than the log text, to learn whether
// the file is worth reading again.
std::uint64_t g_log_records = 0;

// The process id keeps test processes running side by side apart. Within one process the path is
// fixed, so two recorders alive together would share and delete the same file.
std::filesystem::path log_path() {
    return std::filesystem::temp_directory_path() / fmt::format("qv-orchestrator-log-{}.log", ::getpid());
}
}  // namespace

LogRecorder::LogRecorder() {
    // Lines left by an earlier run under the same process id must not be counted as this test's.
    std::filesystem::remove(log_path());
    log::LogConfig config;
    config.max_level = log::Level::Debug;
    config.console = log::Console::None;
    config.file = log_path();
    config.forward = [](log::Level, std::string_view, const std::string&) {
        {
            std::lock_guard lock(g_log_mutex);
            ++g_log_records;
        }
        g_log_cv.notify_all();
    };
    (void)log::init(std::move(config));
}

// Logging is set up anew without the file and the forwarder before the file is removed.
LogRecorder::~LogRecorder() {
    log::LogConfig config;
    config.console = log::Console::None;
    (void)log::init(std::move(config));
    std::filesystem::remove(log_path());
}

std::vector<std::string> LogRecorder::lines() const {
    // "[date][time][target][LEVEL] message" -> "LEVEL message"
    log::flush();
    std::ifstream in(log_path());
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        // For "[d][t][x][INFO] hi" the first "] " is at 14 and the last '[' before it at 9, which
        // gives "INFO" and "hi". Lines without "] ", such as the later lines of a message with
        // line breaks, are skipped.
        const auto end = line.find("] ");
        if (end == std::string::npos) continue;
        const auto begin = line.rfind('[', end);
        out.push_back(line.substr(begin + 1, end - begin - 1) + " " + line.substr(end + 2));
    }
    return out;
}

std::size_t LogRecorder::count(const std::string& line) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

bool LogRecorder::wait_for(const std::string& line, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + qv::test_time::scaled(limit);
    for (;;) {
        // The count is taken before the file is read. A record arriving during the read changes
        // it, so the wait below returns at once and the file is read again. One deadline covers
        // all rounds.
        std::uint64_t seen;
        {
            std::lock_guard lock(g_log_mutex);
            seen = g_log_records;
        }
        if (count(line) > 0) return true;
        std::unique_lock lock(g_log_mutex);
        if (!g_log_cv.wait_until(lock, deadline, [&] { return g_log_records != seen; })) return false;
    }
}

// ---- Devices -------------------------------------------------------------------

namespace {
class EmptyIter final : public vask::DeviceIter {
public:
    // Null ends the iteration at once: devices reach the orchestrator through
    // FakeDeviceLayer::list_host_devices, not through the host.
    std::shared_ptr<vask::AudioDevice> next() override { return nullptr; }
};
}  // namespace

std::expected<std::unique_ptr<vask::DeviceIter>, vask::HostQueryError> FakeHost::devices() {
    return std::make_unique<EmptyIter>();
}

void FakeDeviceLayer::add_device(vask::AudioHostKind kind, std::string id, std::uint16_t channels) {
    std::lock_guard lock(mutex_);
    DeviceEntry entry;
    entry.info = DeviceInfo{id, std::string(vask::host_name(kind)), 0, "raw " + id, "Speaker " + id, channels};
    entry.default_config = vask::SupportedStreamConfig{channels, 48000, {}, vask::SampleFormat::F32};
    entry.host_kind = kind;
    listed_[kind].push_back(std::move(entry));
}

void FakeDeviceLayer::fail_listing(vask::AudioHostKind kind, std::string error) {
    std::lock_guard lock(mutex_);
    listing_errors_[kind] = std::move(error);
}

void FakeDeviceLayer::set_missing(const std::string& id, bool missing) {
    // Affects later opens only; a stream already open on the device stays open.
    std::lock_guard lock(mutex_);
    if (missing)
        missing_.insert(id);
    else
        missing_.erase(id);
}

bool FakeDeviceLayer::lose(const std::string& id, int times) {
    std::shared_ptr<cadro::OutputStream> stream;
    FakeHostStream* host_stream = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = streams_.find(id);
        if (it != streams_.end()) {
            // Holding a strong reference keeps the host stream behind the raw pointer alive after
            // the mutex is released, while the reports are sent.
            stream = it->second.stream.lock();
            host_stream = it->second.host_stream;
        }
    }
    // Empty both when the device was never opened and when its stream has since been dropped.
    if (!stream) return false;
    for (int i = 0; i < times; ++i)
        (void)host_stream->availability_tx.try_send(
            DeviceAvailability{DeviceAvailability::Kind::Unavailable, host_stream->info});
    return true;
}

int FakeDeviceLayer::opens(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = opens_.find(id);
    return it == opens_.end() ? 0 : it->second;
}

bool FakeDeviceLayer::stream_open(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(id);
    return it != streams_.end() && !it->second.stream.expired();
}

std::shared_ptr<vask::AudioHost> FakeDeviceLayer::host_open(vask::AudioHostKind kind) {
    return std::make_shared<FakeHost>(kind);
}

std::expected<std::vector<DeviceEntry>, std::string> FakeDeviceLayer::list_host_devices(
    vask::AudioHost& host, bool is_default, const AvailabilitySender& availability_tx) {
    std::lock_guard lock(mutex_);
    // A listing error wins over any devices added for that host and stays in force for later
    // listings.
    if (auto err = listing_errors_.find(host.kind()); err != listing_errors_.end())
        return std::unexpected(err->second);
    std::vector<DeviceEntry> out;
    for (const auto& listed : listed_[host.kind()]) {
        // Entries are rebuilt field by field, so each listing starts without a stream or mixer and
        // carries the sender of this caller. A host with no devices added gives an empty list, not
        // an error.
        DeviceEntry entry;
        entry.info = listed.info;
        entry.default_config = listed.default_config;
        entry.host_kind = listed.host_kind;
        entry.availability_tx = availability_tx;
        out.push_back(std::move(entry));
    }
    (void)is_default;
    return out;
}

std::optional<cadro::MixerHandle> FakeDeviceLayer::open_output_stream(DeviceEntry& entry, vask::AudioHost& host) {
    std::lock_guard lock(mutex_);
    if (host.kind() != entry.host_kind) throw std::logic_error("opened on the wrong host");
    // Counted before the missing check, so opens() includes failed attempts.
    ++opens_[entry.info.id];
    if (missing_.contains(entry.info.id)) return std::nullopt;
    auto [handle, output] = cadro::mixer_create(entry.default_config.channels, 48000);
    auto host_stream = std::make_unique<FakeHostStream>(entry.info, entry.availability_tx, std::move(output));
    // Taken before ownership moves into the stream, since lose() needs the fake's own fields
    // later.
    FakeHostStream* raw = host_stream.get();
    cadro::StreamOpenConfig config{vask::BufferSize{}, 48000, entry.default_config.channels, vask::SampleFormat::F32};
    auto stream = std::make_shared<cadro::OutputStream>(std::move(host_stream), handle, config);
    // Only a weak reference is kept here; the entry gets the strong one. That way stream_open()
    // turns false once the stream's owners let it go. Reopening a device replaces its record, so
    // lose() reaches the newest stream.
    streams_[entry.info.id] = Opened{stream, raw};
    entry.stream = std::move(stream);
    entry.mixer = handle;
    entry.sample_rate = 48000;
    return handle;
}

// ---- Players ---------------------------------------------------------------------

void PlayerScript::hold(const std::string& song_id) {
    std::lock_guard lock(mutex);
    held.insert(song_id);
}

void PlayerScript::release(const std::string& song_id) {
    {
        std::lock_guard lock(mutex);
        held.erase(song_id);
    }
    cv.notify_all();
}

FakePlayer::FakePlayer(PlayerSetup setup, std::shared_ptr<PlayerScript> script)
    : zone_id_(std::move(setup.zone_id)),
      device_id_(std::move(setup.device_id)),
      advanced_(setup.is_advanced_mode),
      event_tx_(std::move(setup.event_tx)),
      sink_(std::move(setup.mixer)),
      script_(std::move(script)) {
    script_->journal.add(fmt::format("{} created {}", who(), advanced_ ? "advanced" : "simple"));
}

// Callers update the player's fields first, because the event copies the song id and position as
// they are now. Status 1 goes with Stopped and LoadFailed, 2 with Playing, 3 with Paused and 4
// with Loading; TimeUpdate passes none, leaving play_status unset.
void FakePlayer::send(PlayerEventType type, std::optional<std::uint8_t> status) {
    namespace mcp = multi_channel_player;
    PlayerEvent event;
    event.player_id = mcp::shared_text(zone_id_);
    event.device_id = mcp::shared_text(device_id_);
    event.channel_data = std::vector<mcp::ChannelData>{};
    event.song_id = mcp::shared_text(has_song_ ? song_id_ : "");
    event.event_type = type;
    event.position_ms = position_ms_;
    if (status) event.play_status = static_cast<mcp::PlayStatus>(*status);
    (void)event_tx_.try_send(std::move(event));
}

void FakePlayer::wait_while_held(const std::string& song_id) {
    std::unique_lock lock(script_->mutex);
    if (!script_->held.contains(song_id)) return;
    // A test can wait for this line to know that the load is really blocked before it acts. The
    // journal has a mutex of its own, so adding to it under the script's lock cannot deadlock.
    script_->journal.add(fmt::format("{} holding {}", who(), song_id));
    // Blocks the thread itself rather than suspending the coroutine.
    script_->cv.wait(lock, [&] { return !script_->held.contains(song_id); });
}

runtime::Task<std::expected<void, std::string>> FakePlayer::load_song(LoadRequest request) {
    script_->journal.add(fmt::format("{} load {} at {} autoplay {}", who(), request.song_id, request.position_ms,
                                     request.autoplay));
    if (!sink_) co_return std::unexpected(std::string("[MultiChannelPlayerError] NotInitialized: Sink not initialized"));
    // Set before Loading is sent, so that event names the new song, though still with the old
    // position. A failed or throwing load leaves this song as the current one.
    song_id_ = request.song_id;
    has_song_ = true;
    send(PlayerEventType::Loading, 4);
    wait_while_held(request.song_id);
    if (request.song_id == "throw") throw std::runtime_error("decoder exploded");
    if (request.song_id == "bad") {
        send(PlayerEventType::LoadFailed, 1);
        co_return std::unexpected(std::string("[MultiChannelPlayerError] Other: Could not read song bad"));
    }
    if (request.song_id.starts_with("flood:")) {
        // "flood:300" gives n = 300; after those events the load goes on like that of any other
        // song.
        const int n = std::stoi(request.song_id.substr(6));
        for (int i = 0; i < n; ++i) send(PlayerEventType::TimeUpdate, std::nullopt);
    }
    position_ms_ = 0;
    paused_ = true;
    if (request.autoplay) {
        paused_ = false;
        send(PlayerEventType::Playing, 2);
    } else {
        send(PlayerEventType::Paused, 3);
    }
    // The start position is applied as a seek after the song has started. A load at 5000 with
    // autoplay sends Loading, Playing at 0, then Seeked at 5000 with status 2.
    if (request.position_ms != 0) {
        position_ms_ = request.position_ms;
        send(PlayerEventType::Seeked, paused_ ? 3 : 2);
    }
    script_->journal.add(fmt::format("{} loaded {}", who(), song_id_));
    co_return std::expected<void, std::string>{};
}

runtime::Task<std::expected<void, std::string>> FakePlayer::seek(std::uint64_t position_ms) {
    script_->journal.add(fmt::format("{} seek {}", who(), position_ms));
    if (!sink_) co_return std::unexpected(std::string("[MultiChannelPlayerError] NotInitialized: Sink not initialized"));
    position_ms_ = position_ms;
    send(PlayerEventType::Seeked, paused_ ? 3 : 2);
    co_return std::expected<void, std::string>{};
}

void FakePlayer::play() {
    script_->journal.add(fmt::format("{} play", who()));
    // A play without a mixer or song, or while already playing, is journaled but sends no event.
    if (!sink_ || !has_song_ || !paused_) return;
    paused_ = false;
    send(PlayerEventType::Playing, 2);
}

void FakePlayer::pause() {
    script_->journal.add(fmt::format("{} pause", who()));
    // Without a song the pause still goes through and reports status 1 instead of 3; a song
    // already paused sends nothing.
    if (!sink_ || (has_song_ && paused_)) return;
    paused_ = true;
    send(PlayerEventType::Paused, has_song_ ? 3 : 1);
}

void FakePlayer::stop() {
    script_->journal.add(fmt::format("{} stop", who()));
    if (!sink_) return;
    // Sent before has_song_ is cleared, so the event still carries the id of the stopped song.
    send(PlayerEventType::Stopped, 1);
    has_song_ = false;
}

void FakePlayer::set_volume(float volume) {
    script_->journal.add(fmt::format("{} set_volume {}", who(), volume));
    volume_ = volume;
}

float FakePlayer::get_volume() const { return volume_; }

void FakePlayer::set_channel(std::uint16_t channel, float volume, bool enabled) {
    script_->journal.add(fmt::format("{} set_channel {} {} {}", who(), channel, volume, enabled));
}

std::uint64_t FakePlayer::get_position_ms() const { return sink_ ? position_ms_ : 0; }

void FakePlayer::interrupt() {
    script_->journal.add(fmt::format("{} interrupt at {}", who(), position_ms_));
    // Position and volume are saved and pause() called while the mixer is still held: without it
    // the position reads 0 and pause() sends no event.
    saved_position_ms_ = get_position_ms();
    saved_volume_ = volume_;
    saved_ = true;
    pause();
    sink_.reset();
}

runtime::Task<void> FakePlayer::restore_song(cadro::MixerHandle mixer, bool skip_resume) {
    script_->journal.add(fmt::format("{} restore skip_resume {} saved {}", who(), skip_resume, saved_));
    // Without a saved state the given mixer is not taken. The state is used up by one restore, so
    // a second call only journals.
    if (!saved_) co_return;
    saved_ = false;
    sink_ = std::move(mixer);
    // A player that was interrupted without a song gets the new mixer but sends no events.
    if (!has_song_) co_return;
    send(PlayerEventType::Loading, 4);
    position_ms_ = saved_position_ms_;
    volume_ = saved_volume_;
    // The song comes back paused whatever skip_resume says, which is only journaled; playing again
    // takes a separate play(). Saved at 5000 with volume 0.5, it sends Loading, then Paused at
    // 5000.
    paused_ = true;
    send(PlayerEventType::Paused, 3);
    script_->journal.add(fmt::format("{} restored {} at {} volume {}", who(), song_id_, position_ms_, volume_));
}

void FakePlayer::stop_source() { script_->journal.add(fmt::format("{} stop_source", who())); }

PlayerFactory fake_player_factory(std::shared_ptr<PlayerScript> script) {
    // The captured pointer gives every player from this factory the same script, and keeps it
    // alive as long as the factory or a player exists.
    return [script](PlayerSetup setup) -> std::unique_ptr<ZonePlayer> {
        return std::make_unique<FakePlayer>(std::move(setup), script);
    };
}

}  // namespace qv::orchestrator::testing
