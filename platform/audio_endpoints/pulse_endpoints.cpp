// The PulseAudio backend of the audio endpoints (PipeWire serves the same
// client API).
//
// One connection (a threaded main loop and a context) serves the control
// calls; it is made on first use and made anew when the server went away.
// Each playing stream has a connection of its own, whose main loop thread is
// the stream's render thread: PulseAudio's write callback renders straight
// into the server's buffer. A failed stream (sink removed, server gone)
// tells its render target once and makes every later call answer
// device_invalidated.
//
// libpulse gives a server up to half a minute to answer. So that a stopped
// or wedged server cannot hold up the endpoint list that long, connecting
// and every control request wait at most PulseOptions::timeout_ms; a request
// that ran out of time leaves the connection to be made anew.
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <utility>

#include "platform/audio_endpoints/audio_endpoints.hpp"

namespace qv::audio_endpoints {

namespace {

constexpr std::int64_t kMinBufferHns = 30'000;       // 3 ms
constexpr std::int64_t kMaxBufferHns = 20'000'000;   // 2 s
constexpr std::uint32_t kDefaultBufferMs = 50;

// --- events

class PulseEvent final : public AudioEvent {
public:
    PulseEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~PulseEvent() override {
        if (fd_ >= 0) close(fd_);
    }
    bool valid() const { return fd_ >= 0; }
    Status set() override {
        const std::uint64_t one = 1;
        if (write(fd_, &one, sizeof one) != sizeof one && errno != EAGAIN) return Status::fail();
        return Status::ok();
    }
    // Resets the event.
    void reset() noexcept {
        std::uint64_t value;
        [[maybe_unused]] auto n = read(fd_, &value, sizeof value);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// --- the connection

class PulseClient;

struct SinkFormat {
    pa_sample_spec sample{};
    pa_channel_map map{};
    std::string description;
};

class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ~Connection() {
        if (mainloop_ != nullptr) pa_threaded_mainloop_stop(mainloop_);
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (mainloop_ != nullptr) pa_threaded_mainloop_free(mainloop_);
    }

    // Wakes the threads waiting on the main loop once `timeout` has passed.
    // Made and destroyed with the main loop locked.
    class Alarm {
    public:
        Alarm(Connection& c, std::chrono::milliseconds timeout) : c_(c) {
            const auto usec = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
            event_ = pa_context_rttime_new(c_.context_, pa_rtclock_now() + usec, &Alarm::on_time, this);
        }
        ~Alarm() {
            if (event_ != nullptr) pa_threaded_mainloop_get_api(c_.mainloop_)->time_free(event_);
        }
        Alarm(const Alarm&) = delete;
        Alarm& operator=(const Alarm&) = delete;
        // Main loop locked. Without a timer (out of memory) nothing expires,
        // and libpulse's own timeout applies.
        bool expired() const { return expired_; }

    private:
        static void on_time(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
            auto* alarm = static_cast<Alarm*>(self);
            alarm->expired_ = true;
            alarm->c_.signal();
        }
        Connection& c_;
        pa_time_event* event_ = nullptr;
        bool expired_ = false;
    };

    // Connects; false when the server cannot be reached or does not answer
    // within the options' timeout.
    bool connect(const PulseOptions& options, const char* thread_name = "pulse_mainloop") {
        timeout_ = std::chrono::milliseconds(options.timeout_ms);
        mainloop_ = pa_threaded_mainloop_new();
        if (mainloop_ == nullptr) return false;
        pa_threaded_mainloop_set_name(mainloop_, thread_name);
        context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), options.application_name.c_str());
        if (context_ == nullptr) return false;
        pa_context_set_state_callback(context_, &Connection::on_context_state, this);
        if (pa_context_connect(context_, options.server.empty() ? nullptr : options.server.c_str(),
                               PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return false;
        }
        if (pa_threaded_mainloop_start(mainloop_) < 0) return false;
        Lock lock(*this);
        Alarm alarm(*this, timeout_);
        for (;;) {
            const pa_context_state_t s = pa_context_get_state(context_);
            if (s == PA_CONTEXT_READY) return true;
            if (!PA_CONTEXT_IS_GOOD(s)) return false;
            if (alarm.expired()) return false;
            pa_threaded_mainloop_wait(mainloop_);
        }
    }

    // Ready, and no request has run out of time.
    bool good() {
        Lock lock(*this);
        return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY && !stalled_;
    }

    // How long one request may take.
    std::chrono::milliseconds timeout() const { return timeout_; }
    // Main loop locked: the server did not answer in time.
    void mark_stalled() { stalled_ = true; }

    struct Lock {
        explicit Lock(Connection& c) : c_(c) { pa_threaded_mainloop_lock(c_.mainloop_); }
        ~Lock() { pa_threaded_mainloop_unlock(c_.mainloop_); }
        Connection& c_;
    };

    // Waits for `op` with the main loop locked; false when it did not finish
    // (among others when the server did not answer in time).
    bool wait(pa_operation* op) {
        if (op == nullptr) return false;
        Alarm alarm(*this, timeout_);
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
                pa_operation_cancel(op);
                break;
            }
            if (alarm.expired()) {
                pa_operation_cancel(op);
                stalled_ = true;
                break;
            }
            pa_threaded_mainloop_wait(mainloop_);
        }
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        return done;
    }

    void signal() { pa_threaded_mainloop_signal(mainloop_, 0); }

    // The live sink or source `name`; nullopt when it is gone or the server
    // cannot be asked. Main loop locked.
    std::optional<SinkFormat> query(DataFlow flow, const std::string& name) {
        struct Result {
            Connection* self;
            std::optional<SinkFormat> format;
        } result{this, std::nullopt};
        pa_operation* op;
        if (flow == DataFlow::Render) {
            op = pa_context_get_sink_info_by_name(
                context_, name.c_str(),
                [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
                    auto* r = static_cast<Result*>(ud);
                    if (eol == 0 && i != nullptr) r->format = SinkFormat{i->sample_spec, i->channel_map, i->description ? i->description : ""};
                    if (eol != 0) r->self->signal();
                },
                &result);
        } else {
            op = pa_context_get_source_info_by_name(
                context_, name.c_str(),
                [](pa_context*, const pa_source_info* i, int eol, void* ud) {
                    auto* r = static_cast<Result*>(ud);
                    if (eol == 0 && i != nullptr) r->format = SinkFormat{i->sample_spec, i->channel_map, i->description ? i->description : ""};
                    if (eol != 0) r->self->signal();
                },
                &result);
        }
        if (!wait(op)) return std::nullopt;
        return result.format;
    }

    pa_context* context() const { return context_; }
    pa_threaded_mainloop* mainloop() const { return mainloop_; }

    // Main loop locked.
    void add_client(PulseClient* c) { clients_.insert(c); }
    void remove_client(PulseClient* c) { clients_.erase(c); }

private:
    static void on_context_state(pa_context* c, void* ud);

    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    std::chrono::milliseconds timeout_{0};
    bool stalled_ = false;            // guarded by the main loop's lock
    std::set<PulseClient*> clients_;  // guarded by the main loop's lock
};

// --- formats

std::optional<pa_sample_format_t> pulse_format(const WaveFormat& f) {
    const bool pcm = f.format_tag == kFormatTagPcm || (f.format_tag == kFormatTagExtensible && f.sub_format == kSubtypePcm);
    const bool flt = f.format_tag == kFormatTagIeeeFloat ||
                     (f.format_tag == kFormatTagExtensible && f.sub_format == kSubtypeIeeeFloat);
    if (pcm && f.bits_per_sample == 8) return PA_SAMPLE_U8;
    if (pcm && f.bits_per_sample == 16) return PA_SAMPLE_S16LE;
    if (pcm && f.bits_per_sample == 32 && f.format_tag == kFormatTagExtensible) return PA_SAMPLE_S32LE;
    if (flt && f.bits_per_sample == 32) return PA_SAMPLE_FLOAT32LE;
    return std::nullopt;
}

std::uint32_t speaker_mask(const pa_channel_map& map) {
    std::uint32_t mask = 0;
    for (unsigned i = 0; i < map.channels; ++i) {
        switch (map.map[i]) {
        case PA_CHANNEL_POSITION_FRONT_LEFT: mask |= 0x1; break;
        case PA_CHANNEL_POSITION_FRONT_RIGHT: mask |= 0x2; break;
        case PA_CHANNEL_POSITION_FRONT_CENTER:
        case PA_CHANNEL_POSITION_MONO: mask |= 0x4; break;
        case PA_CHANNEL_POSITION_LFE: mask |= 0x8; break;
        case PA_CHANNEL_POSITION_REAR_LEFT: mask |= 0x10; break;
        case PA_CHANNEL_POSITION_REAR_RIGHT: mask |= 0x20; break;
        case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER: mask |= 0x40; break;
        case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER: mask |= 0x80; break;
        case PA_CHANNEL_POSITION_REAR_CENTER: mask |= 0x100; break;
        case PA_CHANNEL_POSITION_SIDE_LEFT: mask |= 0x200; break;
        case PA_CHANNEL_POSITION_SIDE_RIGHT: mask |= 0x400; break;
        default: break;
        }
    }
    return mask;
}

Status exact_support(const SinkFormat& sink, const WaveFormat& f) {
    if (f.channels != sink.sample.channels || f.samples_per_sec != sink.sample.rate) return Status::s_false();
    if (!pulse_format(f)) return Status::s_false();
    if (f.block_align != f.channels * (f.bits_per_sample / 8)) return Status::s_false();
    return Status::ok();
}

// --- the audio client

std::uint64_t monotonic_hns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 10'000'000ULL + std::uint64_t(ts.tv_nsec) / 100ULL;
}

// A render client drives rendering itself: its stream has a connection of
// its own, and that connection's main loop thread (libpulse's) is the
// stream's render thread. PulseAudio's write callback hands the target
// PulseAudio's own buffer (pa_stream_begin_write), so the samples are
// written once, straight where the server reads them; nothing is buffered
// in front of the server, whose buffer is asked to hold the requested
// duration in all (its device's latency included).
class PulseClient final : public AudioClient {
public:
    PulseClient(std::shared_ptr<Connection> conn, PulseOptions options, DataFlow flow, std::string name)
        : conn_(std::move(conn)), options_(std::move(options)), flow_(flow), name_(std::move(name)) {}

    ~PulseClient() override {
        if (own_ == nullptr) return;
        {
            Connection::Lock lock(*own_);
            target_ = nullptr;
            own_->remove_client(this);
            if (defer_ != nullptr) pa_threaded_mainloop_get_api(own_->mainloop())->defer_free(defer_);
            if (stream_ != nullptr) {
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                pa_stream_set_write_callback(stream_, nullptr, nullptr);
                pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
            }
        }
        own_.reset();  // stops and joins the stream's main loop thread
    }

    Status mix_format(WaveFormat& out) override {
        auto sink = query();
        if (!sink) return Status::device_invalidated();
        WaveFormat f;
        f.format_tag = kFormatTagExtensible;
        f.channels = sink->sample.channels;
        f.samples_per_sec = sink->sample.rate;
        f.bits_per_sample = 32;
        f.block_align = static_cast<std::uint16_t>(f.channels * 4);
        f.avg_bytes_per_sec = f.samples_per_sec * f.block_align;
        f.cb_size = 22;
        f.valid_bits_per_sample = 32;
        f.channel_mask = speaker_mask(sink->map);
        f.sub_format = kSubtypeIeeeFloat;
        out = f;
        return Status::ok();
    }

    Status is_format_supported(const WaveFormat& format) override {
        auto sink = query();
        if (!sink) return Status::device_invalidated();
        return exact_support(*sink, format);
    }

    std::optional<Status> buffer_size_limits(const WaveFormat&, std::int64_t& min_hns, std::int64_t& max_hns) override {
        if (!query()) return Status::device_invalidated();
        min_hns = kMinBufferHns;
        max_hns = kMaxBufferHns;
        return Status::ok();
    }

    Status initialize(const WaveFormat& format, std::int64_t buffer_hns) override {
        if (initialized_ || own_ != nullptr) return Status::already_initialized();
        if (flow_ != DataFlow::Render) return Status::unsupported_format();
        std::optional<SinkFormat> sink;
        {
            Connection::Lock lock(*conn_);
            if (pa_context_get_state(conn_->context()) != PA_CONTEXT_READY) return Status::device_invalidated();
            sink = conn_->query(flow_, name_);
        }
        if (!sink) return Status::device_invalidated();
        if (exact_support(*sink, format) != Status::ok()) return Status::unsupported_format();

        own_ = std::make_shared<Connection>();
        if (!own_->connect(options_, "pulse_render")) {
            own_.reset();
            return Status::device_invalidated();
        }
        Connection::Lock lock(*own_);
        const std::uint32_t rate = format.samples_per_sec;
        std::int64_t hns = buffer_hns <= 0 ? std::int64_t(kDefaultBufferMs) * 10'000 : buffer_hns;
        hns = std::clamp(hns, kMinBufferHns, kMaxBufferHns);
        capacity_ = static_cast<std::uint32_t>((hns * rate + 9'999'999) / 10'000'000);
        block_align_ = format.block_align;

        pa_sample_spec ss{*pulse_format(format), rate, static_cast<std::uint8_t>(format.channels)};
        stream_ = pa_stream_new(own_->context(), "Quorvalune", &ss, &sink->map);
        if (stream_ == nullptr) return Status::fail();
        pa_stream_set_state_callback(stream_, &PulseClient::on_stream_state, this);
        pa_stream_set_write_callback(stream_, &PulseClient::on_write, this);
        own_->add_client(this);

        // The whole latency, the server's share included, is the requested
        // duration: a pause (silence written from then on) is heard after it.
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = capacity_ * block_align_;
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY | PA_STREAM_NO_REMAP_CHANNELS |
            PA_STREAM_NO_REMIX_CHANNELS | PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING);
        if (pa_stream_connect_playback(stream_, name_.c_str(), &attr, flags, nullptr, nullptr) < 0) {
            return Status::fail();
        }
        Connection::Alarm alarm(*own_, own_->timeout());
        for (;;) {
            const pa_stream_state_t s = pa_stream_get_state(stream_);
            if (s == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(s)) {
                return own_->query(flow_, name_) ? Status::fail() : Status::device_invalidated();
            }
            if (alarm.expired()) return Status::device_invalidated();
            pa_threaded_mainloop_wait(own_->mainloop());
        }
        initialized_ = true;
        return Status::ok();
    }

    Status set_event_handle(AudioEvent&) override { return Status::no_interface(); }

    Status buffer_size(std::uint32_t& frames) override {
        if (!initialized_) return Status::not_initialized();
        if (failed_.load()) return Status::device_invalidated();
        frames = capacity_;
        return Status::ok();
    }
    Status render_service() override { return initialized_ ? Status::ok() : Status::not_initialized(); }
    Status clock_service() override { return initialized_ ? Status::ok() : Status::not_initialized(); }

    bool drives_rendering() const noexcept override { return true; }

    Status start_rendering(RenderTarget& target) override {
        if (!initialized_) return Status::not_initialized();
        Connection::Lock lock(*own_);
        if (failed_.load()) return Status::device_invalidated();
        if (target_ != nullptr) return Status::ok();
        target_ = &target;
        // What the server asked for before now is rendered at once, on the
        // stream's own thread; its later requests come as write callbacks.
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(own_->mainloop());
        defer_ = api->defer_new(api, &PulseClient::on_first_render, this);
        if (defer_ == nullptr) {
            target_ = nullptr;
            return Status::out_of_memory();
        }
        if (pa_operation* op = pa_stream_cork(stream_, 0, nullptr, nullptr)) pa_operation_unref(op);
        return Status::ok();
    }

    void stop_rendering() noexcept override {
        if (own_ == nullptr) return;
        Connection::Lock lock(*own_);  // no render runs while it is held
        target_ = nullptr;
    }

    // The event-driven calls: this client is fed by its own write callback.
    Status start() noexcept override { return Status::no_interface(); }
    Status current_padding(std::uint32_t&) noexcept override { return Status::no_interface(); }
    Status get_buffer(std::uint32_t, std::byte*&) noexcept override { return Status::no_interface(); }
    Status release_buffer(std::uint32_t) noexcept override { return Status::no_interface(); }
    Status clock_position(std::uint64_t& hns) noexcept override {
        hns = monotonic_hns();
        return Status::ok();
    }

    // Main loop locked: the stream or its connection has failed.
    void mark_failed() noexcept {
        if (failed_.exchange(true)) return;
        if (RenderTarget* t = std::exchange(target_, nullptr)) t->failed(Status::device_invalidated());
    }

private:
    std::optional<SinkFormat> query() {
        Connection::Lock lock(*conn_);
        if (failed_.load()) return std::nullopt;
        if (pa_context_get_state(conn_->context()) != PA_CONTEXT_READY) return std::nullopt;
        return conn_->query(flow_, name_);
    }

    // The stream's thread, main loop locked: fills all the server wants,
    // straight into its buffer.
    void render() noexcept {
        if (target_ == nullptr || stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
        if (!promoted_) {
            promoted_ = true;
            raise_render_priority();
        }
        for (;;) {
            const std::size_t writable = pa_stream_writable_size(stream_);
            if (writable == static_cast<std::size_t>(-1) || writable < block_align_) return;
            void* data = nullptr;
            std::size_t len = writable;
            if (pa_stream_begin_write(stream_, &data, &len) < 0 || data == nullptr) return;
            len -= len % block_align_;
            if (len == 0) {
                pa_stream_cancel_write(stream_);
                return;
            }
            // How long until what is written now is heard: what the server
            // holds and its sink's latency.
            pa_usec_t latency = 0;
            int negative = 0;
            if (pa_stream_get_latency(stream_, &latency, &negative) < 0 || negative != 0) latency = 0;
            // The latency is interpolated between timing updates, asked for
            // about once a second (libpulse's automatic ones come ten
            // times as often and cost an idle stream more than its render).
            const std::uint64_t now = monotonic_hns();
            if (now - last_timing_hns_ >= 10'000'000ULL) {
                last_timing_hns_ = now;
                if (pa_operation* op = pa_stream_update_timing_info(stream_, nullptr, nullptr)) pa_operation_unref(op);
            }
            target_->render(static_cast<std::byte*>(data), static_cast<std::uint32_t>(len / block_align_), now,
                            std::uint64_t(latency) * 10ULL);
            if (pa_stream_write(stream_, data, len, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
        }
    }

    // Real-time scheduling for the stream's thread, when the process may.
    static void raise_render_priority() noexcept {
        sched_param param{};
        param.sched_priority = std::max(1, sched_get_priority_min(SCHED_FIFO) + 9);
        (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    }

    static void on_stream_state(pa_stream* s, void* ud) {
        auto* self = static_cast<PulseClient*>(ud);
        const pa_stream_state_t state = pa_stream_get_state(s);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) self->mark_failed();
        self->own_->signal();
    }
    static void on_write(pa_stream*, std::size_t, void* ud) { static_cast<PulseClient*>(ud)->render(); }
    static void on_first_render(pa_mainloop_api* api, pa_defer_event* e, void* ud) {
        api->defer_enable(e, 0);
        static_cast<PulseClient*>(ud)->render();
    }

    std::shared_ptr<Connection> conn_;  // the endpoints' connection: queries only
    PulseOptions options_;
    DataFlow flow_;
    std::string name_;
    std::shared_ptr<Connection> own_;  // the stream's connection and thread
    pa_stream* stream_ = nullptr;
    pa_defer_event* defer_ = nullptr;
    RenderTarget* target_ = nullptr;  // guarded by own_'s main loop lock
    bool initialized_ = false;
    bool promoted_ = false;  // the stream's thread
    std::uint64_t last_timing_hns_ = 0;  // the stream's thread
    std::atomic<bool> failed_{false};
    std::uint32_t capacity_ = 0;  // the requested latency in frames, the server's share included
    std::uint16_t block_align_ = 0;
};

void Connection::on_context_state(pa_context* c, void* ud) {
    auto* self = static_cast<Connection*>(ud);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
        for (PulseClient* client : self->clients_) client->mark_failed();
    }
    self->signal();
}

// --- endpoints

class PulseBackend;

class PulseEndpoint final : public Endpoint {
public:
    PulseEndpoint(std::shared_ptr<PulseBackend> backend, DataFlow flow, std::string name, std::string description)
        : backend_(std::move(backend)),
          flow_(flow),
          name_(std::move(name)),
          description_(std::move(description)),
          id_((flow == DataFlow::Render ? "sink:" : "source:") + name_) {}

    const std::string& id() const override { return id_; }
    std::expected<std::string, Status> friendly_name() const override { return description_; }
    DataFlow data_flow() const override { return flow_; }
    std::expected<std::unique_ptr<AudioClient>, Status> activate() override;

private:
    std::shared_ptr<PulseBackend> backend_;
    DataFlow flow_;
    std::string name_;
    std::string description_;
    std::string id_;
};

// The server lists a sink that comes back last, so two sinks of one
// description would swap their places (and the names told apart by their
// place) after a re-plug. Within each group of endpoints of one flow and
// description, the group's places are given to its members in the order of
// their names, which the same hardware keeps; every other endpoint stays
// where the server put it.
template <class Item>
void order_equal_descriptions(std::vector<Item>& items) {
    std::vector<bool> done(items.size(), false);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (done[i]) continue;
        std::vector<std::size_t> places;
        for (std::size_t j = i; j < items.size(); ++j) {
            if (items[j].flow == items[i].flow && items[j].description == items[i].description) {
                places.push_back(j);
                done[j] = true;
            }
        }
        if (places.size() < 2) continue;
        std::vector<Item> group;
        for (std::size_t at : places) group.push_back(std::move(items[at]));
        std::stable_sort(group.begin(), group.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
        for (std::size_t k = 0; k < places.size(); ++k) items[places[k]] = std::move(group[k]);
    }
}

class PulseBackend : public std::enable_shared_from_this<PulseBackend> {
public:
    explicit PulseBackend(PulseOptions options) : options_(std::move(options)) {}

    // The current connection, made (again) when there is none or it failed.
    std::shared_ptr<Connection> connection() {
        std::lock_guard lock(mutex_);
        if (conn_ && conn_->good()) return conn_;
        conn_.reset();
        auto conn = std::make_shared<Connection>();
        if (!conn->connect(options_)) return nullptr;
        conn_ = conn;
        return conn_;
    }

    std::expected<std::vector<std::shared_ptr<Endpoint>>, Status> enumerate() {
        auto conn = connection();
        if (!conn) return std::unexpected(Status::service_not_running());
        struct Item {
            DataFlow flow;
            std::string name;
            std::string description;
        };
        struct Result {
            Connection* conn;
            std::vector<Item> items;
        } result{conn.get(), {}};
        {
            Connection::Lock lock(*conn);
            pa_operation* op = pa_context_get_sink_info_list(
                conn->context(),
                [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
                    auto* r = static_cast<Result*>(ud);
                    if (eol == 0 && i != nullptr) {
                        r->items.push_back({DataFlow::Render, i->name, i->description ? i->description : i->name});
                    }
                    if (eol != 0) r->conn->signal();
                },
                &result);
            if (!conn->wait(op)) return std::unexpected(Status::service_not_running());
            op = pa_context_get_source_info_list(
                conn->context(),
                [](pa_context*, const pa_source_info* i, int eol, void* ud) {
                    auto* r = static_cast<Result*>(ud);
                    if (eol == 0 && i != nullptr && i->monitor_of_sink == PA_INVALID_INDEX) {
                        r->items.push_back({DataFlow::Capture, i->name, i->description ? i->description : i->name});
                    }
                    if (eol != 0) r->conn->signal();
                },
                &result);
            if (!conn->wait(op)) return std::unexpected(Status::service_not_running());
        }
        order_equal_descriptions(result.items);
        std::vector<std::shared_ptr<Endpoint>> out;
        for (auto& item : result.items) {
            out.push_back(std::make_shared<PulseEndpoint>(shared_from_this(), item.flow, std::move(item.name),
                                                          std::move(item.description)));
        }
        return out;
    }

    std::shared_ptr<Endpoint> default_render_endpoint() {
        auto conn = connection();
        if (!conn) return nullptr;
        struct Result {
            Connection* conn;
            std::string name;
        } result{conn.get(), {}};
        std::optional<SinkFormat> sink;
        {
            Connection::Lock lock(*conn);
            pa_operation* op = pa_context_get_server_info(
                conn->context(),
                [](pa_context*, const pa_server_info* i, void* ud) {
                    auto* r = static_cast<Result*>(ud);
                    if (i != nullptr && i->default_sink_name != nullptr) r->name = i->default_sink_name;
                    r->conn->signal();
                },
                &result);
            if (!conn->wait(op) || result.name.empty()) return nullptr;
            sink = conn->query(DataFlow::Render, result.name);
        }
        if (!sink) return nullptr;
        return std::make_shared<PulseEndpoint>(shared_from_this(), DataFlow::Render, result.name, sink->description);
    }

    const PulseOptions& options() const { return options_; }

private:
    PulseOptions options_;
    std::mutex mutex_;  // guards conn_
    std::shared_ptr<Connection> conn_;
};

std::expected<std::unique_ptr<AudioClient>, Status> PulseEndpoint::activate() {
    auto conn = backend_->connection();
    if (!conn) return std::unexpected(Status::device_invalidated());
    {
        Connection::Lock lock(*conn);
        if (!conn->query(flow_, name_)) return std::unexpected(Status::device_invalidated());
    }
    return std::make_unique<PulseClient>(std::move(conn), backend_->options(), flow_, name_);
}

class PulseEndpoints final : public AudioEndpoints {
public:
    explicit PulseEndpoints(PulseOptions options) : backend_(std::make_shared<PulseBackend>(std::move(options))) {}

    std::expected<std::vector<std::shared_ptr<Endpoint>>, Status> enumerate() override { return backend_->enumerate(); }
    std::shared_ptr<Endpoint> default_render_endpoint() override { return backend_->default_render_endpoint(); }

    std::expected<std::unique_ptr<AudioEvent>, Status> create_event() override {
        auto e = std::make_unique<PulseEvent>();
        if (!e->valid()) return std::unexpected(Status::out_of_memory());
        return e;
    }

    WaitResult wait_for_events(AudioEvent& first, AudioEvent& second, Status& status) noexcept override {
        auto* a = static_cast<PulseEvent*>(&first);
        auto* b = static_cast<PulseEvent*>(&second);
        pollfd fds[2] = {{a->fd(), POLLIN, 0}, {b->fd(), POLLIN, 0}};
        for (;;) {
            const int n = poll(fds, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || ((fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL)) != 0) {
                status = Status::wait_failed();
                return WaitResult::Failed;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                a->reset();
                return WaitResult::First;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                b->reset();
                return WaitResult::Second;
            }
        }
    }

    Status raise_thread_priority() noexcept override {
        sched_param param{};
        param.sched_priority = std::max(1, sched_get_priority_min(SCHED_FIFO) + 9);
        const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        if (rc == 0) return Status::ok();
        return Status{0x80070000u | static_cast<std::uint32_t>(rc)};
    }

private:
    std::shared_ptr<PulseBackend> backend_;
};

}  // namespace

std::unique_ptr<AudioEndpoints> make_pulse_endpoints(PulseOptions options) {
    return std::make_unique<PulseEndpoints>(std::move(options));
}

}  // namespace qv::audio_endpoints
