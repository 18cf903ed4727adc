#pragma once
// The device layer: lists the output devices of a host as DeviceInfo
// records with stable ids and display names, opens a device's output stream
// (48000 Hz first, then the device's ranked configurations), and reports a
// lost device to the orchestrator.
//
// Threads: listing and opening run on the orchestrator thread; the loss
// report runs on a stream's audio thread and only posts a message.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/mixing/mixing.hpp"
#include "audio/output/output.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/common/common.hpp"

namespace qv::device {

// The message of the orchestrator's device-availability channel.
struct DeviceAvailability {
    enum class Kind : std::uint8_t { Available = 0, Unavailable = 1 };
    Kind kind = Kind::Unavailable;
    DeviceInfo device;
    friend bool operator==(const DeviceAvailability&, const DeviceAvailability&) = default;
};

using AvailabilitySender = runtime::Sender<DeviceAvailability>;

// The orchestrator's value per device id.
struct DeviceEntry {
    DeviceInfo info;
    AvailabilitySender availability_tx;
    // Set by open_output_stream; cleared by the orchestrator when devices
    // are released.
    std::shared_ptr<cadro::OutputStream> stream;
    std::optional<cadro::MixerHandle> mixer;
    vask::SupportedStreamConfig default_config;
    // 48000 at listing; the rate of the stream opened since.
    std::uint32_t sample_rate = 48000;
    vask::AudioHostKind host_kind = vask::AudioHostKind::Wasapi;
};

// --- listing

// One usable device of a host: its raw name, the fixed id of the pseudo
// device, its default output configuration.
struct ListedDevice {
    std::string raw_name;
    std::optional<std::string> fixed_id;
    vask::SupportedStreamConfig config;
};

struct CountedDevice {
    std::string raw_name;
    std::string cleaned_name;
    std::optional<std::string> fixed_id;
    vask::SupportedStreamConfig config;
    std::int32_t cadro_device_index = 0;
};

using NameCounts = std::map<std::string, std::int32_t, std::less<>>;

// The host's devices that have a name and a default output configuration,
// in the host's order; for the default host the pseudo device "Default
// Speaker" first. An error (listing failed, no default output device, the
// default device has no configuration) gives its text and nothing else.
std::expected<std::vector<ListedDevice>, std::string> list_host_devices(vask::AudioHost& host, bool is_default);

// Cleans and numbers the names of one host's list, filling both counts.
std::vector<CountedDevice> count_device_names(std::vector<ListedDevice> devices, NameCounts& raw_counts,
                                              NameCounts& cleaned_counts);

// One entry per counted device, in order, each with its own sender clone.
std::vector<DeviceEntry> make_device_entries(std::vector<CountedDevice> devices, const NameCounts& raw_counts,
                                             const NameCounts& cleaned_counts, vask::AudioHostKind host_kind,
                                             const AvailabilitySender& availability_tx);

// The three steps above for one host; an empty list when the host's listing
// failed (nothing is logged).
std::vector<DeviceEntry> list_devices(vask::AudioHost& host, bool is_default,
                                      const AvailabilitySender& availability_tx);

// The decimal SipHash-1-3 (keys 0, 0) of host name, 0xFF, display name, 0xFF.
std::string hash_device_id(vask::AudioHostKind host_kind, std::string_view display_name);
std::uint64_t siphash13(std::string_view bytes) noexcept;

// 'Speakers (2- USB Audio Device)' -> 'Speakers (USB Audio Device)'.
std::string clean_device_name(std::string_view raw_name);

// --- opening

// Promotes the calling thread to real-time audio priority for a buffer of
// `buffer_frames` (0: Default) at `sample_rate`; the error's text.
using ThreadPromoter = std::function<std::expected<void, std::string>(std::uint32_t buffer_frames,
                                                                      std::uint32_t sample_rate)>;

// The buffer size asked for first: Unknown or max 0 -> Default; max <= 8192
// -> Fixed(max); else Fixed(8192), or Fixed(min) when min > 8192.
vask::BufferSize first_buffer_size(const vask::BufferSizeRange& range) noexcept;

// Opens the entry's device on `host` (found again by id, or by raw name and
// index), stores stream, mixer and rate in the entry and returns the
// entry's mixer; nullptr when no stream could be opened (logged when the
// device was found but every configuration failed). The opening thread is
// not promoted: only the stream's render thread runs real-time; a given
// `promote` is called with the stream's period (tests). Orchestrator thread.
const cadro::MixerHandle* open_output_stream(DeviceEntry& entry, vask::AudioHost& host,
                                             const ThreadPromoter& promote = {});

// --- device-loss report

// The error callback of a stream of `info`'s device: every runtime error is
// logged at error level and sends one Unavailable with a copy of `info`; a
// closed channel drops the message. Audio thread, after its render loop
// has stopped; never blocks.
vask::ErrorCallback device_loss_callback(DeviceInfo info, AvailabilitySender availability_tx);

}  // namespace qv::device
