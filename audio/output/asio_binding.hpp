#pragma once
// The low-latency driver binding: typed results over the driver kit of
// platform/audio_driver, one loaded driver shared by every device and
// stream that asks for its name, the driver's state, its double buffers and
// the process-wide list of buffer-switch callbacks.
//
// Threads. Everything but the four driver callbacks runs on control threads
// (device listing, stream building and release). The driver's thread enters
// on_buffer_switch*, on_sample_rate_changed and on_message.
// Locks: the loaded-driver record (held only to read or replace it); the
// driver's state mutex (held for a whole buffer creation, start or destroy);
// the process-wide callback-list mutex (control threads only: a switch reads
// the list through an atomically published snapshot and takes no lock). The
// destroy nests the list mutex inside the state mutex.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_driver/audio_driver.hpp"

namespace vask::asio {

namespace ad = qv::audio_driver;

enum class AsioError : std::uint8_t {
    NotPresent = 0,
    HwMalfunction = 1,
    InvalidParameter = 2,
    InvalidMode = 3,
    SpNotAdvancing = 4,
    NoClock = 5,
    NoMemory = 6,
    BufferSizeOutOfRange = 7,
    UnknownCode = 8,
};

// The error's text, e.g. "input parameter invalid".
std::string_view asio_error_display(AsioError error) noexcept;
// The error of a driver result code; nullopt for a success code.
std::optional<AsioError> asio_error_of(std::int32_t code) noexcept;

struct DriverLoadError {
    enum class Kind : std::uint8_t { InitFailed, LoadFailed, OtherDriverLoaded };
    Kind kind = Kind::LoadFailed;
    AsioError init_error = AsioError::NotPresent;  // for InitFailed
    friend bool operator==(const DriverLoadError&, const DriverLoadError&) = default;
};

enum class DriverState : std::uint8_t { Loaded = 0, BuffersCreated = 1, Running = 2 };

struct AsioChannels {
    std::int32_t inputs = 0;
    std::int32_t outputs = 0;
};

struct AsioBufferSet {
    std::vector<ad::BufferInfo> buffer_infos;  // channel numbers 0, 1, ... in order
    std::int32_t buffer_size = 0;              // frames per half
};

struct AsioBufferSets {
    std::optional<AsioBufferSet> input;
    std::optional<AsioBufferSet> output;
};

struct BufferSwitchInfo {
    std::int32_t buffer_index = 0;  // the half to fill now
    ad::Split64 system_time;        // nanoseconds, the driver's time of the switch
    // One more on every switch of the process; lets the streams of one
    // device tell the first writer of a switch from the later ones.
    std::uint64_t sequence = 0;
};

// What the streams of one loaded driver share: its buffers and the sequence
// number of the switch that last wrote them. Guarded by `mutex`.
struct StreamState {
    std::mutex mutex;
    AsioBufferSets sets;
    std::uint64_t last_sequence = 0;  // 0: no switch wrote yet
};

// Called on the driver's thread once per switch; never while a control
// thread frees it.
using SwitchCallback = std::move_only_function<void(const BufferSwitchInfo&) noexcept>;

class LoadedAsioDriver;

// A handle to the loaded driver; copies share it. When the last handle
// goes, the driver is stopped, its buffers disposed, and it is exited and
// removed.
class AsioDriver {
public:
    AsioDriver() = default;
    explicit AsioDriver(std::shared_ptr<LoadedAsioDriver> d) : driver_(std::move(d)) {}
    explicit operator bool() const noexcept { return driver_ != nullptr; }

    const std::string& name() const;
    DriverState state() const;
    // The driver's stream state, one per loaded driver.
    const std::shared_ptr<StreamState>& stream_state() const;

    std::expected<AsioChannels, AsioError> channels() const;
    // (min, max) frames.
    std::expected<std::pair<std::int32_t, std::int32_t>, AsioError> buffer_size_range() const;
    std::expected<double, AsioError> sample_rate() const;
    // False when the driver answers kAseNoClock.
    std::expected<bool, AsioError> can_sample_rate(double rate) const;
    std::expected<void, AsioError> set_sample_rate(double rate) const;
    // The type code of output channel 0, one of the 22 known codes.
    std::expected<std::int32_t, AsioError> output_sample_type() const;
    // Creates `channels` output buffers (channel 0 up) after stopping the
    // driver and disposing its old buffers; the driver is left not running.
    std::expected<AsioBufferSets, AsioError> prepare_output_stream(std::optional<AsioBufferSet> input,
                                                                   std::int32_t channels,
                                                                   std::optional<std::int32_t> buffer_size) const;
    std::expected<void, AsioError> start() const;

    // Registers a callback; its id, or "stream ID overflowed".
    std::expected<std::uint64_t, std::string> add_callback(SwitchCallback callback) const;
    // Removes every callback with `id`; once it returns, none of them runs.
    void remove_callback(std::uint64_t id) const;

private:
    std::shared_ptr<LoadedAsioDriver> driver_;
};

// One per driver host: loads drivers by name through `system`, one at a
// time, and keeps a weak reference to the loaded one.
class AsioBinding {
public:
    explicit AsioBinding(std::shared_ptr<ad::DriverSystem> system);

    // The installed drivers' names, at most 100, in list order.
    std::vector<std::string> driver_names() const;
    // The driver loaded through this binding while a handle to it lives.
    std::optional<AsioDriver> loaded_driver() const;
    std::expected<AsioDriver, DriverLoadError> load_driver(const std::string& name);

    const std::shared_ptr<ad::DriverSystem>& system() const noexcept { return system_; }

private:
    std::shared_ptr<ad::DriverSystem> system_;
    mutable std::mutex mutex_;  // guards loaded_
    std::weak_ptr<LoadedAsioDriver> loaded_;
};

// The process's callback list and the answers given to the driver; exposed
// for tests.
std::size_t registered_callback_count();
std::int32_t on_message(std::int32_t selector, std::int32_t value, void* message, double* opt) noexcept;
void on_sample_rate_changed(double rate) noexcept;

// The largest id the list hands out; settable for tests of the overflow.
void set_last_callback_id_for_test(std::uint64_t id);
// Holds the callback list's lock as a control thread editing it does.
std::unique_lock<std::mutex> hold_callback_list_for_test();

}  // namespace vask::asio
