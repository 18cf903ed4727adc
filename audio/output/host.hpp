#pragma once
// The seam every audio host implements: host -> device -> stream. The
// shared-mode host and the low-latency driver host derive from these
// classes; application assembly in src/ picks the concrete hosts.
//
// Threads: hosts, devices and configuration queries are used on the
// orchestrator thread; a stream is started on the thread that opens it.
// Nothing here logs; failures are error values.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/output/config.hpp"
#include "audio/output/errors.hpp"
#include "audio/output/sample_format.hpp"
#include "audio/output/timestamp.hpp"

namespace vask {

enum class AudioHostKind : std::uint8_t {
    Asio = 0,    // low-latency driver host
    Wasapi = 1,  // shared-mode host
};

// "ASIO" / "WASAPI": the name used wherever a host is named (device
// records, device-id hashes).
std::string_view host_name(AudioHostKind kind) noexcept;

// Every host kind, driver host first; always both.
constexpr std::array<AudioHostKind, 2> host_list() noexcept {
    return {AudioHostKind::Asio, AudioHostKind::Wasapi};
}

// The default host is the shared-mode host.
constexpr AudioHostKind default_host_kind() noexcept { return AudioHostKind::Wasapi; }

// Fills one output buffer. Audio thread: must not allocate, lock or block.
using DataCallback = std::move_only_function<void(OutputData& data, const OutputTimestamp& ts) noexcept>;
// Reports a running stream's failure. Called from the stream's audio
// thread, any number of times; only posts a message.
using ErrorCallback = std::move_only_function<void(const StreamRuntimeError& error) noexcept>;

// A built output stream. It is built stopped; play() makes it audible until
// it is destroyed. Destroying it returns only once no callback runs any
// more, and destroys the callbacks.
class HostStream {
public:
    virtual ~HostStream() = default;

    // Starts the stream. Caller's thread; does not block on the audio
    // thread. DeviceNotAvailable when the stream's audio thread has ended.
    virtual std::expected<void, PlayStreamError> play() = 0;
};

// One output device of a host. Shared: copies of the shared_ptr share the
// endpoint or driver.
class AudioDevice {
public:
    virtual ~AudioDevice() = default;

    virtual AudioHostKind host_kind() const noexcept = 0;

    // The device's name as the host reports it. May block for one system
    // query.
    virtual std::expected<std::string, HostQueryError> raw_name() const = 0;

    // The device's supported output configurations in the host's order.
    // May block for one system query.
    virtual std::expected<std::vector<SupportedConfigRange>, SupportedStreamConfigsError>
    supported_output_configs() const = 0;

    // The device's default output configuration. Default: the device has
    // none (StreamTypeNotSupported).
    virtual std::expected<SupportedStreamConfig, DefaultStreamConfigError> default_output_config() const {
        return std::unexpected(DefaultStreamConfigError{DefaultStreamConfigErrorKind::StreamTypeNotSupported, {}});
    }

    // Builds a stopped output stream of `format` that calls `data` for every
    // buffer and `error` on runtime failures. Blocks until the host has
    // built it. Default: the device cannot output (StreamConfigNotSupported).
    // On failure both callbacks are destroyed.
    virtual std::expected<std::unique_ptr<HostStream>, BuildStreamError> build_output_stream(
        const HostStreamConfig& config, SampleFormat format, DataCallback data, ErrorCallback error) {
        (void)config;
        (void)format;
        (void)data;
        (void)error;
        return std::unexpected(BuildStreamError{BuildStreamErrorKind::StreamConfigNotSupported, {}});
    }
};

// The devices of one host, in the host's own order; next() may load a
// driver and skips devices that cannot be used.
class DeviceIter {
public:
    virtual ~DeviceIter() = default;
    // The next device, or nullptr at the end.
    virtual std::shared_ptr<AudioDevice> next() = 0;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;

    virtual AudioHostKind kind() const noexcept = 0;

    // The host's devices. May block for system queries.
    virtual std::expected<std::unique_ptr<DeviceIter>, HostQueryError> devices() = 0;

    // The host's default output device, or nullptr. Default: none.
    virtual std::shared_ptr<AudioDevice> default_output_device() { return nullptr; }
};

}  // namespace vask
