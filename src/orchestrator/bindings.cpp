// The orchestrator's seams bound to the real neighbours: the device layer of
// src/device and the zone player of src/multi_channel_player.
#include <mutex>
#include <utility>

#include "src/orchestrator/orchestrator.hpp"

namespace qv::orchestrator {
namespace {

namespace mcp = multi_channel_player;

// Adapts the player to the ZonePlayer interface and owns it by value. Most methods forward
// directly; load_song and seek also turn the player's error into plain text, and stop_source
// reaches past the player to its sink.
class RealZonePlayer final : public ZonePlayer {
public:
    // The id is read from player_, not from the parameter, which has been moved from by then. The
    // player must already have a device id, because the optional is dereferenced unchecked.
    explicit RealZonePlayer(mcp::MultiChannelPlayer player)
        : player_(std::move(player)), device_id_(*player_.device_id()) {}

    const std::string& device_id() const override { return device_id_; }
    bool is_advanced_mode() const override { return player_.is_advanced_mode(); }

    // Takes the request by value so that it lives in the coroutine's frame across the await; its
    // strings are moved on to the player.
    runtime::Task<std::expected<void, std::string>> load_song(LoadRequest request) override {
        // Kept as whole seconds: any count of seconds the page sends fits.
        std::optional<mcp::SongDuration> duration;
        if (request.song_duration) duration = mcp::SongDuration(*request.song_duration);
        auto loading = player_.load_song(std::move(request.song_id), std::move(request.song_signed_url), duration,
                                         request.position_ms, request.autoplay);
        auto result = co_await loading;
        // The interface carries errors as text, so the player's error type ends here.
        if (!result) co_return std::unexpected(result.error().display());
        co_return std::expected<void, std::string>{};
    }
    runtime::Task<std::expected<void, std::string>> seek(std::uint64_t position_ms) override {
        auto seeking = player_.seek(position_ms);
        auto result = co_await seeking;
        if (!result) co_return std::unexpected(result.error().display());
        co_return std::expected<void, std::string>{};
    }
    void play() override { player_.play(); }
    void pause() override { player_.pause(); }
    void stop() override { player_.stop(); }
    void set_volume(float volume) override { player_.set_volume(volume); }
    float get_volume() const override { return player_.get_volume(); }
    void set_channel(std::uint16_t channel, float volume, bool enabled) override {
        player_.set_channel(channel, volume, enabled);
    }
    std::uint64_t get_position_ms() const override { return player_.get_position_ms(); }
    bool has_saved_state() const override { return player_.has_saved_state(); }
    void interrupt() override { player_.interrupt(); }
    // Not a coroutine itself: the mixer is moved into the player's call at once, and the caller
    // awaits the player's own task.
    runtime::Task<void> restore_song(cadro::MixerHandle mixer, bool skip_resume) override {
        return player_.restore_song(std::move(mixer), skip_resume);
    }
    // Stops the sink under its own mutex instead of going through player_.stop(). A player without
    // a sink is left as it is.
    void stop_source() override {
        if (const auto& sink = player_.sink()) {
            std::lock_guard lock(sink->mutex);
            sink->sink.stop();
        }
    }

private:
    // Must stay declared before device_id_, which is initialised from it.
    mcp::MultiChannelPlayer player_;
    std::string device_id_;
};

class RealDeviceLayer final : public DeviceLayer {
public:
    explicit RealDeviceLayer(std::function<std::shared_ptr<vask::AudioHost>(vask::AudioHostKind)> host_open)
        : host_open_(std::move(host_open)) {}

    std::shared_ptr<vask::AudioHost> host_open(vask::AudioHostKind kind) override { return host_open_(kind); }

    // Builds one host's entries in two passes, since the name counts must cover the whole list
    // before the first entry is made. The counts start empty on each call, so equal names on two
    // hosts are not counted together.
    std::expected<std::vector<DeviceEntry>, std::string> list_host_devices(
        vask::AudioHost& host, bool is_default, const AvailabilitySender& availability_tx) override {
        auto listed = device::list_host_devices(host, is_default);
        if (!listed) return std::unexpected(listed.error());
        device::NameCounts raw_counts;
        device::NameCounts cleaned_counts;
        auto counted = device::count_device_names(std::move(*listed), raw_counts, cleaned_counts);
        return device::make_device_entries(std::move(counted), raw_counts, cleaned_counts, host.kind(),
                                           availability_tx);
    }

    // Copies the handle out of the returned pointer, so the caller holds one of its own; a null
    // pointer becomes an empty optional.
    std::optional<cadro::MixerHandle> open_output_stream(DeviceEntry& entry, vask::AudioHost& host) override {
        const cadro::MixerHandle* mixer = device::open_output_stream(entry, host);
        if (mixer == nullptr) return std::nullopt;
        return *mixer;
    }

private:
    std::function<std::shared_ptr<vask::AudioHost>(vask::AudioHostKind)> host_open_;
};

// Where load watchers run unless told otherwise. A watcher waits for the
// song's download and may outlive the orchestrator (and its worker pool)
// that started the load, so it gets an executor that lives until the
// process's statics go (its workers are joined then).
runtime::Executor& watcher_executor() {
    // Built on the first call and then shared by all factories that were given no executor.
    static runtime::ThreadPool pool(2, "load-watch");
    return pool;
}

}  // namespace

std::shared_ptr<DeviceLayer> make_device_layer(
    std::function<std::shared_ptr<vask::AudioHost>(vask::AudioHostKind kind)> host_open) {
    return std::make_shared<RealDeviceLayer>(std::move(host_open));
}

PlayerFactory make_player_factory(multi_channel_player::PlayerOptions options) {
    // The default is filled in once, before the capture, so all players of this factory share one
    // executor. An executor set by the caller is kept.
    if (options.executor == nullptr) options.executor = &watcher_executor();
    return [options = std::move(options)](PlayerSetup setup) -> std::unique_ptr<ZonePlayer> {
        // Both directory arguments get the same local data directory. The captured options are
        // const inside the lambda, so each call starts from the same values.
        auto player = mcp::create_player(setup.zone_id, setup.device_id, setup.is_advanced_mode,
                                         setup.local_data_dir, setup.local_data_dir, setup.sample_rate, options);
        // Set before setup_player, so an event sent during setup already has a channel to go to.
        player.set_event_tx(std::move(setup.event_tx));
        player.setup_player(std::move(setup.mixer), setup.default_config.channels, setup.channels);
        return std::make_unique<RealZonePlayer>(std::move(player));
    };
}

}  // namespace qv::orchestrator
