/*
 * Simulates an audio engine in memory, with playback time that moves only in pull_period().
 * Endpoints, clients and events share one State, guarded by one mutex and signalled through one
 * condition variable. get_buffer() lends scratch space, release_buffer() copies it into the
 * client's ring, and pull_period() moves frames from the ring to the endpoint's captured bytes and
 * sets the stream's event. A count of busy render threads, kept by set_event_handle(),
 * wait_for_events() and the destructors, tells settle() when they have finished reacting. A stream
 * needs initialize() before frames can pass and start() before they are played.
 */
#include "platform/audio_endpoints/memory_endpoints.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace qv::audio_endpoints {

namespace {

// Offset added to clock positions, so a stream that has played nothing reports this value and not
// zero.
constexpr std::uint64_t kClockBaseHns = 36'000'000'000ULL;  // one hour
// Records reserved by initialize(), so that the noexcept render calls can log without allocating.
constexpr std::size_t kCallLogCapacity = 1 << 16;
constexpr Status kNotStopped{0x88890003u};

enum class CallKind : std::uint8_t { Start, Padding, GetBuffer, Release, Position };

// `frames` is the caller's count for GetBuffer and Release, the fill level for Padding, and 0 for
// Start and Position. calls() prints it for GetBuffer and Release alone.
struct CallRecord {
    CallKind kind;
    std::uint32_t frames;
};

class MemoryEvent;
class MemoryClient;

}  // namespace

struct MemoryEndpoints::State {
    // Entries are never removed from `eps`: unplugging only sets flags, so captured bytes,
    // counters and the call log stay readable afterwards.
    struct Ep {
        MemoryEndpointConfig config;
        bool listed = true;
        bool invalid = false;
        std::map<MemoryOp, Status> injected;
        std::vector<std::byte> captured;
        int activations = 0;
        int live = 0;
        // Falls back to null when that client dies, not to an older client that is still alive.
        MemoryClient* newest = nullptr;  // the newest initialised client, while alive
        // Not owning: the client's constructor adds itself and its destructor removes itself.
        std::vector<MemoryClient*> clients;
        std::vector<CallRecord> calls;  // of the newest initialised client
        std::optional<WaveFormat> init_format;
        std::optional<std::int64_t> init_hns;
    };
    // Lives on the stack of a thread blocked in wait_for_events(); settle() reads it to see
    // whether that thread is about to wake.
    struct Waiter {
        MemoryEvent* first;
        MemoryEvent* second;
    };

    std::mutex mutex;  // guards everything below and every event's flag
    std::condition_variable cv;
    std::vector<std::shared_ptr<Ep>> eps;
    std::optional<std::string> default_id;
    bool default_chosen = false;
    Status enumerate_status = Status::ok();
    Status wait_status = Status::ok();
    bool held = false;
    // Raised by set_event_handle() and on each return from a wait; lowered on entry to a wait, by
    // a client destroyed on the busy thread, or by an event destroyed before its first wait.
    int busy = 0;  // render threads that run (not waiting, not ended)
    std::vector<Waiter*> waiters;

    // Caller holds the lock. The first match wins and unplugged endpoints still match, so ids have
    // to be unique over the engine's whole life.
    std::shared_ptr<Ep> find(const std::string& id) {
        for (auto& e : eps) {
            if (e->config.id == id) return e;
        }
        return nullptr;
    }
    // Caller holds the lock.
    Status check(const Ep& ep, MemoryOp op) const {
        // Device loss outranks an injected status, so an injection cannot hide an unplugged
        // endpoint.
        if (ep.invalid) return Status::device_invalidated();
        auto it = ep.injected.find(op);
        if (it != ep.injected.end()) return it->second;
        return Status::ok();
    }
};

namespace {

using State = MemoryEndpoints::State;

// Which State the calling render thread counts as busy in.
thread_local State* tl_busy_state = nullptr;

// A flag and not a counter: two set() calls before the wait give one wake-up. wait_for_events()
// clears it.
class MemoryEvent final : public AudioEvent {
public:
    explicit MemoryEvent(std::shared_ptr<State> s) : state_(std::move(s)) {}
    ~MemoryEvent() override;
    Status set() override {
        std::lock_guard lock(state_->mutex);
        signalled = true;
        state_->cv.notify_all();
        return Status::ok();
    }
    bool signalled = false;  // guarded by state_->mutex
    // A stream's event whose render thread has not waited yet: that thread
    // counts as busy until its first wait. Guarded by state_->mutex.
    bool starting = false;
    // Lets set_event_handle() refuse an event made by another engine, whose flag a different mutex
    // guards.
    State* owner() const { return state_.get(); }

private:
    std::shared_ptr<State> state_;
};

// Two channels at 48000 Hz give a block_align of 8 and 384000 bytes per second.
WaveFormat float_mix_format(std::uint16_t channels, std::uint32_t rate) {
    WaveFormat f;
    f.format_tag = kFormatTagExtensible;
    f.channels = channels;
    f.samples_per_sec = rate;
    f.bits_per_sample = 32;
    f.block_align = static_cast<std::uint16_t>(channels * 4);
    f.avg_bytes_per_sec = rate * f.block_align;
    f.cb_size = 22;
    f.valid_bits_per_sample = 32;
    f.sub_format = kSubtypeIeeeFloat;
    return f;
}

// 8 and 16 bits must be PCM, under either tag. 32-bit integers pass only in the extensible form,
// 32-bit float in both. Other widths, 24 bits among them, are refused.
bool plain_sample_format(const WaveFormat& f) {
    const bool pcm_tag = f.format_tag == kFormatTagPcm;
    const bool ext = f.format_tag == kFormatTagExtensible;
    const bool ext_pcm = ext && f.sub_format == kSubtypePcm;
    const bool ext_float = ext && f.sub_format == kSubtypeIeeeFloat;
    switch (f.bits_per_sample) {
    case 8:
    case 16: return pcm_tag || ext_pcm;
    case 32: return ext_pcm || ext_float || f.format_tag == kFormatTagIeeeFloat;
    default: return false;
    }
}

// Compares with the config's channels and rates and does not look at config.mix_format, so a
// 24-bit mix format is reported by mix_format() yet answered with s_false here.
Status default_support(const MemoryEndpointConfig& config, const WaveFormat& f) {
    if (f.channels != config.channels) return Status::s_false();
    const auto& rates = config.exact_rates;
    // A non-empty list replaces sample_rate, so the mix rate has to be in the list to be accepted.
    const bool rate_ok = rates.empty() ? f.samples_per_sec == config.sample_rate
                                       : std::find(rates.begin(), rates.end(), f.samples_per_sec) != rates.end();
    if (!rate_ok || !plain_sample_format(f)) return Status::s_false();
    // The division is exact because only 8, 16 and 32 bits get this far. Stereo I16 must have a
    // block_align of 2 * 2 = 4.
    if (f.block_align != f.channels * (f.bits_per_sample / 8)) return Status::s_false();
    return Status::ok();
}

// Runs with the state lock held, so a config.support callback must not call back into the engine:
// the mutex is not recursive.
Status support_of(const MemoryEndpointConfig& config, const WaveFormat& f) {
    return config.support ? config.support(f) : default_support(config, f);
}

// The stream's queue is a ring of frames: `head_` is the oldest one, and `fill_` frames from there
// wait to be played. release_buffer() appends at the end and play() takes from the front.
class MemoryClient final : public AudioClient {
public:
    // Takes no lock because activate() already holds it; locking here would deadlock.
    MemoryClient(std::shared_ptr<State> s, std::shared_ptr<State::Ep> ep) : state_(std::move(s)), ep_(std::move(ep)) {
        ++ep_->activations;
        ++ep_->live;
        ep_->clients.push_back(this);
    }

    ~MemoryClient() override {
        std::lock_guard lock(state_->mutex);
        --ep_->live;
        std::erase(ep_->clients, this);
        if (ep_->newest == this) ep_->newest = nullptr;
        // A thread that has returned from a wait counts as busy until it waits again or destroys a
        // client here. A render thread must therefore destroy its client itself before it ends, or
        // settle() runs into its timeout.
        if (tl_busy_state == state_.get()) {
            --state_->busy;
            tl_busy_state = nullptr;
        }
        state_->cv.notify_all();
    }

    Status mix_format(WaveFormat& out) override {
        std::lock_guard lock(state_->mutex);
        if (Status s = state_->check(*ep_, MemoryOp::MixFormat); !s.is_ok()) return s;
        out = ep_->config.mix_format ? *ep_->config.mix_format
                                   : float_mix_format(ep_->config.channels, ep_->config.sample_rate);
        return Status::ok();
    }

    Status is_format_supported(const WaveFormat& format) override {
        std::lock_guard lock(state_->mutex);
        if (Status s = state_->check(*ep_, MemoryOp::IsFormatSupported); !s.is_ok()) return s;
        return support_of(ep_->config, format);
    }

    // nullopt leaves both outputs untouched. An injected status or a lost device is answered
    // first, even when no limits are configured.
    std::optional<Status> buffer_size_limits(const WaveFormat&, std::int64_t& min_hns,
                                             std::int64_t& max_hns) override {
        std::lock_guard lock(state_->mutex);
        if (Status s = state_->check(*ep_, MemoryOp::BufferSizeLimits); !s.is_ok()) return s;
        if (!ep_->config.buffer_limits_hns) return std::nullopt;
        min_hns = ep_->config.buffer_limits_hns->first;
        max_hns = ep_->config.buffer_limits_hns->second;
        return Status::ok();
    }

    // The checks come before any change, so a refused call leaves the client uninitialised and it
    // can be tried again.
    Status initialize(const WaveFormat& format, std::int64_t buffer_hns) override {
        std::lock_guard lock(state_->mutex);
        if (Status s = state_->check(*ep_, MemoryOp::Initialize); !s.is_ok()) return s;
        if (initialized_) return Status::already_initialized();
        // Compared with ok itself, so s_false from the support check is a refusal too.
        if (support_of(ep_->config, format) != Status::ok()) return Status::unsupported_format();
        // A support callback may accept such a format, but clock_position() divides by the rate
        // and the ring needs frames of non-zero size.
        if (format.block_align == 0 || format.samples_per_sec == 0) return Status::invalid_arg();
        format_ = format;
        const auto rate = static_cast<std::int64_t>(format.samples_per_sec);
        // Rounds up, so the buffer is not shorter than asked: 30'000 units at 44100 Hz are 132.3
        // frames and become 133.
        capacity_ = buffer_hns <= 0 ? ep_->config.default_buffer_frames
                                    : static_cast<std::uint32_t>((buffer_hns * rate + 9'999'999) / 10'000'000);
        // A configured default of 0 frames ends up here; the ring arithmetic takes remainders by
        // capacity_.
        if (capacity_ == 0) capacity_ = 1;
        ring_.assign(static_cast<std::size_t>(capacity_) * format.block_align, std::byte{0});
        scratch_.assign(ring_.size(), std::byte{0});
        initialized_ = true;
        // Initialising, not activating, makes a client the one that pull_period() plays and the
        // log follows. The log starts afresh, while bytes captured from earlier streams are kept.
        ep_->newest = this;
        ep_->calls.clear();
        ep_->calls.reserve(kCallLogCapacity);
        ep_->init_format = format;
        ep_->init_hns = buffer_hns;
        return Status::ok();
    }

    Status set_event_handle(AudioEvent& event) override {
        std::lock_guard lock(state_->mutex);
        if (Status s = state_->check(*ep_, MemoryOp::SetEventHandle); !s.is_ok()) return s;
        auto* e = dynamic_cast<MemoryEvent*>(&event);
        if (e == nullptr || e->owner() != state_.get()) return Status::invalid_arg();
        event_ = e;
        // Counts the render thread as busy before it has run at all; otherwise a settle() right
        // after this call could succeed before the thread's first wait. The flag keeps a repeated
        // call from counting it twice.
        if (!e->starting) {
            e->starting = true;
            ++state_->busy;
        }
        return Status::ok();
    }

    Status buffer_size(std::uint32_t& frames) override {
        std::lock_guard lock(state_->mutex);
        if (Status s = state_->check(*ep_, MemoryOp::BufferSize); !s.is_ok()) return s;
        if (!initialized_) return Status::not_initialized();
        frames = capacity_;
        return Status::ok();
    }

    Status render_service() override { return initialized_check(MemoryOp::RenderService); }
    Status clock_service() override { return initialized_check(MemoryOp::ClockService); }

    Status start() noexcept override {
        std::lock_guard lock(state_->mutex);
        // Logged before the checks, here and in the other render calls, so failed calls appear in
        // calls() too.
        record(CallKind::Start, 0);
        if (Status s = state_->check(*ep_, MemoryOp::Start); !s.is_ok()) return s;
        if (!initialized_) return Status::not_initialized();
        // Nothing sets started_ back to false, so a second start() on the same client gets this
        // status.
        if (started_) return kNotStopped;
        started_ = true;
        return Status::ok();
    }

    Status current_padding(std::uint32_t& frames) noexcept override {
        std::lock_guard lock(state_->mutex);
        record(CallKind::Padding, fill_);
        if (Status s = state_->check(*ep_, MemoryOp::Padding); !s.is_ok()) return s;
        frames = fill_;
        return Status::ok();
    }

    Status get_buffer(std::uint32_t frames, std::byte*& data) noexcept override {
        std::lock_guard lock(state_->mutex);
        record(CallKind::GetBuffer, frames);
        if (Status s = state_->check(*ep_, MemoryOp::GetBuffer); !s.is_ok()) return s;
        if (!initialized_) return Status::not_initialized();
        // Cannot wrap below zero, since fill_ never exceeds capacity_. With a capacity of 480 and
        // 100 frames queued, 380 are granted and 381 refused.
        if (frames > capacity_ - fill_) return Status::buffer_too_large();
        pending_ = frames;
        // The same memory each time and not cleared: frames the caller leaves unwritten keep the
        // bytes of an earlier write.
        data = scratch_.data();
        return Status::ok();
    }

    Status release_buffer(std::uint32_t frames) noexcept override {
        std::lock_guard lock(state_->mutex);
        record(CallKind::Release, frames);
        if (Status s = state_->check(*ep_, MemoryOp::ReleaseBuffer); !s.is_ok()) return s;
        // Before initialize() pending_ is 0, so a non-zero count stops here and the remainder by
        // capacity_ below is never taken with zero.
        if (frames > pending_) return Status::invalid_arg();
        const std::size_t ba = format_.block_align;
        for (std::uint32_t i = 0; i < frames; ++i) {
            // Wraps at the end of the ring: with capacity 480, head 400 and fill 60, frame 0 goes
            // to slot 460 and frame 20 to slot 0.
            const std::size_t slot = (head_ + fill_ + i) % capacity_;
            std::memcpy(ring_.data() + slot * ba, scratch_.data() + std::size_t(i) * ba, ba);
        }
        fill_ += frames;
        // Ends the grant even when fewer frames were released than asked for; the rest is dropped
        // and needs a new get_buffer().
        pending_ = 0;
        return Status::ok();
    }

    Status clock_position(std::uint64_t& hns) noexcept override {
        std::lock_guard lock(state_->mutex);
        record(CallKind::Position, 0);
        if (Status s = state_->check(*ep_, MemoryOp::ClockPosition); !s.is_ok()) return s;
        // Computed from the total frame count, so rounding does not add up. After 480 frames at
        // 48000 Hz the position is the base plus 100'000.
        hns = kClockBaseHns + clock_frames_ * 10'000'000ULL / format_.samples_per_sec;
        return Status::ok();
    }

    // --- engine side; caller holds the lock
    bool started() const { return started_; }
    // Needs an initialised client, as the ring arithmetic divides by capacity_. A short queue is
    // not padded with silence: with 300 frames queued, a pull of 480 captures 300, yet the clock
    // moves by 480.
    void play(std::uint32_t frames, std::vector<std::byte>& out) {
        const std::uint32_t n = std::min(frames, fill_);
        const std::size_t ba = format_.block_align;
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::byte* p = ring_.data() + ((head_ + i) % capacity_) * ba;
            out.insert(out.end(), p, p + ba);
        }
        head_ = (head_ + n) % capacity_;
        fill_ -= n;
        clock_frames_ += frames;
    }
    // Only sets the flag; the caller must notify `cv` afterwards. Does nothing for a client
    // without an event.
    void wake() {
        if (event_ != nullptr) event_->signalled = true;
    }
    void forget_event(const MemoryEvent* e) {
        if (event_ == e) event_ = nullptr;
    }
    bool initialized() const { return initialized_; }

private:
    // Takes the lock itself, so it must not be called with the lock held.
    Status initialized_check(MemoryOp op) {
        std::lock_guard lock(state_->mutex);
        if (Status s = state_->check(*ep_, op); !s.is_ok()) return s;
        return initialized_ ? Status::ok() : Status::not_initialized();
    }
    // Caller holds the lock. Never reallocates: the log stops when full.
    void record(CallKind kind, std::uint32_t frames) noexcept {
        // Calls of an older client, or made before initialize(), are not logged. Staying below the
        // capacity means push_back cannot allocate and throw inside a noexcept call.
        if (ep_->newest == this && ep_->calls.size() < ep_->calls.capacity()) ep_->calls.push_back({kind, frames});
    }

    std::shared_ptr<State> state_;
    std::shared_ptr<State::Ep> ep_;
    bool initialized_ = false;
    bool started_ = false;
    WaveFormat format_;
    std::uint32_t capacity_ = 0;
    std::uint32_t head_ = 0;
    std::uint32_t fill_ = 0;
    // Frames granted by the last get_buffer() and not yet released; the upper bound for
    // release_buffer().
    std::uint32_t pending_ = 0;
    std::uint64_t clock_frames_ = 0;
    std::vector<std::byte> ring_;
    std::vector<std::byte> scratch_;
    // Not owning; the event's destructor clears it through forget_event().
    MemoryEvent* event_ = nullptr;
};

// Defined after MemoryClient because it calls into it. It gives back the busy count of a thread
// that never reached its first wait, and clears the pointers that clients hold to this event.
MemoryEvent::~MemoryEvent() {
    std::lock_guard lock(state_->mutex);
    if (starting) --state_->busy;
    for (auto& ep : state_->eps) {
        for (MemoryClient* c : ep->clients) c->forget_event(this);
    }
    state_->cv.notify_all();
}

// A light handle made anew by each lookup, so two handles for the same endpoint are different
// objects; compare them by id().
class MemoryEndpoint final : public Endpoint {
public:
    MemoryEndpoint(std::shared_ptr<State> s, std::shared_ptr<State::Ep> ep) : state_(std::move(s)), ep_(std::move(ep)) {}

    const std::string& id() const override { return ep_->config.id; }
    // Does not go through check(), so the name can still be read after the endpoint was unplugged.
    std::expected<std::string, Status> friendly_name() const override {
        std::lock_guard lock(state_->mutex);
        if (ep_->config.name_error) return std::unexpected(*ep_->config.name_error);
        return ep_->config.name;
    }
    DataFlow data_flow() const override { return ep_->config.flow; }
    std::expected<std::unique_ptr<AudioClient>, Status> activate() override {
        std::lock_guard lock(state_->mutex);
        if (Status s = state_->check(*ep_, MemoryOp::Activate); !s.is_ok()) return std::unexpected(s);
        return std::make_unique<MemoryClient>(state_, ep_);
    }

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<State::Ep> ep_;
};

}  // namespace

// Endpoints, clients and events hold their own references to the state, so they may outlive this
// object.
MemoryEndpoints::MemoryEndpoints() : state_(std::make_shared<State>()) {}
MemoryEndpoints::~MemoryEndpoints() = default;

std::expected<std::vector<std::shared_ptr<Endpoint>>, Status> MemoryEndpoints::enumerate() {
    std::lock_guard lock(state_->mutex);
    if (!state_->enumerate_status.is_ok()) return std::unexpected(state_->enumerate_status);
    std::vector<std::shared_ptr<Endpoint>> out;
    for (auto& ep : state_->eps) {
        if (ep->listed) out.push_back(std::make_shared<MemoryEndpoint>(state_, ep));
    }
    return out;
}

// The id is looked up on each call, so set_default() may name an endpoint that is added later;
// until then the answer is null.
std::shared_ptr<Endpoint> MemoryEndpoints::default_render_endpoint() {
    std::lock_guard lock(state_->mutex);
    if (!state_->default_id) return nullptr;
    auto ep = state_->find(*state_->default_id);
    if (!ep || !ep->listed) return nullptr;
    return std::make_shared<MemoryEndpoint>(state_, ep);
}

std::expected<std::unique_ptr<AudioEvent>, Status> MemoryEndpoints::create_event() {
    return std::make_unique<MemoryEvent>(state_);
}

// Both events must be MemoryEvents of this engine: the casts are unchecked and only this state's
// mutex is taken.
WaitResult MemoryEndpoints::wait_for_events(AudioEvent& first, AudioEvent& second, Status& status) noexcept {
    auto* a = static_cast<MemoryEvent*>(&first);
    auto* b = static_cast<MemoryEvent*>(&second);
    std::unique_lock lock(state_->mutex);
    // Only the second event is examined, so a stream's own event has to be passed second for its
    // starting count to be given back here.
    if (b->starting) {
        b->starting = false;
        --state_->busy;
    } else if (tl_busy_state == state_.get()) {
        --state_->busy;
    }
    tl_busy_state = nullptr;
    // Runs with the lock still held, so settle() never sees this thread as neither waiting nor
    // busy.
    auto running = [&] {
        ++state_->busy;
        tl_busy_state = state_.get();
        state_->cv.notify_all();
    };
    // Tested on entry only: a thread already blocked below notices fail_waits() at its next wait.
    if (!state_->wait_status.is_ok()) {
        status = state_->wait_status;
        running();
        return WaitResult::Failed;
    }
    State::Waiter me{a, b};
    state_->waiters.push_back(&me);
    // The busy count has dropped and a waiter was added, so settle() has to look again.
    state_->cv.notify_all();
    state_->cv.wait(lock, [&] { return !state_->held && (a->signalled || b->signalled); });
    std::erase(state_->waiters, &me);
    running();
    // The first event wins when both are set; the second stays set and ends the next wait at once.
    if (a->signalled) {
        a->signalled = false;
        return WaitResult::First;
    }
    b->signalled = false;
    return WaitResult::Second;
}

Status MemoryEndpoints::raise_thread_priority() noexcept { return Status::ok(); }

void MemoryEndpoints::add_endpoint(MemoryEndpointConfig config) {
    std::lock_guard lock(state_->mutex);
    // Read before the config is moved from.
    const bool render = config.flow == DataFlow::Render;
    auto ep = std::make_shared<State::Ep>();
    ep->config = std::move(config);
    // After the default was unplugged, the next render endpoint added takes its place, unless
    // set_default() was ever called. Endpoints already present are not promoted.
    if (render && !state_->default_chosen && !state_->default_id) state_->default_id = ep->config.id;
    state_->eps.push_back(std::move(ep));
}

void MemoryEndpoints::set_default(std::optional<std::string> id) {
    std::lock_guard lock(state_->mutex);
    // Set for nullopt too, so a deliberate lack of a default survives later add_endpoint() calls.
    state_->default_chosen = true;
    state_->default_id = std::move(id);
}

void MemoryEndpoints::invalidate(const std::string& id) {
    std::lock_guard lock(state_->mutex);
    auto ep = state_->find(id);
    if (!ep) return;
    ep->invalid = true;
    ep->listed = false;
    if (state_->default_id == id) state_->default_id.reset();
    // Wakes the streams of all the endpoint's clients, not just the newest; while waits are held
    // they stay blocked with their flags set.
    for (MemoryClient* c : ep->clients) c->wake();
    state_->cv.notify_all();
}

void MemoryEndpoints::inject(const std::string& id, MemoryOp op, Status status) {
    std::lock_guard lock(state_->mutex);
    auto ep = state_->find(id);
    if (!ep) return;
    if (status.is_ok()) {
        ep->injected.erase(op);
    } else {
        ep->injected[op] = status;
    }
}

void MemoryEndpoints::fail_enumerate(Status status) {
    std::lock_guard lock(state_->mutex);
    state_->enumerate_status = status;
}

void MemoryEndpoints::fail_waits(Status status) {
    std::lock_guard lock(state_->mutex);
    state_->wait_status = status;
}

void MemoryEndpoints::hold_waits(bool held) {
    std::lock_guard lock(state_->mutex);
    state_->held = held;
    state_->cv.notify_all();
}

// The inner block releases the lock before settle() takes it again.
bool MemoryEndpoints::pull_period(const std::string& id, std::uint32_t frames, std::chrono::milliseconds timeout) {
    {
        std::lock_guard lock(state_->mutex);
        auto ep = state_->find(id);
        if (!ep || ep->newest == nullptr) return false;
        // A stream that is not started plays nothing and its clock stands still, but its event is
        // set all the same.
        if (ep->newest->started()) ep->newest->play(frames, ep->captured);
        ep->newest->wake();
        state_->cv.notify_all();
    }
    return settle(timeout);
}

// Succeeds at once when there are no render threads. While waits are held, a waiter whose event is
// set counts as settled, since it cannot run.
bool MemoryEndpoints::settle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, [&] {
        if (state_->busy > 0) return false;
        if (state_->held) return true;
        for (const State::Waiter* w : state_->waiters) {
            // Such a thread is due to wake but not yet counted as busy. Without this test
            // pull_period() could return before the refill.
            if (w->first->signalled || w->second->signalled) return false;
        }
        return true;
    });
}

std::vector<std::byte> MemoryEndpoints::captured(const std::string& id) const {
    std::lock_guard lock(state_->mutex);
    auto ep = state_->find(id);
    return ep ? ep->captured : std::vector<std::byte>{};
}

// Reinterprets the bytes without checking the stream's format, and drops a trailing partial
// sample. 3840 bytes of stereo F32 give 960 values, or 480 frames.
std::vector<float> MemoryEndpoints::captured_f32(const std::string& id) const {
    const auto bytes = captured(id);
    std::vector<float> out(bytes.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

std::vector<std::int16_t> MemoryEndpoints::captured_i16(const std::string& id) const {
    const auto bytes = captured(id);
    std::vector<std::int16_t> out(bytes.size() / sizeof(std::int16_t));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(std::int16_t));
    return out;
}

// Leaves the clock, the queued frames and the call log as they are.
void MemoryEndpoints::clear_captured(const std::string& id) {
    std::lock_guard lock(state_->mutex);
    if (auto ep = state_->find(id)) ep->captured.clear();
}

std::vector<std::string> MemoryEndpoints::calls(const std::string& id) const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    auto ep = state_->find(id);
    if (!ep) return out;
    for (const CallRecord& c : ep->calls) {
        switch (c.kind) {
        case CallKind::Start: out.emplace_back("start"); break;
        case CallKind::Padding: out.emplace_back("padding"); break;
        case CallKind::GetBuffer: out.push_back(fmt::format("get_buffer {}", c.frames)); break;
        case CallKind::Release: out.push_back(fmt::format("release {}", c.frames)); break;
        case CallKind::Position: out.emplace_back("position"); break;
        }
    }
    return out;
}

// Set by the last successful initialize() and kept after that client is gone.
std::optional<WaveFormat> MemoryEndpoints::initialized_format(const std::string& id) const {
    std::lock_guard lock(state_->mutex);
    auto ep = state_->find(id);
    return ep ? ep->init_format : std::nullopt;
}

// The duration as requested, before rounding or the default: a request of 0 reads back as 0.
std::optional<std::int64_t> MemoryEndpoints::initialized_buffer_hns(const std::string& id) const {
    std::lock_guard lock(state_->mutex);
    auto ep = state_->find(id);
    return ep ? ep->init_hns : std::nullopt;
}

// Never goes down. An unknown id gives 0, the same as an endpoint not yet activated.
int MemoryEndpoints::activations(const std::string& id) const {
    std::lock_guard lock(state_->mutex);
    auto ep = state_->find(id);
    return ep ? ep->activations : 0;
}

int MemoryEndpoints::live_clients(const std::string& id) const {
    std::lock_guard lock(state_->mutex);
    auto ep = state_->find(id);
    return ep ? ep->live : 0;
}

}  // namespace qv::audio_endpoints
