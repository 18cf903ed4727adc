// The shared-mode host over platform/audio_endpoints: devices and their
// formats, and the output stream with its render thread.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audio/output/asio.hpp"
#include "audio/output/fatal.hpp"
#include "audio/output/hosts.hpp"
#include "audio/output/wasapi.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace vask {

namespace ae = qv::audio_endpoints;

namespace {

// Keeps the low 16 bits of a status code, where an HRESULT made from a Win32 error carries that
// error: 0x80070006 becomes 6.
constexpr std::uint32_t kWin32ErrorMask = 0xFFFFu;

// The error text of an engine status: its message, a blank and the code.
std::string error_text(ae::Status s) { return ae::status_text(s); }

// Gives device loss the same error kind in each error type used here, so that callers can tell it
// from other backend failures. The prefix appears only in the backend-specific text; for a lost
// device it is dropped.
template <class Error>
Error invalidated_or(ae::Status s, std::string prefix = {}) {
    if (s == ae::Status::device_invalidated()) return Error{Error::Kind::DeviceNotAvailable, {}};
    return Error::backend_specific(prefix + error_text(s));
}

// The audio client an endpoint's configuration queries activated and the
// stream build takes. Shared by every copy of a device.
struct ClientCache {
    std::mutex mutex;  // held for a whole configuration query
    // Null until a query needs a client, and null again once build_state has moved it out.
    std::unique_ptr<ae::AudioClient> client;
};

SupportedStreamConfig config_from_wave_format(const ae::WaveFormat& format, SampleFormat sample_format,
                                              ae::AudioClient& client) {
    // The full range stands whenever the limits cannot be had, whether the call yields no status
    // or one that is not ok. A failure here therefore widens the reported range and does not fail
    // the query.
    BufferSizeRange range{BufferSizeRange::Range{0, 0xFFFFFFFFu}};
    std::int64_t min_hns = 0;
    std::int64_t max_hns = 0;
    if (auto s = client.buffer_size_limits(format, min_hns, max_hns); s && s->is_ok()) {
        range = BufferSizeRange{BufferSizeRange::Range{wasapi::hns_to_frames(min_hns, format.samples_per_sec),
                                                       wasapi::hns_to_frames(max_hns, format.samples_per_sec)}};
    }
    return SupportedStreamConfig{format.channels, format.samples_per_sec, range, sample_format};
}

// --- the command queue between a stream's owner and its render thread

enum class Command : std::uint8_t { Play, Close };

// Any number of senders, one receiver (the render thread). The receiver
// only try-locks, reads in place and never frees memory.
class CommandQueue {
public:
    CommandQueue() { commands_.reserve(8); }

    // Owner's thread. False (command handed back) once the receiver is gone.
    bool push(Command c) {
        std::lock_guard lock(mutex_);
        if (!receiver_alive_) return false;
        // May allocate once the reserved room is used up, but that happens on the sender's side;
        // the render thread just reads and clears.
        commands_.push_back(c);
        return true;
    }

    // Render thread. Calls `f` for each waiting command, oldest first, until
    // it returns false. When the lock is busy nothing is taken: the sender
    // sets the command event after unlocking, so the next wait returns at once.
    template <class F>
    void drain(F&& f) noexcept {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return;
        while (read_ < commands_.size()) {
            const Command c = commands_[read_++];
            // An early return leaves the vector as it is, with read_ already past the refused
            // command. For Play, Close, Play the drain ends at Close with read_ at 2, and the last
            // Play stays unread.
            if (!f(c)) return;
        }
        commands_.clear();  // keeps its capacity
        read_ = 0;
    }

    // Render thread, after its loop: later pushes are handed back.
    void close_receiver() {
        std::lock_guard lock(mutex_);
        receiver_alive_ = false;
    }

private:
    std::mutex mutex_;  // guards everything below
    std::vector<Command> commands_;
    // Index of the next unread command. It goes back to 0 only together with clear(); resetting
    // one without the other would replay or skip commands.
    std::size_t read_ = 0;
    bool receiver_alive_ = true;
};

// What the render thread owns once it runs.
struct StreamState {
    std::shared_ptr<ae::AudioEndpoints> engine;
    std::unique_ptr<ae::AudioClient> client;
    // Null in a stream whose engine drives the rendering; such a stream also leaves
    // max_frames_in_buffer at 0, because the engine passes a frame count with each call.
    std::unique_ptr<ae::AudioEvent> stream_event;
    HostStreamConfig config;
    std::uint32_t max_frames_in_buffer = 0;
    std::uint16_t bytes_per_frame = 0;
    // Set after the first successful start(), so a repeated Play command does not start the client
    // again.
    bool playing = false;
    SampleFormat sample_format = SampleFormat::F32;
};

// Everything the render thread needs, moved into it as a whole. The state belongs to the thread
// alone, while the event and the queue are shared with the WasapiStream that sends the commands.
struct RenderContext {
    StreamState state;
    std::shared_ptr<ae::AudioEvent> command_event;
    std::shared_ptr<CommandQueue> commands;
};

StreamRuntimeError runtime_error(ae::Status s) { return invalidated_or<StreamRuntimeError>(s); }

// Stop leaves the render loop, with or without an error; Again goes back to the commands without
// rendering; Render means that the stream's own event fired and the buffer may have room.
enum class Pass { Stop, Again, Render };

// Commands first, then one wait. Render thread.
Pass wait_for_handles(RenderContext& ctx, std::optional<StreamRuntimeError>& error) noexcept {
    bool stop = false;
    ae::Status start_failure = ae::Status::ok();
    // The callback returns false on Close and on a failed start, so at most one of the two
    // outcomes is set when the drain ends. start_failure begins as ok and so doubles as the flag
    // for the second.
    ctx.commands->drain([&](Command c) {
        if (c == Command::Close) {
            stop = true;
            return false;
        }
        if (!ctx.state.playing) {
            const ae::Status s = ctx.state.client->start();
            if (!s.succeeded()) {
                start_failure = s;
                return false;
            }
            ctx.state.playing = true;
        }
        return true;
    });
    if (!start_failure.succeeded()) {
        error = runtime_error(start_failure);
        return Pass::Stop;
    }
    if (stop) return Pass::Stop;

    ae::Status wait_status;
    // The order of the two events fixes the meaning of the result: First is the command event,
    // which leads back to the drain, and Second is the stream event, which leads to a render pass.
    // Swapping the arguments would render on commands and ignore requests for data.
    switch (ctx.state.engine->wait_for_events(*ctx.command_event, *ctx.state.stream_event, wait_status)) {
    case ae::WaitResult::First: return Pass::Again;
    case ae::WaitResult::Second: return Pass::Render;
    case ae::WaitResult::Failed: break;
    }
    error = StreamRuntimeError::backend_specific(
        fmt::format("`WaitForMultipleObjectsEx failed: WIN32_ERROR({})", wait_status.code & kWin32ErrorMask));
    return Pass::Stop;
}

// The render loop; the error that ended it, if any. Render thread.
std::optional<StreamRuntimeError> stream_run(RenderContext& ctx, DataCallback& data) noexcept {
    StreamState& st = ctx.state;
    const std::size_t sample_size = sample_format_size(st.sample_format);
    std::optional<StreamRuntimeError> error;
    for (;;) {
        const Pass pass = wait_for_handles(ctx, error);
        if (pass == Pass::Stop) return error;
        if (pass == Pass::Again) continue;

        std::uint32_t padding = 0;
        if (ae::Status s = st.client->current_padding(padding); !s.succeeded()) return runtime_error(s);
        // Padding is what is still queued for playing: with room for 1056 frames and 576 queued,
        // 480 can be written. The min keeps the unsigned subtraction from wrapping if the padding
        // ever exceeds the maximum.
        const std::uint32_t frames = st.max_frames_in_buffer - std::min(padding, st.max_frames_in_buffer);
        if (frames == 0) continue;

        std::byte* buffer = nullptr;
        if (ae::Status s = st.client->get_buffer(frames, buffer); !s.succeeded()) return runtime_error(s);
        // The length is in samples, not frames: 480 stereo F32 frames are 480 x 8 / 4 = 960
        // samples.
        OutputData out{buffer, std::size_t(frames) * st.bytes_per_frame / sample_size, st.sample_format};

        std::uint64_t hns = 0;
        if (ae::Status s = st.client->clock_position(hns); !s.succeeded()) return runtime_error(s);
        // Splits 100 ns units into seconds and nanoseconds: 12'345'678 units become 1 s and
        // 234'567'800 ns. The remainder is below 10'000'000, so the nanoseconds stay below 1e9 as
        // StreamInstant requires.
        const StreamInstant callback{static_cast<std::int64_t>(hns / 10'000'000ULL),
                                     static_cast<std::uint32_t>((hns % 10'000'000ULL) * 100ULL)};
        // The playback instant is the callback instant plus the length of the frames requested in
        // this pass; 480 frames at 48000 Hz put it 10 ms later.
        const auto playback = instant_add(callback, duration_of_frames(frames, st.config.sample_rate));
        if (!playback) fatal("`playback` occurs beyond representation supported by `StreamInstant`");

        data(out, OutputTimestamp{callback, *playback});

        // Hands back the same number of frames that get_buffer was asked for, after the data
        // callback has returned, since the callback writes straight into the engine's buffer.
        if (ae::Status s = st.client->release_buffer(frames); !s.succeeded()) return runtime_error(s);
    }
}

// A stream's two callbacks, owned by its render thread and by the stream
// itself, so that the last of them to let go (the stream's owner, unless
// the stream went first) destroys them, and with them the mixer's sources.
struct StreamCallbacks {
    DataCallback data;
    ErrorCallback error;
};

// The render thread's body; spawn_thread has named the thread.
void render_thread_main(RenderContext ctx, std::shared_ptr<StreamCallbacks> callbacks) noexcept {
    DataCallback& data = callbacks->data;
    ErrorCallback& error = callbacks->error;
    // A refused priority does not stop the stream; the loop below runs all the same.
    if (ae::Status s = ctx.state.engine->raise_thread_priority(); !s.succeeded()) {
        // Once per process: every later stream would say the same.
        static std::atomic<bool> told{false};
        if (!told.exchange(true)) {
            qv::log::info(qv::log::target::device, "Render threads run without real-time priority: {}", error_text(s));
        }
    }
    std::optional<StreamRuntimeError> failure = stream_run(ctx, data);
    // Out of the loop: the error is reported once, then the engine side and
    // the command receiver go, then this thread's hold on both callbacks.
    if (failure) error(*failure);
    // Closed before the client goes, so that a play() from now on gets DeviceNotAvailable. Were it
    // left open, commands would be accepted that no thread reads.
    ctx.commands->close_receiver();
    // The client is released before the event it signals. Left to the destructor of StreamState,
    // the members would go in reverse order of declaration, the event first.
    ctx.state.client.reset();
    ctx.state.stream_event.reset();
    callbacks.reset();
}

// The owner's handle on a stream with a render thread. It touches no engine client: it queues
// commands, signals the event and, when destroyed, waits for the thread to end, so destruction can
// take as long as a running data callback.
class WasapiStream final : public HostStream {
public:
    WasapiStream(std::shared_ptr<CommandQueue> commands, std::shared_ptr<ae::AudioEvent> command_event,
                 std::shared_ptr<StreamCallbacks> callbacks, std::thread thread)
        : commands_(std::move(commands)),
          command_event_(std::move(command_event)),
          callbacks_(std::move(callbacks)),
          thread_(std::move(thread)) {}

    ~WasapiStream() override {
        // A refused Close means the render thread has closed its commands on
        // its way out: it is joined all the same. Only the render thread
        // itself (letting go of its stream from a callback) cannot wait for
        // its own end.
        (void)push(Command::Close);
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else if (thread_.joinable()) {
            thread_.join();
        }
        command_event_.reset();
        callbacks_.reset();  // here, off the render thread, unless it still runs
    }

    std::expected<void, PlayStreamError> play() override {
        // Success means only that the command was queued. The client is started later on the
        // render thread, and a failure there arrives through the error callback, not here.
        if (!push(Command::Play)) return std::unexpected(PlayStreamError{PlayStreamErrorKind::DeviceNotAvailable, {}});
        return {};
    }

private:
    bool push(Command c) {
        if (!commands_->push(c)) return false;
        // The signal must follow the push. Sent first, it could wake the render thread while the
        // queue is still empty, and the thread would go back to waiting with the command unseen.
        if (!command_event_->set().succeeded()) fatal("vask: could not signal the output stream's command event");
        return true;
    }

    std::shared_ptr<CommandQueue> commands_;
    std::shared_ptr<ae::AudioEvent> command_event_;
    std::shared_ptr<StreamCallbacks> callbacks_;
    std::thread thread_;
};

// A stream whose engine calls the data callback from a thread of its own
// (AudioClient::drives_rendering()): no render thread, command queue or
// events here. The timestamp's playback instant is the callback instant plus
// the engine's delay, so it names when the first frame is heard.
class EngineRenderedStream final : public HostStream, private ae::RenderTarget {
public:
    EngineRenderedStream(StreamState state, DataCallback data, ErrorCallback error)
        : state_(std::move(state)),
          sample_size_(sample_format_size(state_.sample_format)),
          data_(std::move(data)),
          error_(std::move(error)) {}

    // After stop_rendering() no callback runs: both are dropped here, on the
    // owner's thread, with the mixer's sources.
    ~EngineRenderedStream() override {
        // Must come first: until it returns, the engine may still call render() or failed(), which
        // use the members cleared below.
        state_.client->stop_rendering();
        state_.client.reset();
        data_ = nullptr;
        error_ = nullptr;
    }

    std::expected<void, PlayStreamError> play() override {
        // After a reported failure the stream stays lost; play() does not try to start it again.
        if (lost_.load(std::memory_order_acquire)) {
            return std::unexpected(PlayStreamError{PlayStreamErrorKind::DeviceNotAvailable, {}});
        }
        // A repeated play() does nothing. started_ is set only after a successful start, so a
        // play() that failed can be tried again.
        if (started_) return {};
        const ae::Status s = state_.client->start_rendering(*this);
        if (s == ae::Status::device_invalidated()) {
            return std::unexpected(PlayStreamError{PlayStreamErrorKind::DeviceNotAvailable, {}});
        }
        if (!s.succeeded()) return std::unexpected(PlayStreamError::backend_specific(error_text(s)));
        started_ = true;
        return {};
    }

private:
    // The engine's thread.
    void render(std::byte* buffer, std::uint32_t frames, std::uint64_t now_hns, std::uint64_t delay_hns) noexcept override {
        OutputData out{buffer, std::size_t(frames) * state_.bytes_per_frame / sample_size_, state_.sample_format};
        const StreamInstant callback{static_cast<std::int64_t>(now_hns / 10'000'000ULL),
                                     static_cast<std::uint32_t>((now_hns % 10'000'000ULL) * 100ULL)};
        // Same split as for the callback instant: a delay of 250'000 units becomes 0 s and
        // 25'000'000 ns.
        const Duration delay{delay_hns / 10'000'000ULL, static_cast<std::uint32_t>((delay_hns % 10'000'000ULL) * 100ULL)};
        const auto playback = instant_add(callback, delay);
        if (!playback) fatal("`playback` occurs beyond representation supported by `StreamInstant`");
        data_(out, OutputTimestamp{callback, *playback});
    }
    void failed(ae::Status status) noexcept override {
        // The exchange lets the first failure through and drops later ones, so the error callback
        // runs at most once. The flag is set before the callback, so play() already refuses while
        // the error is being reported.
        if (lost_.exchange(true, std::memory_order_acq_rel)) return;
        if (error_) error_(runtime_error(status));
    }

    StreamState state_;
    std::size_t sample_size_;
    DataCallback data_;
    ErrorCallback error_;
    std::atomic<bool> lost_{false};
    bool started_ = false;  // owner's thread
};

// One endpoint and its cached client. Configuration queries activate the client on demand and keep
// it; building a stream takes it out of the cache, because the stream then owns it for good. The
// next query after that activates a new one.
class WasapiDevice final : public AudioDevice {
public:
    WasapiDevice(std::shared_ptr<ae::AudioEndpoints> engine, std::shared_ptr<ae::Endpoint> endpoint)
        : engine_(std::move(engine)), endpoint_(std::move(endpoint)), cache_(std::make_shared<ClientCache>()) {}

    AudioHostKind host_kind() const noexcept override { return AudioHostKind::Wasapi; }

    std::expected<std::string, HostQueryError> raw_name() const override {
        auto name = endpoint_->friendly_name();
        if (!name) {
            return std::unexpected(
                HostQueryError::backend_specific("failed to retrieve name from property store: " + error_text(name.error())));
        }
        return std::move(*name);
    }

    std::expected<SupportedStreamConfig, DefaultStreamConfigError> default_output_config() const override {
        using E = DefaultStreamConfigError;
        if (endpoint_->data_flow() != ae::DataFlow::Render) return std::unexpected(E{E::Kind::StreamTypeNotSupported, {}});
        // Held to the end of the function, because config_from_wave_format still uses the cached
        // client, which a concurrent build_state could otherwise move away.
        std::lock_guard lock(cache_->mutex);
        if (ae::Status s = ensure_client(); !s.is_ok()) return std::unexpected(invalidated_or<E>(s));
        ae::WaveFormat mix;
        if (ae::Status s = cache_->client->mix_format(mix); !s.succeeded()) return std::unexpected(invalidated_or<E>(s));
        auto sample_format = wasapi::sample_format_of(mix);
        // Reached for a mix format without a matching SampleFormat, such as 24-bit PCM.
        if (!sample_format) return std::unexpected(E{E::Kind::StreamTypeNotSupported, {}});
        return config_from_wave_format(mix, *sample_format, *cache_->client);
    }

    std::expected<std::vector<SupportedConfigRange>, SupportedStreamConfigsError> supported_output_configs()
        const override {
        using E = SupportedStreamConfigsError;
        // A capture endpoint has no output configurations, so the list is empty and the call
        // succeeds, whereas default_output_config reports an error for it.
        if (endpoint_->data_flow() != ae::DataFlow::Render) return std::vector<SupportedConfigRange>{};
        std::lock_guard lock(cache_->mutex);
        if (ae::Status s = ensure_client(); !s.is_ok()) return std::unexpected(invalidated_or<E>(s));
        ae::AudioClient& client = *cache_->client;
        ae::WaveFormat mix;
        if (ae::Status s = client.mix_format(mix); !s.succeeded()) return std::unexpected(invalidated_or<E>(s));
        // The device's own mix format must pass before others are probed; if it does not, the
        // whole query fails instead of returning a list.
        const ae::Status mix_support = client.is_format_supported(mix);
        if (mix_support == ae::Status::device_invalidated()) return std::unexpected(E{E::Kind::DeviceNotAvailable, {}});
        if (!mix_support.is_ok()) {
            return std::unexpected(E::backend_specific("Could not determine support for default `WAVEFORMATEX`"));
        }
        auto mix_sample_format = wasapi::sample_format_of(mix);
        if (!mix_sample_format) {
            return std::unexpected(
                E::backend_specific("could not create a `vask::SupportedStreamConfig` from a `WAVEFORMATEX`"));
        }
        const SupportedStreamConfig mix_config = config_from_wave_format(mix, *mix_sample_format, client);

        std::vector<std::uint32_t> rates(wasapi::kCommonSampleRates.begin(), wasapi::kCommonSampleRates.end());
        // A mix rate outside the common list is tried last. At 48000 Hz nothing is added and the
        // loops probe 14 x 5 = 70 formats; with an extra rate it is 75.
        if (std::find(rates.begin(), rates.end(), mix.samples_per_sec) == rates.end()) rates.push_back(mix.samples_per_sec);

        std::vector<SupportedConfigRange> out;
        for (std::uint32_t rate : rates) {
            for (SampleFormat f : {SampleFormat::U8, SampleFormat::I16, SampleFormat::I32, SampleFormat::I64,
                                   SampleFormat::F32}) {
                // Dereferenced below without a check: the five formats listed are the ones
                // wave_format accepts. Adding another here needs a case there first.
                const auto format = wasapi::wave_format(mix_config.channels, rate, f);
                const ae::Status s = client.is_format_supported(*format);
                if (s == ae::Status::device_invalidated()) return std::unexpected(E{E::Kind::DeviceNotAvailable, {}});
                // Each entry covers a single rate, hence the same minimum and maximum. The channel
                // count and buffer range come from the mix format and are not queried per entry. A
                // status that is neither ok nor device loss just leaves the entry out.
                if (s.is_ok()) out.push_back({mix_config.channels, rate, rate, mix_config.buffer_size, f});
            }
        }
        return out;
    }

    std::expected<std::unique_ptr<HostStream>, BuildStreamError> build_output_stream(const HostStreamConfig& config,
                                                                                     SampleFormat format,
                                                                                     DataCallback data,
                                                                                     ErrorCallback error) override {
        // Does all the fallible engine work before any thread exists, so these failures return as
        // a BuildStreamError. The initialized client then decides which kind of stream is made.
        auto state = build_state(config, format);
        if (!state) return std::unexpected(state.error());
        if (state->client->drives_rendering()) {
            return std::make_unique<EngineRenderedStream>(std::move(*state), std::move(data), std::move(error));
        }

        auto command_event = engine_->create_event();
        // Unlike the errors from build_state, a failure here or in starting the thread stops the
        // program.
        if (!command_event) fatal("vask: could not create output stream event: " + error_text(command_event.error()));
        std::shared_ptr<ae::AudioEvent> shared_event(std::move(*command_event));
        auto commands = std::make_shared<CommandQueue>();
        // The event and the queue are copied here, as the stream returned below needs them too;
        // the state moves over entirely.
        RenderContext ctx{std::move(*state), shared_event, commands};
        auto callbacks = std::make_shared<StreamCallbacks>(StreamCallbacks{std::move(data), std::move(error)});
        std::thread thread;
        try {
            thread = qv::runtime::spawn_thread(
                {wasapi::kRenderThreadName, std::string(qv::log::target::device), "run the render thread"},
                [ctx = std::move(ctx), callbacks]() mutable {
                    // Both captures are moved, which is why the lambda is mutable. A copy of
                    // callbacks left in the lambda would keep the thread's hold on them beyond the
                    // reset at the end of render_thread_main.
                    render_thread_main(std::move(ctx), std::move(callbacks));
                });
        } catch (const std::exception& e) {
            fatal(std::string("vask: could not start the render thread: ") + e.what());
        }
        return std::make_unique<WasapiStream>(std::move(commands), std::move(shared_event), std::move(callbacks),
                                              std::move(thread));
    }

private:
    // Caller holds cache_->mutex.
    ae::Status ensure_client() const {
        if (cache_->client) return ae::Status::ok();
        auto client = endpoint_->activate();
        // The cache stays empty on failure, so the next query tries to activate again.
        if (!client) return client.error();
        cache_->client = std::move(*client);
        return ae::Status::ok();
    }

    std::expected<StreamState, BuildStreamError> build_state(const HostStreamConfig& config, SampleFormat format) {
        using E = BuildStreamError;
        std::unique_ptr<ae::AudioClient> client;
        {
            std::lock_guard lock(cache_->mutex);
            // Taking the client under the lock waits for a running query to finish and keeps two
            // builds from sharing one. It is not put back if the build fails later; it is released
            // on return.
            client = std::move(cache_->client);
        }
        if (!client) {
            auto activated = endpoint_->activate();
            if (!activated) return std::unexpected(invalidated_or<E>(activated.error()));
            client = std::move(*activated);
        }
        const std::int64_t duration = wasapi::buffer_duration_hns(config.buffer_size, config.sample_rate);
        const auto wave = wasapi::wave_format(config.channels, config.sample_rate, format);
        // Formats without a wave format are turned down here, before the engine is asked.
        if (!wave) return std::unexpected(E{E::Kind::StreamConfigNotSupported, {}});
        const ae::Status support = client->is_format_supported(*wave);
        if (support == ae::Status::device_invalidated()) return std::unexpected(E{E::Kind::DeviceNotAvailable, {}});
        if (!support.is_ok()) return std::unexpected(E{E::Kind::StreamConfigNotSupported, {}});
        if (ae::Status s = client->initialize(*wave, duration); !s.succeeded()) return std::unexpected(invalidated_or<E>(s));
        // The engine will call for data itself, so the event, the buffer size and the render and
        // clock services are not set up.
        if (client->drives_rendering()) {
            StreamState st;
            st.engine = engine_;
            st.client = std::move(client);
            st.config = config;
            st.bytes_per_frame = wave->block_align;
            st.sample_format = format;
            return st;
        }

        auto stream_event = engine_->create_event();
        if (!stream_event) return std::unexpected(E::backend_specific("failed to create event: " + error_text(stream_event.error())));
        // From here on a failure releases the client before its event.
        auto fail = [&](E e) {
            // Explicit, because stream_event was declared after client and would otherwise be
            // destroyed first, while the client might still hold its handle.
            client.reset();
            return std::unexpected(std::move(e));
        };
        if (ae::Status s = client->set_event_handle(**stream_event); !s.succeeded()) {
            return fail(E::backend_specific("failed to call SetEventHandle: " + error_text(s)));
        }
        std::uint32_t max_frames = 0;
        if (ae::Status s = client->buffer_size(max_frames); !s.succeeded()) {
            return fail(invalidated_or<E>(s, "failed to obtain buffer size: "));
        }
        // Both services are obtained here, not in the render loop, so that a failure surfaces as a
        // build error.
        if (ae::Status s = client->render_service(); !s.succeeded()) {
            return fail(invalidated_or<E>(s, "failed to build render client: "));
        }
        if (ae::Status s = client->clock_service(); !s.succeeded()) {
            return fail(invalidated_or<E>(s, "failed to build audio clock: "));
        }
        StreamState st;
        st.engine = engine_;
        st.client = std::move(client);
        st.stream_event = std::move(*stream_event);
        st.config = config;
        st.max_frames_in_buffer = max_frames;
        st.bytes_per_frame = wave->block_align;
        st.sample_format = format;
        return st;
    }

    std::shared_ptr<ae::AudioEndpoints> engine_;
    std::shared_ptr<ae::Endpoint> endpoint_;
    std::shared_ptr<ClientCache> cache_;
};

class WasapiDevices final : public DeviceIter {
public:
    WasapiDevices(std::shared_ptr<ae::AudioEndpoints> engine, std::vector<std::shared_ptr<ae::Endpoint>> endpoints)
        : engine_(std::move(engine)), endpoints_(std::move(endpoints)) {}

    // Walks the endpoints once, in the order enumerate() gave them, and returns null from then on.
    // Each device starts with an empty client cache of its own.
    std::shared_ptr<AudioDevice> next() override {
        if (next_index_ >= endpoints_.size()) return nullptr;
        return std::make_shared<WasapiDevice>(engine_, endpoints_[next_index_++]);
    }

private:
    std::shared_ptr<ae::AudioEndpoints> engine_;
    std::vector<std::shared_ptr<ae::Endpoint>> endpoints_;
    std::size_t next_index_ = 0;
};

class WasapiHost final : public AudioHost {
public:
    explicit WasapiHost(std::shared_ptr<ae::AudioEndpoints> engine) : engine_(std::move(engine)) {}

    AudioHostKind kind() const noexcept override { return AudioHostKind::Wasapi; }

    std::expected<std::unique_ptr<DeviceIter>, HostQueryError> devices() override {
        auto endpoints = engine_->enumerate();
        if (!endpoints) {
            const ae::Status s = endpoints.error();
            // The code is shown as a signed number, so 0x80070005 reads as -2147024891.
            return std::unexpected(HostQueryError::backend_specific(
                fmt::format("{} (os error {})", ae::status_message(s), static_cast<std::int32_t>(s.code))));
        }
        return std::make_unique<WasapiDevices>(engine_, std::move(*endpoints));
    }

    std::shared_ptr<AudioDevice> default_output_device() override {
        auto endpoint = engine_->default_render_endpoint();
        // No default endpoint is reported as null, not as an error.
        if (!endpoint) return nullptr;
        return std::make_shared<WasapiDevice>(engine_, std::move(endpoint));
    }

private:
    std::shared_ptr<ae::AudioEndpoints> engine_;
};

class EmptyDevices final : public DeviceIter {
public:
    std::shared_ptr<AudioDevice> next() override { return nullptr; }
};

// A host that has no devices: the driver host without a driver kit,
// and the shared-mode host without an engine.
class EmptyHost final : public AudioHost {
public:
    // Listing its devices succeeds and yields an iterator that ends at once, so callers need no
    // special case for a missing backend.
    explicit EmptyHost(AudioHostKind kind) : kind_(kind) {}
    AudioHostKind kind() const noexcept override { return kind_; }
    std::expected<std::unique_ptr<DeviceIter>, HostQueryError> devices() override {
        return std::make_unique<EmptyDevices>();
    }

private:
    AudioHostKind kind_;
};

}  // namespace

// Expects a non-null engine, which the host's methods use unchecked; host_open tests for null
// before calling it.
std::shared_ptr<AudioHost> make_wasapi_host(std::shared_ptr<ae::AudioEndpoints> endpoints) {
    return std::make_shared<WasapiHost>(std::move(endpoints));
}

std::shared_ptr<AudioHost> make_unavailable_asio_host() { return std::make_shared<EmptyHost>(AudioHostKind::Asio); }

// A kind whose backend is null still opens, as a host without devices. HostUnavailable is left for
// a kind value that matches neither case.
std::expected<std::shared_ptr<AudioHost>, HostUnavailable> host_open(AudioHostKind kind, const HostBackends& backends) {
    switch (kind) {
    case AudioHostKind::Asio:
        if (!backends.drivers) return make_unavailable_asio_host();
        return make_asio_host(backends.drivers);
    case AudioHostKind::Wasapi:
        if (!backends.endpoints) return std::make_shared<EmptyHost>(AudioHostKind::Wasapi);
        return make_wasapi_host(backends.endpoints);
    }
    return std::unexpected(HostUnavailable{});
}

}  // namespace vask
