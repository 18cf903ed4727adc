// Test doubles for the orchestrator's two seams: a device layer whose
// devices open real mixers on streams the test can lose, and a zone player
// that journals every call, reports events like the real one and can be
// held inside a load until the test releases it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/runtime/testing/time_scale.hpp"
#include "src/orchestrator/orchestrator.hpp"

namespace qv::orchestrator::testing {

using namespace std::chrono_literals;

// Waits for `ready()` (checked whenever `cv` is notified) at most `limit`,
// scaled for the build.
template <class Ready>
bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ready ready,
                std::chrono::milliseconds limit = 10s) {
    return cv.wait_for(lock, qv::test_time::scaled(limit), ready);
}

// Every call made on the doubles, in order, as short texts ("z1/dev-a play").
class Journal {
public:
    void add(std::string line);
    std::vector<std::string> lines() const;
    bool contains(const std::string& line) const;
    // Waits until `line` has been journaled `times` times; false after the
    // time limit.
    bool wait_for(const std::string& line, int times = 1, std::chrono::milliseconds limit = 10s);

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// The emitted page events.
class EmittedEvents {
public:
    void add(std::string_view name, host::Json payload);
    Emitter emitter();
    std::vector<std::pair<std::string, host::Json>> all() const;
    std::vector<std::string> names() const;
    std::size_t count() const;
    // Waits until n events have arrived. Gives up only when no new event has
    // come for `quiet` (scaled for the build), however long the whole takes.
    bool wait_for_count(std::size_t n, std::chrono::milliseconds quiet = 10s);

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, host::Json>> events_;
};

// Every log record of the process at debug level and above, as
// "LEVEL message" (no target prefix).
class LogRecorder {
public:
    LogRecorder();
    ~LogRecorder();
    std::vector<std::string> lines() const;
    std::size_t count(const std::string& line) const;
    bool wait_for(const std::string& line, std::chrono::milliseconds limit = 10s);
};

// The host side of a stream the fake device layer opened: the mixer's
// output, which nobody pulls, and what the stream's error callback uses.
struct FakeHostStream final : vask::HostStream {
    FakeHostStream(DeviceInfo i, AvailabilitySender tx, cadro::MixerOutput o)
        : info(std::move(i)), availability_tx(std::move(tx)), output(std::move(o)) {}
    std::expected<void, vask::PlayStreamError> play() override { return {}; }
    DeviceInfo info;
    AvailabilitySender availability_tx;
    cadro::MixerOutput output;
};

class FakeHost final : public vask::AudioHost {
public:
    explicit FakeHost(vask::AudioHostKind kind) : kind_(kind) {}
    vask::AudioHostKind kind() const noexcept override { return kind_; }
    std::expected<std::unique_ptr<vask::DeviceIter>, vask::HostQueryError> devices() override;

private:
    vask::AudioHostKind kind_;
};

class FakeDeviceLayer final : public DeviceLayer {
public:
    // A device of `kind` with `channels` channels; its id is `id`.
    void add_device(vask::AudioHostKind kind, std::string id, std::uint16_t channels = 2);
    // The host's listing fails with `error`.
    void fail_listing(vask::AudioHostKind kind, std::string error);
    // Opening the device fails (it is missing) until restored.
    void set_missing(const std::string& id, bool missing);
    // The stream open on the device reports its loss `times` times, as the
    // stream's error callback does on the audio thread. False when no stream
    // is open.
    bool lose(const std::string& id, int times = 1);
    int opens(const std::string& id) const;
    bool stream_open(const std::string& id) const;

    std::shared_ptr<vask::AudioHost> host_open(vask::AudioHostKind kind) override;
    std::expected<std::vector<DeviceEntry>, std::string> list_host_devices(
        vask::AudioHost& host, bool is_default, const AvailabilitySender& availability_tx) override;
    std::optional<cadro::MixerHandle> open_output_stream(DeviceEntry& entry, vask::AudioHost& host) override;

private:
    mutable std::mutex mutex_;
    std::map<vask::AudioHostKind, std::vector<DeviceEntry>> listed_;
    std::map<vask::AudioHostKind, std::string> listing_errors_;
    std::set<std::string> missing_;
    std::map<std::string, int> opens_;
    struct Opened {
        std::weak_ptr<cadro::OutputStream> stream;
        FakeHostStream* host_stream = nullptr;  // lives as long as `stream`
    };
    std::map<std::string, Opened> streams_;
};

// Controls shared by every fake player of one test.
struct PlayerScript {
    Journal journal;
    // A load of a song whose id is in `held` waits here, holding the
    // player's lock, until release() is called for it.
    std::mutex mutex;
    std::condition_variable cv;
    std::set<std::string> held;
    void hold(const std::string& song_id);
    void release(const std::string& song_id);
};

// Behaves like the zone player where the orchestrator can tell: events on
// load, play, pause, stop and seek; a song id "bad" fails to load, "throw"
// throws inside the load, "flood:N" sends N TIME_UPDATE events.
class FakePlayer final : public ZonePlayer {
public:
    FakePlayer(PlayerSetup setup, std::shared_ptr<PlayerScript> script);

    const std::string& device_id() const override { return device_id_; }
    bool is_advanced_mode() const override { return advanced_; }
    runtime::Task<std::expected<void, std::string>> load_song(LoadRequest request) override;
    runtime::Task<std::expected<void, std::string>> seek(std::uint64_t position_ms) override;
    void play() override;
    void pause() override;
    void stop() override;
    void set_volume(float volume) override;
    float get_volume() const override;
    void set_channel(std::uint16_t channel, float volume, bool enabled) override;
    std::uint64_t get_position_ms() const override;
    bool has_saved_state() const override { return saved_; }
    void interrupt() override;
    runtime::Task<void> restore_song(cadro::MixerHandle mixer, bool skip_resume) override;
    void stop_source() override;

private:
    std::string who() const { return zone_id_ + "/" + device_id_; }
    void send(PlayerEventType type, std::optional<std::uint8_t> status);
    // Waits (holding the player) while the song is held.
    void wait_while_held(const std::string& song_id);

    std::string zone_id_;
    std::string device_id_;
    bool advanced_;
    PlayerEventSender event_tx_;
    std::optional<cadro::MixerHandle> sink_;
    std::shared_ptr<PlayerScript> script_;
    std::string song_id_;
    bool has_song_ = false;
    bool paused_ = true;
    float volume_ = 1.0f;
    std::uint64_t position_ms_ = 0;
    bool saved_ = false;
    std::uint64_t saved_position_ms_ = 0;
    float saved_volume_ = 1.0f;
};

PlayerFactory fake_player_factory(std::shared_ptr<PlayerScript> script);

}  // namespace qv::orchestrator::testing
