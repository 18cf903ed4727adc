// One contract, both backends: the PulseAudio backend against a private
// server with a null sink and a null source, and the memory engine set up
// the same way. A difference between them is a bug in one of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/audio_endpoints/audio_endpoints.hpp"
#include "platform/audio_endpoints/memory_endpoints.hpp"
#include "platform/audio_endpoints/testing/pulse_server.hpp"

namespace qv::audio_endpoints {
namespace {

// Both rigs publish these as friendly names, and find() looks endpoints up by them, so the tests
// need not know the ids, which differ between backends.
constexpr const char* kOut = "Contract Out";
constexpr const char* kIn = "Contract In";

// One backend with one 2-channel 48 kHz render endpoint (the default) and
// one capture endpoint.
class Rig {
public:
    virtual ~Rig() = default;
    virtual AudioEndpoints& engine() = 0;
    // The render endpoint goes away.
    virtual void unplug() = 0;
    // Keeps the engine consuming while a test renders on its own thread.
    virtual void start_consuming() {}
    virtual void stop_consuming() {}
};

class PulseRig final : public Rig {
public:
    explicit PulseRig(std::unique_ptr<testing::PulseServer> server)
        : server_(std::move(server)), engine_(make_pulse_endpoints({.server = server_->address()})) {}
    AudioEndpoints& engine() override { return *engine_; }
    // The name must match the sink that SetUp() loads. ASSERT_TRUE returns from unplug() alone: a
    // failed unload marks the test as failed, but its body runs on.
    void unplug() override { ASSERT_TRUE(server_->unload_sink("contract_out")); }

private:
    // The order of these two matters: engine_ is built from server_->address(), and on destruction
    // the engine goes first, while its server still runs.
    std::unique_ptr<testing::PulseServer> server_;
    std::unique_ptr<AudioEndpoints> engine_;
};

class MemoryRig final : public Rig {
public:
    MemoryRig() {
        // The limits are in units of 100 ns, so they span 3 ms to 2 s, and the 20 ms (200'000)
        // that the render test asks for lies between them.
        engine_->add_endpoint({.id = "out", .name = kOut,
                               .buffer_limits_hns = std::pair<std::int64_t, std::int64_t>{30'000, 20'000'000}});
        engine_->add_endpoint({.id = "in", .name = kIn, .flow = DataFlow::Capture});
    }
    // A failed ASSERT leaves a test before its own stop_consuming(). Without this call the
    // consumer would still be joinable when destroyed, and std::thread then ends the process.
    ~MemoryRig() override { stop_consuming(); }
    AudioEndpoints& engine() override { return *engine_; }
    void unplug() override { engine_->invalidate("out"); }
    // Clears stop_ first, so consuming can start again after a stop. The thread then pulls 480
    // frames at a time, 10 ms at 48 kHz, and looks at stop_ between pulls.
    void start_consuming() override {
        stop_ = false;
        consumer_ = std::thread([this] {
            while (!stop_) engine_->pull_period("out", 480, std::chrono::milliseconds(50));
        });
    }
    // The flag has to be set before the join, or the loop would not end. May be called twice or
    // without a start, since a thread that is not joinable is left alone.
    void stop_consuming() override {
        stop_ = true;
        if (consumer_.joinable()) consumer_.join();
    }

private:
    std::shared_ptr<MemoryEndpoints> engine_ = std::make_shared<MemoryEndpoints>();
    std::atomic<bool> stop_{false};
    std::thread consumer_;
};

// The parameter is the backend's name. GoogleTest builds a new fixture for each test, so a test
// may unplug its endpoint without disturbing the next one.
class EndpointContract : public ::testing::TestWithParam<std::string> {
protected:
    // A skip or a failed ASSERT in here keeps GoogleTest from running the test body, so the tests
    // can use rig_ without checking it.
    void SetUp() override {
        if (GetParam() == "memory") {
            rig_ = std::make_unique<MemoryRig>();
            return;
        }
        std::string why;
        auto server = testing::PulseServer::start({{.name = "contract_out", .description = kOut, .channels = 2}},
                                                  kIn, why);
        if (!server && !testing::PulseServer::installed()) GTEST_SKIP() << why;
        ASSERT_TRUE(server) << why;
        rig_ = std::make_unique<PulseRig>(std::move(server));
    }

    // Returns the first endpoint of that name. A failed listing gives nullptr just like a name
    // that is not listed.
    std::shared_ptr<Endpoint> find(const std::string& name) {
        auto all = rig_->engine().enumerate();
        if (!all) return nullptr;
        for (auto& e : *all) {
            if (e->friendly_name() == name) return e;
        }
        return nullptr;
    }

    // Waits for one of the events; a watchdog sets `first` after a while so
    // that a missing event fails the test instead of hanging it.
    WaitResult wait(AudioEvent& first, AudioEvent& second) {
        std::atomic<bool> done{false};
        std::thread watchdog([&] {
            // 500 sleeps of 10 ms make about five seconds. Looking at `done` between them lets the
            // thread end within about 10 ms of a normal wake-up.
            for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!done) first.set();
        });
        Status s;
        const WaitResult r = rig_->engine().wait_for_events(first, second, s);
        // Must come before the join, which would otherwise last until the watchdog runs out and
        // sets `first`, leaving a stray event for the next wait.
        done = true;
        watchdog.join();
        return r;
    }

    // The client's own thread renders straight into the engine's buffer
    // from play on, with timestamps that say how far ahead it writes, until
    // the endpoint goes; then the target hears it once, and nothing more.
    void render_on_the_engines_thread(AudioClient& client, const std::shared_ptr<Endpoint>& endpoint) {
        // The callbacks only count and record, and the test checks the results on its own thread.
        // It polls frames and failures during playback, so those are atomic; the plain fields are
        // read only after stop_rendering().
        struct Target final : RenderTarget {
            void render(std::byte* data, std::uint32_t n, std::uint64_t now, std::uint64_t delay) noexcept override {
                // Eight bytes a frame: two channels of 32-bit float.
                std::fill(data, data + std::size_t(n) * 8, std::byte{0});
                // A default-constructed id stands for no thread, so the first call records its
                // thread and later calls are compared with it.
                if (thread == std::thread::id{}) thread = std::this_thread::get_id();
                if (thread != std::this_thread::get_id()) ++other_threads;
                if (now < last_now) ++clock_went_back;
                last_now = now;
                max_delay = std::max(max_delay, delay);
                frames += n;
            }
            void failed(Status s) noexcept override {
                // Stored before failures goes up: the test waits for that atomic count, so it
                // finds the status already written.
                status = s;
                ++failures;
            }
            std::thread::id thread;
            std::uint64_t last_now = 0;
            std::uint64_t max_delay = 0;
            int other_threads = 0;
            int clock_went_back = 0;
            std::atomic<std::uint64_t> frames{0};
            std::atomic<int> failures{0};
            Status status;
        } target;
        std::uint32_t size = 0;
        ASSERT_EQ(client.buffer_size(size), Status::ok());
        // 20 ms at 48 kHz are 960 frames; the engine may give more but not less.
        EXPECT_GE(size, 960u);
        EXPECT_EQ(target.frames.load(), 0u) << "nothing is rendered before play";
        ASSERT_EQ(client.start_rendering(target), Status::ok());
        // Both loops below share this one deadline, so playing and noticing the loss together get
        // ten seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Six buffers cannot come from a single fill, so the engine has to keep calling. With a
        // size of 960 that is 5760 frames, or 120 ms of sound.
        while (target.frames.load() < 6ULL * size && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GE(target.frames.load(), 6ULL * size);
        rig_->unplug();
        while (target.failures.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Rendering ends before the plain fields of `target` are read and before `target`, a
        // local, goes out of scope.
        client.stop_rendering();
        EXPECT_EQ(target.failures.load(), 1);
        EXPECT_EQ(target.status, Status::device_invalidated());
        EXPECT_NE(target.thread, std::this_thread::get_id());
        EXPECT_EQ(target.other_threads, 0);
        EXPECT_EQ(target.clock_went_back, 0);
        EXPECT_GT(target.max_delay, 0u);
        EXPECT_LE(target.max_delay, 10'000'000u) << "at most a second ahead";
        EXPECT_EQ(client.start_rendering(target), Status::device_invalidated());
        EXPECT_EQ(endpoint->activate().error(), Status::device_invalidated());
        EXPECT_FALSE(find(kOut));
    }

    std::unique_ptr<Rig> rig_;
};

TEST_P(EndpointContract, ListsBothFlowsAndTheDefaultRenderEndpoint) {
    auto out = find(kOut);
    auto in = find(kIn);
    ASSERT_TRUE(out);
    ASSERT_TRUE(in);
    EXPECT_EQ(out->data_flow(), DataFlow::Render);
    EXPECT_EQ(in->data_flow(), DataFlow::Capture);
    EXPECT_NE(out->id(), in->id());
    auto def = rig_->engine().default_render_endpoint();
    ASSERT_TRUE(def);
    EXPECT_EQ(def->id(), out->id());
    EXPECT_EQ(def->friendly_name(), kOut);
}

TEST_P(EndpointContract, MixFormatAndExactSupport) {
    auto client = find(kOut)->activate();
    ASSERT_TRUE(client);
    WaveFormat mix;
    ASSERT_EQ((*client)->mix_format(mix), Status::ok());
    EXPECT_EQ(mix.format_tag, kFormatTagExtensible);
    // The mix is 32-bit float in two channels, hence a block_align of 2 * 4 = 8 bytes.
    EXPECT_EQ(mix.sub_format, kSubtypeIeeeFloat);
    EXPECT_EQ(mix.channels, 2);
    EXPECT_EQ(mix.samples_per_sec, 48000u);
    EXPECT_EQ(mix.bits_per_sample, 32);
    EXPECT_EQ(mix.block_align, 8);
    EXPECT_EQ((*client)->is_format_supported(mix), Status::ok());

    // Plain 16-bit PCM at the same rate and channel count: 2 * 2 = 4 bytes a frame, 192000 bytes a
    // second, and a cb_size of 0 because this tag carries no extension.
    WaveFormat i16 = mix;
    i16.format_tag = kFormatTagPcm;
    i16.bits_per_sample = i16.valid_bits_per_sample = 16;
    i16.block_align = 4;
    i16.avg_bytes_per_sec = 48000 * 4;
    i16.cb_size = 0;
    EXPECT_EQ((*client)->is_format_supported(i16), Status::ok());

    // The next three depart from the mix in rate, channel count or sample type, and both backends
    // must answer s_false. block_align follows the change: 1 * 4 = 4 for mono, 2 * 8 = 16 for
    // 64-bit samples.
    WaveFormat other_rate = mix;
    other_rate.samples_per_sec = 44100;
    EXPECT_EQ((*client)->is_format_supported(other_rate), Status::s_false());
    WaveFormat mono = mix;
    mono.channels = 1;
    mono.block_align = 4;
    EXPECT_EQ((*client)->is_format_supported(mono), Status::s_false());
    WaveFormat i64 = mix;
    i64.sub_format = kSubtypePcm;
    i64.bits_per_sample = 64;
    i64.block_align = 16;
    EXPECT_EQ((*client)->is_format_supported(i64), Status::s_false());

    std::int64_t min = 0, max = 0;
    // The answer has two layers: the result must hold a value, and the status inside it must be
    // ok.
    auto limits = (*client)->buffer_size_limits(mix, min, max);
    ASSERT_TRUE(limits);
    EXPECT_EQ(*limits, Status::ok());
    EXPECT_GT(min, 0);
    EXPECT_LE(min, max);
}

TEST_P(EndpointContract, EventsWakeTheWaitFirstOneFirst) {
    auto a = rig_->engine().create_event();
    auto b = rig_->engine().create_event();
    ASSERT_TRUE(a && b);
    // The second event is set first, so the order of the results shows that position counts, not
    // time. The second wait shows that the first one used up only the event it reported.
    ASSERT_EQ((*b)->set(), Status::ok());
    ASSERT_EQ((*a)->set(), Status::ok());
    EXPECT_EQ(wait(**a, **b), WaitResult::First);
    EXPECT_EQ(wait(**a, **b), WaitResult::Second);
}

TEST_P(EndpointContract, RendersPeriodsThenReportsTheLostDevice) {
    auto endpoint = find(kOut);
    auto activated = endpoint->activate();
    ASSERT_TRUE(activated);
    AudioClient& client = **activated;
    WaveFormat mix;
    ASSERT_EQ(client.mix_format(mix), Status::ok());
    ASSERT_EQ(client.initialize(mix, 200'000), Status::ok());  // 20 ms
    EXPECT_EQ(client.initialize(mix, 200'000), Status::already_initialized());
    // A client that drives rendering calls a RenderTarget from its own thread; with any other, the
    // test fills the buffer itself at each event.
    if (client.drives_rendering()) {
        render_on_the_engines_thread(client, endpoint);
        return;
    }
    // Nothing but the watchdog in wait() sets this event, so a result of First means that the
    // stream event did not come in time.
    auto command = rig_->engine().create_event();
    auto stream = rig_->engine().create_event();
    ASSERT_EQ(client.set_event_handle(**stream), Status::ok());
    std::uint32_t size = 0;
    ASSERT_EQ(client.buffer_size(size), Status::ok());
    EXPECT_GE(size, 960u);
    ASSERT_EQ(client.render_service(), Status::ok());
    ASSERT_EQ(client.clock_service(), Status::ok());
    ASSERT_EQ(client.start(), Status::ok());
    rig_->start_consuming();

    // Fill whatever is free at each event until three buffers went through.
    std::uint64_t written = 0;
    std::uint64_t last_clock = 0;
    // With a size of 960 the loop ends once 2880 frames are written. A padding of 480 would leave
    // 960 - 480 = 480 frames to fill in that round.
    while (written < 3ULL * size) {
        ASSERT_EQ(wait(**command, **stream), WaitResult::Second) << "no event after " << written << " frames";
        std::uint32_t padding = 0;
        ASSERT_EQ(client.current_padding(padding), Status::ok());
        ASSERT_LE(padding, size);
        const std::uint32_t frames = size - padding;
        // An event may come while the buffer is still full; then there is nothing to write and the
        // loop waits for the next one.
        if (frames == 0) continue;
        std::byte* data = nullptr;
        // Asking for one frame too many must fail without claiming the buffer, since the correct
        // request right after it has to succeed.
        EXPECT_EQ(client.get_buffer(frames + 1, data), Status::buffer_too_large());
        ASSERT_EQ(client.get_buffer(frames, data), Status::ok());
        std::fill(data, data + std::size_t(frames) * mix.block_align, std::byte{0});
        std::uint64_t clock = 0;
        ASSERT_EQ(client.clock_position(clock), Status::ok());
        // The clock may stand still between two events but must not go back.
        EXPECT_GE(clock, last_clock);
        last_clock = clock;
        ASSERT_EQ(client.release_buffer(frames), Status::ok());
        written += frames;
    }
    rig_->stop_consuming();

    rig_->unplug();
    // The lost device wakes the render side (after any wake-up for data
    // that was already on its way), and every later call knows.
    std::uint32_t padding = 0;
    Status status = Status::ok();
    // Wake-ups that still report ok use up a round; after 50 of them the loop gives up and the
    // check below fails.
    for (int i = 0; i < 50 && status != Status::device_invalidated(); ++i) {
        ASSERT_EQ(wait(**command, **stream), WaitResult::Second);
        status = client.current_padding(padding);
    }
    EXPECT_EQ(status, Status::device_invalidated());
    std::byte* data = nullptr;
    EXPECT_EQ(client.get_buffer(1, data), Status::device_invalidated());
    EXPECT_EQ(client.release_buffer(0), Status::device_invalidated());
    EXPECT_EQ(endpoint->activate().error(), Status::device_invalidated());
    EXPECT_FALSE(find(kOut));
}

// Each TEST_P runs once per name, and the name becomes the test's suffix. SetUp() compares only
// with "memory", so any other value added here would run against PulseAudio.
INSTANTIATE_TEST_SUITE_P(Backends, EndpointContract, ::testing::Values("pulse", "memory"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qv::audio_endpoints
