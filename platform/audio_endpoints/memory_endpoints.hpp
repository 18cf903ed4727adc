#pragma once
// The in-memory audio engine: endpoints that a test configures, a clock
// that moves only when the test pulls a period, the samples each stream
// played, injected failures and device loss.
//
//   auto engine = std::make_shared<MemoryEndpoints>();
//   engine->add_endpoint({.id = "spk", .name = "Speakers"});
//   ... build and play a stream on it ...
//   engine->pull_period("spk", 480);   // the engine plays 480 frames, sets the
//                                      // stream's event and waits until the
//                                      // render thread refilled and waits again
//   auto samples = engine->captured_f32("spk");
//   engine->invalidate("spk");         // unplug: every later call answers
//                                      // device_invalidated, render threads wake
//
// Every method may be called from any thread; the test-side methods must not
// be called from a render thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_endpoints/audio_endpoints.hpp"

namespace qv::audio_endpoints {

struct MemoryEndpointConfig {
    std::string id{};
    std::string name{};
    DataFlow flow = DataFlow::Render;
    // The mix format is F32 (extensible) at these.
    std::uint16_t channels = 2;
    std::uint32_t sample_rate = 48000;
    // Replaces the mix format above (e.g. a 24-bit one).
    std::optional<WaveFormat> mix_format{};
    // Rates the engine takes exactly, with the mix channel count and a U8,
    // I16, I32 or F32 format; empty: the mix rate alone.
    std::vector<std::uint32_t> exact_rates{};
    // Replaces the exact-support rule above when set.
    std::function<Status(const WaveFormat&)> support{};
    // Buffer-size limits in 100 ns units; nullopt: the client cannot tell.
    std::optional<std::pair<std::int64_t, std::int64_t>> buffer_limits_hns{};
    // The buffer size when the stream asks for none.
    std::uint32_t default_buffer_frames = 480;
    // A name that cannot be read gives this failure.
    std::optional<Status> name_error{};
};

// Calls whose result a test can force.
enum class MemoryOp : std::uint8_t {
    Activate,
    MixFormat,
    IsFormatSupported,
    BufferSizeLimits,
    Initialize,
    SetEventHandle,
    BufferSize,
    RenderService,
    ClockService,
    Start,
    Padding,
    GetBuffer,
    ReleaseBuffer,
    ClockPosition,
};

class MemoryEndpoints final : public AudioEndpoints {
public:
    MemoryEndpoints();
    ~MemoryEndpoints() override;

    // --- the engine's side (AudioEndpoints)
    std::expected<std::vector<std::shared_ptr<Endpoint>>, Status> enumerate() override;
    std::shared_ptr<Endpoint> default_render_endpoint() override;
    std::expected<std::unique_ptr<AudioEvent>, Status> create_event() override;
    WaitResult wait_for_events(AudioEvent& first, AudioEvent& second, Status& status) noexcept override;
    Status raise_thread_priority() noexcept override;

    // --- the test's side
    // Adds an endpoint at the end of the listing. The first render endpoint
    // added becomes the default unless set_default says otherwise.
    void add_endpoint(MemoryEndpointConfig config);
    // nullopt: no default render endpoint.
    void set_default(std::optional<std::string> id);
    // Unplugs the endpoint: it leaves the listing (and the default), every
    // later call on it and its clients answers device_invalidated, and the
    // render threads of its streams are woken to find out.
    void invalidate(const std::string& id);
    // Forces `op` on the endpoint (and its clients) to answer `status` until
    // cleared; Status::ok() clears it.
    void inject(const std::string& id, MemoryOp op, Status status);
    // enumerate() answers `status` (ok clears).
    void fail_enumerate(Status status);
    // Every wait_for_events answers Failed with `status` (ok clears).
    void fail_waits(Status status);
    // While held, waiting render threads stay blocked even when their events
    // are set; release lets them run in the usual order.
    void hold_waits(bool held);

    // The engine consumes up to `frames` frames of the endpoint's newest
    // stream when it was started (capturing them, and moving its clock by
    // `frames`), sets the stream's event, and waits until every render
    // thread waits again or has ended. False when the endpoint has no
    // initialised stream or the threads did not settle within `timeout`.
    bool pull_period(const std::string& id, std::uint32_t frames,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits until every render thread waits with no event of its own set, or
    // has ended. False on timeout.
    bool settle(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // The bytes the endpoint's streams played, in order.
    std::vector<std::byte> captured(const std::string& id) const;
    std::vector<float> captured_f32(const std::string& id) const;
    std::vector<std::int16_t> captured_i16(const std::string& id) const;
    void clear_captured(const std::string& id);
    // The render-side calls of the endpoint's newest client, in order:
    // "start", "padding", "get_buffer <n>", "release <n>", "position".
    std::vector<std::string> calls(const std::string& id) const;
    // The format and buffer duration the endpoint's newest client was
    // initialised with.
    std::optional<WaveFormat> initialized_format(const std::string& id) const;
    std::optional<std::int64_t> initialized_buffer_hns(const std::string& id) const;
    // How many audio clients of the endpoint were activated so far, and
    // how many of them are alive now.
    int activations(const std::string& id) const;
    int live_clients(const std::string& id) const;

    struct State;  // internal, shared with the endpoints, clients and events

private:
    std::shared_ptr<State> state_;
};

}  // namespace qv::audio_endpoints
