#pragma once
// Shared-mode audio endpoints: the system's audio engine as the shared-mode
// host sees it. Endpoints of both data flows, the default render endpoint,
// and per endpoint an audio client that is activated, asked for its mix
// format and exact format support, initialised event-driven in shared mode,
// started, and then fed period by period through its buffer.
//
// Two backends: the PulseAudio client API (make_pulse_endpoints; PipeWire
// serves it too) and an in-memory engine for exact tests (memory_endpoints.hpp).
//
// Results are Status codes, shaped like the engine's own: Status::ok(),
// Status::s_false() (a similar format only), and failures, among them
// Status::device_invalidated() once an endpoint has gone. After an endpoint
// is lost (sink removed, server gone, stream failed) every later call on its
// clients answers device_invalidated.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::audio_endpoints {

// A result code of the engine: 0 success, 1 "a similar format only",
// negative (high bit set) a failure.
struct Status {
    std::uint32_t code = 0;

    static constexpr Status ok() { return {0}; }
    static constexpr Status s_false() { return {1}; }
    static constexpr Status fail() { return {0x80004005u}; }
    static constexpr Status invalid_arg() { return {0x80070057u}; }
    static constexpr Status out_of_memory() { return {0x8007000Eu}; }
    static constexpr Status no_interface() { return {0x80004002u}; }
    static constexpr Status not_initialized() { return {0x88890001u}; }
    static constexpr Status already_initialized() { return {0x88890002u}; }
    static constexpr Status device_invalidated() { return {0x88890004u}; }
    static constexpr Status not_running() { return {0x88890005u}; }  // before start
    static constexpr Status buffer_too_large() { return {0x88890006u}; }
    static constexpr Status out_of_order() { return {0x88890007u}; }
    static constexpr Status unsupported_format() { return {0x88890008u}; }
    static constexpr Status service_not_running() { return {0x88890010u}; }
    static constexpr Status wait_failed() { return {0x80070006u}; }

    bool succeeded() const { return (code & 0x80000000u) == 0; }
    bool is_ok() const { return code == 0; }
    friend bool operator==(Status, Status) = default;
};

// "<message> (0x88890004)": the engine's message for the code, a blank and
// the code as 0x and eight upper-case hex digits; the code alone in that
// form when the code has no message.
std::string status_text(Status status);
// The engine's message for the code alone; empty when it has none.
std::string status_message(Status status);

enum class DataFlow : std::uint8_t { Render, Capture };

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8] = {};
    friend bool operator==(const Guid&, const Guid&) = default;
};

// {00000001-0000-0010-8000-00AA00389B71}
inline constexpr Guid kSubtypePcm{0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// {00000003-0000-0010-8000-00AA00389B71}
inline constexpr Guid kSubtypeIeeeFloat{0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

inline constexpr std::uint16_t kFormatTagPcm = 1;
inline constexpr std::uint16_t kFormatTagIeeeFloat = 3;
inline constexpr std::uint16_t kFormatTagExtensible = 0xFFFE;

// A stream format: the plain part, and the extensible tail (meaningful when
// format_tag is kFormatTagExtensible; cb_size is then 22).
struct WaveFormat {
    std::uint16_t format_tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t samples_per_sec = 0;
    std::uint32_t avg_bytes_per_sec = 0;
    std::uint16_t block_align = 0;
    std::uint16_t bits_per_sample = 0;
    std::uint16_t cb_size = 0;
    std::uint16_t valid_bits_per_sample = 0;
    std::uint32_t channel_mask = 0;
    Guid sub_format;
    friend bool operator==(const WaveFormat&, const WaveFormat&) = default;
};

// An auto-reset event: set() wakes one wait, which resets it. Any thread.
class AudioEvent {
public:
    virtual ~AudioEvent() = default;
    virtual Status set() = 0;
};

// The renderer of a client that drives rendering itself
// (AudioClient::drives_rendering()).
class RenderTarget {
public:
    virtual ~RenderTarget() = default;
    // The engine's own thread: fills `frames` frames at `data`. `now_hns` is
    // the engine clock's reading in units of 100 ns on the system's monotonic
    // counter; `delay_hns` how long from now until the first of these frames
    // is heard (what the engine holds already, its device's latency
    // included). Must not allocate, lock or block.
    virtual void render(std::byte* data, std::uint32_t frames, std::uint64_t now_hns,
                        std::uint64_t delay_hns) noexcept = 0;
    // The engine's own thread: the stream failed for good (device_invalidated
    // once its endpoint or the server went). At most once; render() is not
    // called again.
    virtual void failed(Status status) noexcept = 0;
};

// One activated audio client of an endpoint. Before initialize() only the
// queries (mix format, format support, buffer limits) are used, on the
// control thread. After a successful initialize() the owner hands it to a
// render thread, which then alone calls start(), current_padding(),
// get_buffer(), release_buffer() and clock_position(): these never
// allocate, log or block.
class AudioClient {
public:
    virtual ~AudioClient() = default;

    // The engine's mix format (a float format at the device's rate and
    // channel count). Control thread; may block for one server round trip.
    virtual Status mix_format(WaveFormat& out) = 0;
    // ok when the engine takes `format` exactly in shared mode, s_false when
    // it would take only a similar one, a failure otherwise. Control thread.
    virtual Status is_format_supported(const WaveFormat& format) = 0;
    // The buffer-size limits for `format` in event-driven mode, in units of
    // 100 ns; nullopt when the client cannot tell (the caller then assumes
    // no limit). Control thread.
    virtual std::optional<Status> buffer_size_limits(const WaveFormat& format, std::int64_t& min_hns,
                                                     std::int64_t& max_hns) = 0;

    // Shared mode, event-driven. `buffer_hns` 0: the engine chooses. Control
    // thread; blocks until the engine accepted or refused the stream.
    virtual Status initialize(const WaveFormat& format, std::int64_t buffer_hns) = 0;
    // The event the engine sets whenever it wants data. Must outlive the
    // client. Control thread, after initialize().
    virtual Status set_event_handle(AudioEvent& event) = 0;
    // The engine buffer's size in frames. After initialize().
    virtual Status buffer_size(std::uint32_t& frames) = 0;
    // The render and clock services of an initialised client.
    virtual Status render_service() = 0;
    virtual Status clock_service() = 0;

    // Whether this client, once initialised, is fed by the engine's own
    // thread through start_rendering() (no render thread, event or buffer
    // calls of the owner), rather than event-driven by a render thread.
    virtual bool drives_rendering() const noexcept { return false; }
    // Control thread, after initialize(), for a client that drives
    // rendering: starts playback; from then on the engine calls `target` on
    // its own thread until stop_rendering(). `target` must outlive that.
    virtual Status start_rendering(RenderTarget& target) {
        (void)target;
        return Status::no_interface();
    }
    // Control thread: when it returns no call of the target runs, and none
    // follows. Idempotent.
    virtual void stop_rendering() noexcept {}

    // Render thread from here on.
    virtual Status start() noexcept = 0;
    // Frames written and not yet consumed by the engine.
    virtual Status current_padding(std::uint32_t& frames) noexcept = 0;
    // Space for `frames` frames in the engine buffer (frames <= size - padding).
    virtual Status get_buffer(std::uint32_t frames, std::byte*& data) noexcept = 0;
    // Hands the frames written since get_buffer() to the engine.
    virtual Status release_buffer(std::uint32_t frames) noexcept = 0;
    // The engine clock's reading in units of 100 ns on the system's monotonic
    // counter.
    virtual Status clock_position(std::uint64_t& hns) noexcept = 0;
};

// One endpoint. Copies of the shared_ptr share it.
class Endpoint {
public:
    virtual ~Endpoint() = default;
    // A stable text that tells endpoints apart ("sink:<name>" for PulseAudio).
    virtual const std::string& id() const = 0;
    // The friendly name. Control thread.
    virtual std::expected<std::string, Status> friendly_name() const = 0;
    virtual DataFlow data_flow() const = 0;
    // A new, not yet initialised audio client. Control thread; may block for
    // one server round trip. device_invalidated when the endpoint is gone.
    virtual std::expected<std::unique_ptr<AudioClient>, Status> activate() = 0;
};

enum class WaitResult : std::uint8_t { First, Second, Failed };

class AudioEndpoints {
public:
    virtual ~AudioEndpoints() = default;

    // Every active endpoint of both data flows, in the engine's order.
    // Control thread; may block for a few server round trips.
    virtual std::expected<std::vector<std::shared_ptr<Endpoint>>, Status> enumerate() = 0;
    // The default render endpoint, or nullptr when there is none or the
    // engine cannot be reached. Control thread.
    virtual std::shared_ptr<Endpoint> default_render_endpoint() = 0;

    // A new auto-reset event, not set. Any thread.
    virtual std::expected<std::unique_ptr<AudioEvent>, Status> create_event() = 0;
    // Waits until one of the two events is set and resets that one; the
    // first wins when both are set. Failed (with wait_failed's code in
    // `status`) when waiting is impossible. Render thread.
    virtual WaitResult wait_for_events(AudioEvent& first, AudioEvent& second, Status& status) noexcept = 0;
    // Asks for real-time scheduling of the calling thread. Render thread,
    // once at its start; a failure leaves the thread as it was.
    virtual Status raise_thread_priority() noexcept = 0;
};

struct PulseOptions {
    // The server to connect to; empty: libpulse's default (PULSE_SERVER,
    // the user's runtime folder).
    std::string server;
    // The client name shown by the server.
    std::string application_name = "Quorvalune";
    // How long connecting to the server, or one request to it, may take
    // before the call gives up; a request that ran out of time makes the
    // next call connect anew.
    std::uint32_t timeout_ms = 2000;
};

// Endpoints of a PulseAudio server: sinks are render endpoints named by
// their description, sources that are not monitors are capture endpoints,
// the server's default sink is the default render endpoint. The connection
// is made on first use and made again after the server went away.
std::unique_ptr<AudioEndpoints> make_pulse_endpoints(PulseOptions options = {});


}  // namespace qv::audio_endpoints

// The in-memory engine is part of the public surface: other folders' tests
// drive it.
#include "platform/audio_endpoints/memory_endpoints.hpp"
