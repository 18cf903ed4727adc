// The low-latency driver interface and its host kit: the list of installed
// drivers, one current driver per DriverSystem, and the driver calls made
// on the current driver. Every call answers a signed 32-bit result code
// (kAseOk or kAseSuccess on success); with no current driver every driver
// call answers kAseNotPresent.
//
// Backends:
//   - make_jack_drivers (jack_drivers.cpp): each running JACK server is one
//     driver; our client's output ports are its output channels (32-bit
//     float), the JACK process callback performs the buffer switch;
//   - VirtualDrivers (virtual_drivers.hpp): configurable drivers whose
//     buffer switches the test calls.
//
// Threads. The driver list, load, remove and the driver calls are made from
// control threads (one at a time per DriverSystem: the caller serialises
// them). The Callbacks are invoked on the driver's own thread; a driver
// never invokes them while no buffers exist, and stop() and
// dispose_buffers() return only once no buffer switch runs any more.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::audio_driver {

// Result codes.
inline constexpr std::int32_t kAseOk = 0;
inline constexpr std::int32_t kAseSuccess = 0x3f4847a0;
inline constexpr std::int32_t kAseNotPresent = -1000;
inline constexpr std::int32_t kAseHwMalfunction = -999;
inline constexpr std::int32_t kAseInvalidParameter = -998;
inline constexpr std::int32_t kAseInvalidMode = -997;
inline constexpr std::int32_t kAseSpNotAdvancing = -996;
inline constexpr std::int32_t kAseNoClock = -995;
inline constexpr std::int32_t kAseNoMemory = -994;

constexpr bool succeeded(std::int32_t code) noexcept { return code == kAseOk || code == kAseSuccess; }

// Sample type codes of a channel (MSB: big-endian, LSB: little-endian).
namespace sample_type {
inline constexpr std::int32_t Int16MSB = 0;
inline constexpr std::int32_t Int24MSB = 1;
inline constexpr std::int32_t Int32MSB = 2;
inline constexpr std::int32_t Float32MSB = 3;
inline constexpr std::int32_t Float64MSB = 4;
inline constexpr std::int32_t Int32MSB16 = 8;
inline constexpr std::int32_t Int32MSB18 = 9;
inline constexpr std::int32_t Int32MSB20 = 10;
inline constexpr std::int32_t Int32MSB24 = 11;
inline constexpr std::int32_t Int16LSB = 16;
inline constexpr std::int32_t Int24LSB = 17;
inline constexpr std::int32_t Int32LSB = 18;
inline constexpr std::int32_t Float32LSB = 19;
inline constexpr std::int32_t Float64LSB = 20;
inline constexpr std::int32_t Int32LSB16 = 24;
inline constexpr std::int32_t Int32LSB18 = 25;
inline constexpr std::int32_t Int32LSB20 = 26;
inline constexpr std::int32_t Int32LSB24 = 27;
inline constexpr std::int32_t DSDInt8LSB1 = 32;
inline constexpr std::int32_t DSDInt8MSB1 = 33;
inline constexpr std::int32_t DSDInt8NER8 = 40;
inline constexpr std::int32_t LastEntry = 41;
}  // namespace sample_type

// Bytes of one sample of a known linear type (2, 3, 4 or 8); 0 otherwise.
std::size_t sample_type_size(std::int32_t type) noexcept;

// Message selectors a driver sends through Callbacks::message.
namespace selector {
inline constexpr std::int32_t SelectorSupported = 1;
inline constexpr std::int32_t EngineVersion = 2;
inline constexpr std::int32_t ResetRequest = 3;
inline constexpr std::int32_t BufferSizeChange = 4;
inline constexpr std::int32_t ResyncRequest = 5;
inline constexpr std::int32_t LatenciesChanged = 6;
inline constexpr std::int32_t SupportsTimeInfo = 7;
inline constexpr std::int32_t SupportsTimeCode = 8;
}  // namespace selector

// A 64-bit value as two 32-bit halves (time stamps in nanoseconds, sample
// positions in frames).
struct Split64 {
    std::uint32_t hi = 0;
    std::uint32_t lo = 0;
    static Split64 of(std::uint64_t v) noexcept {
        return {static_cast<std::uint32_t>(v >> 32), static_cast<std::uint32_t>(v)};
    }
    std::uint64_t value() const noexcept { return (std::uint64_t{hi} << 32) | lo; }
    friend bool operator==(const Split64&, const Split64&) = default;
};

inline constexpr std::uint32_t kSystemTimeValid = 1;
inline constexpr std::uint32_t kSamplePositionValid = 2;

struct TimeInfo {
    double speed = 0;
    Split64 system_time;      // nanoseconds
    Split64 sample_position;  // frames
    double sample_rate = 0;
    std::uint32_t flags = 0;
};

// What the driver passes with a buffer switch that carries its time.
struct DriverTime {
    TimeInfo time_info;
};

// One channel's double buffer: the caller fills is_input and channel_num,
// create_buffers() writes the two halves.
struct BufferInfo {
    std::int32_t is_input = 0;
    std::int32_t channel_num = 0;
    void* buffers[2] = {nullptr, nullptr};
};

struct ChannelInfo {
    std::int32_t channel = 0;   // in
    std::int32_t is_input = 0;  // in
    std::int32_t is_active = 0;
    std::int32_t channel_group = 0;
    std::int32_t type = 0;  // a sample_type code
    char name[32] = {};
};

struct DriverInfo {
    std::int32_t host_version = 0;
    std::int32_t driver_version = 0;
    char name[32] = {};
    char error_message[124] = {};
    void* system_handle = nullptr;
};

// The four callbacks a host hands to create_buffers(). The driver keeps the
// record's address while buffers exist. Driver's thread.
struct Callbacks {
    void (*buffer_switch)(std::int32_t index, std::int32_t direct_process) noexcept = nullptr;
    void (*sample_rate_changed)(double rate) noexcept = nullptr;
    std::int32_t (*message)(std::int32_t selector, std::int32_t value, void* message, double* opt) noexcept = nullptr;
    DriverTime* (*buffer_switch_time_info)(DriverTime* time, std::int32_t index,
                                           std::int32_t direct_process) noexcept = nullptr;
};

// A driver name slot: 31 bytes and a NUL.
inline constexpr std::size_t kDriverNameSlot = 32;

// Copies `name` into a slot of kDriverNameSlot bytes, NUL-terminated; a
// name that does not fit is cut to its first 28 bytes and "...".
void copy_driver_name(std::string_view name, char* slot) noexcept;

class DriverSystem {
public:
    virtual ~DriverSystem() = default;

    // Driver list and manager.
    // Copies the names of the first min(drivers, n) installed drivers into
    // the slots (kDriverNameSlot bytes each, see copy_driver_name) in list
    // order and answers the number copied. Builds a fresh list each time.
    virtual std::int32_t driver_names(char* const* slots, std::int32_t n) = 0;
    // Makes the named driver current. A name missing from the list answers
    // false and changes nothing; otherwise the current driver is released
    // and the named one created; when it cannot be created the previous
    // driver stays current and the answer is false.
    virtual bool load_driver(const char* name) = 0;
    // Releases the current driver, if any.
    virtual void remove_current_driver() = 0;

    // Calls on the current driver.
    virtual std::int32_t init(DriverInfo* info) = 0;
    virtual std::int32_t exit() = 0;
    virtual std::int32_t get_channels(std::int32_t* inputs, std::int32_t* outputs) = 0;
    virtual std::int32_t get_buffer_size(std::int32_t* min, std::int32_t* max, std::int32_t* preferred,
                                         std::int32_t* granularity) = 0;
    virtual std::int32_t can_sample_rate(double rate) = 0;
    virtual std::int32_t get_sample_rate(double* rate) = 0;
    virtual std::int32_t set_sample_rate(double rate) = 0;
    virtual std::int32_t get_channel_info(ChannelInfo* info) = 0;
    virtual std::int32_t create_buffers(BufferInfo* infos, std::int32_t count, std::int32_t buffer_size,
                                        const Callbacks* callbacks) = 0;
    virtual std::int32_t dispose_buffers() = 0;
    virtual std::int32_t start() = 0;
    virtual std::int32_t stop() = 0;
    virtual std::int32_t output_ready() = 0;
    // Driver's thread too (from inside a buffer switch): must not block.
    virtual std::int32_t get_sample_position(Split64* position, Split64* system_time) noexcept = 0;
};

// Time spent in a process callback, summed by the JACK backend when asked
// to (benchmarks). Written on JACK's process thread, read anywhere.
struct ProcessTimes {
    std::atomic<std::uint64_t> periods{0};
    std::atomic<std::uint64_t> total_ns{0};
    std::atomic<std::uint64_t> max_ns{0};
};

struct JackOptions {
    // Server names to offer as drivers; empty: every server whose socket is
    // in socket_dir.
    std::vector<std::string> servers;
    std::string socket_dir = "/dev/shm";
    // The JACK client name of our connection to a server.
    std::string client_name = "quorvalune";
    // When set, every process callback adds its duration here.
    std::shared_ptr<ProcessTimes> times;
    // How long one request to a server (activating our client, connecting
    // its ports) may take; an open may take twice as long. A request that
    // has not returned by then fails as if the server were gone, and is left
    // to end on the JACK worker whenever it can (JACK is taken as blocked
    // for the process until it does).
    std::chrono::milliseconds reply_timeout{2000};
};

// The JACK server named `server` appears as the driver of this name.
std::string jack_driver_name(std::string_view server);

std::shared_ptr<DriverSystem> make_jack_drivers(JackOptions options = {});

class VirtualDrivers;
std::shared_ptr<VirtualDrivers> make_virtual_drivers();

}  // namespace qv::audio_driver

#include "platform/audio_driver/virtual_drivers.hpp"
