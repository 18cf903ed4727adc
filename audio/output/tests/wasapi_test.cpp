// The shared-mode host over the in-memory engine: formats, configurations,
// stream builds, the render loop's command and event order, runtime errors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/output/hosts.hpp"
#include "audio/output/wasapi.hpp"
#include "platform/audio_endpoints/audio_endpoints.hpp"

namespace vask {
namespace {

namespace ae = qv::audio_endpoints;
using ae::MemoryOp;
using ae::Status;

// --- formats

struct WaveCase {
    SampleFormat format;
    std::uint16_t tag;
    std::uint16_t bits;
    // Size of the extension after the basic header: 22 bytes for the extensible form, 0 for plain
    // PCM.
    std::uint16_t cb_size;
    ae::Guid sub;
};

// Integers of 8 and 16 bits use the plain PCM tag; wider integers and floats need the extensible
// form, where the subtype tells PCM from float. For I16 with 6 channels a frame is 6 * 16 / 8 = 12
// bytes, which gives 529200 bytes per second at 44100.
TEST(WasapiFormat, BuildsTheStreamFormatOfEachSampleFormat) {
    const WaveCase cases[] = {
        {SampleFormat::U8, ae::kFormatTagPcm, 8, 0, ae::kSubtypePcm},
        {SampleFormat::I16, ae::kFormatTagPcm, 16, 0, ae::kSubtypePcm},
        {SampleFormat::I32, ae::kFormatTagExtensible, 32, 22, ae::kSubtypePcm},
        {SampleFormat::I64, ae::kFormatTagExtensible, 64, 22, ae::kSubtypePcm},
        {SampleFormat::F32, ae::kFormatTagExtensible, 32, 22, ae::kSubtypeIeeeFloat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sample_format_name(c.format));
        auto f = wasapi::wave_format(6, 44100, c.format);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->format_tag, c.tag);
        EXPECT_EQ(f->channels, 6);
        EXPECT_EQ(f->samples_per_sec, 44100u);
        EXPECT_EQ(f->block_align, 6 * c.bits / 8);
        EXPECT_EQ(f->avg_bytes_per_sec, 44100u * 6 * c.bits / 8);
        EXPECT_EQ(f->bits_per_sample, c.bits);
        EXPECT_EQ(f->valid_bits_per_sample, c.bits);
        EXPECT_EQ(f->cb_size, c.cb_size);
        EXPECT_EQ(f->channel_mask, 0u);
        EXPECT_EQ(f->sub_format, c.sub);
        // Reading the built format back must give the same sample format, so the two directions
        // have to change together.
        EXPECT_EQ(wasapi::sample_format_of(*f), c.format);
    }
    // These six and the five above make up all sample formats. A format without a wave format
    // gives an empty result, not a nearby substitute.
    for (SampleFormat none : {SampleFormat::I8, SampleFormat::I24, SampleFormat::U16, SampleFormat::U32,
                              SampleFormat::U64, SampleFormat::F64}) {
        EXPECT_FALSE(wasapi::wave_format(2, 48000, none)) << sample_format_name(none);
    }
}

// Reading is stricter than the tag alone suggests: 32-bit PCM is accepted in the extensible form
// but not under the plain tag, and 64-bit extensible data is accepted as PCM but not as float.
// Unknown tags and subtypes give no value.
TEST(WasapiFormat, ReadsOnlyTheFormatsOfTheTable) {
    auto make = [](std::uint16_t tag, std::uint16_t bits, ae::Guid sub) {
        ae::WaveFormat f;
        f.format_tag = tag;
        f.bits_per_sample = bits;
        f.sub_format = sub;
        return f;
    };
    struct Case {
        ae::WaveFormat format;
        std::optional<SampleFormat> expected;
    };
    // The container size decides, not the valid bits: 24 valid bits in a 32-bit container still
    // read as I32.
    ae::WaveFormat ext_pcm32_valid24 = make(ae::kFormatTagExtensible, 32, ae::kSubtypePcm);
    ext_pcm32_valid24.valid_bits_per_sample = 24;
    const Case cases[] = {
        {make(ae::kFormatTagPcm, 8, {}), SampleFormat::U8},
        {make(ae::kFormatTagPcm, 16, {}), SampleFormat::I16},
        {make(ae::kFormatTagPcm, 24, {}), std::nullopt},
        {make(ae::kFormatTagPcm, 32, {}), std::nullopt},
        {make(ae::kFormatTagIeeeFloat, 32, {}), SampleFormat::F32},
        {make(ae::kFormatTagIeeeFloat, 64, {}), std::nullopt},
        {make(ae::kFormatTagExtensible, 24, ae::kSubtypePcm), std::nullopt},
        {ext_pcm32_valid24, SampleFormat::I32},
        {make(ae::kFormatTagExtensible, 64, ae::kSubtypePcm), SampleFormat::I64},
        {make(ae::kFormatTagExtensible, 32, ae::kSubtypeIeeeFloat), SampleFormat::F32},
        {make(ae::kFormatTagExtensible, 64, ae::kSubtypeIeeeFloat), std::nullopt},
        {make(ae::kFormatTagExtensible, 32, ae::Guid{7}), std::nullopt},
        {make(2, 16, {}), std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(wasapi::sample_format_of(cases[i].format), cases[i].expected) << "case " << i;
    }
}

TEST(WasapiFormat, BufferDurationsAndLimitsInFrames) {
    // A default buffer size becomes 0, which leaves the choice to the engine. A fixed one becomes
    // 100 ns units, rounded down: 8192 frames at 48000 are 1706666.67 units, so 1706666. The way
    // back rounds down as well, so one unit at 44100 is 0 frames.
    EXPECT_EQ(wasapi::buffer_duration_hns(BufferSize{}, 48000), 0);
    EXPECT_EQ(wasapi::buffer_duration_hns(BufferSize{BufferSize::Fixed{8192}}, 48000), 1'706'666);
    EXPECT_EQ(wasapi::buffer_duration_hns(BufferSize{BufferSize::Fixed{8192}}, 44100), 1'857'596);
    EXPECT_EQ(wasapi::hns_to_frames(30'000, 48000), 144u);
    EXPECT_EQ(wasapi::hns_to_frames(20'000'000, 48000), 96000u);
    EXPECT_EQ(wasapi::hns_to_frames(1, 44100), 0u);
}

// --- devices over the memory engine

class WasapiHostTest : public ::testing::Test {
protected:
    void SetUp() override { host_ = make_wasapi_host(engine_); }

    // Lists the devices afresh on each call, so two calls with the same name give two device
    // objects, each with its own cached client. Tests about caching must therefore hold on to one
    // object. An unknown name records a failure and returns null.
    std::shared_ptr<AudioDevice> device(const std::string& name) {
        auto it = host_->devices();
        EXPECT_TRUE(it);
        while (auto d = (*it)->next()) {
            if (d->raw_name() == name) return d;
        }
        ADD_FAILURE() << "no device " << name;
        return nullptr;
    }

    std::shared_ptr<ae::MemoryEndpoints> engine_ = std::make_shared<ae::MemoryEndpoints>();
    std::shared_ptr<AudioHost> host_;
};

// An endpoint without buffer limits reports the full range from 0 to 0xFFFFFFFF frames. Limits are
// converted at the mix rate and rounded down: 30000 units at 44100 are 132.3 frames, so 132, and
// 20000000 units are 2 s, so 88200.
TEST_F(WasapiHostTest, DefaultConfigIsTheMixFormat) {
    engine_->add_endpoint({.id = "a", .name = "Speakers"});
    engine_->add_endpoint({.id = "b", .name = "Limited", .channels = 6, .sample_rate = 44100,
                           .buffer_limits_hns = std::pair<std::int64_t, std::int64_t>{30'000, 20'000'000}});
    auto a = device("Speakers")->default_output_config();
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (SupportedStreamConfig{2, 48000, BufferSizeRange{BufferSizeRange::Range{0, 0xFFFFFFFFu}},
                                         SampleFormat::F32}));
    auto b = device("Limited")->default_output_config();
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, (SupportedStreamConfig{6, 44100, BufferSizeRange{BufferSizeRange::Range{132, 88200}},
                                         SampleFormat::F32}));
    // Both queries of one device object activate one client.
    auto d = device("Speakers");
    // The first query above used another device object on this endpoint, so only the growth of the
    // count says anything about this one.
    const int before = engine_->activations("a");
    ASSERT_TRUE(d->default_output_config());
    ASSERT_TRUE(d->supported_output_configs());
    EXPECT_EQ(engine_->activations("a"), before + 1);
}

// The two queries differ on purpose for a capture endpoint: asking for a default is an error,
// while listing succeeds with nothing in it.
TEST_F(WasapiHostTest, CaptureEndpointHasNoOutputConfigurations) {
    engine_->add_endpoint({.id = "mic", .name = "Microphone", .flow = ae::DataFlow::Capture});
    auto mic = device("Microphone");
    auto def = mic->default_output_config();
    ASSERT_FALSE(def);
    EXPECT_EQ(def.error().kind, DefaultStreamConfigErrorKind::StreamTypeNotSupported);
    EXPECT_EQ(def.error().display(), "The requested stream type is not supported by the device.");
    auto supported = mic->supported_output_configs();
    ASSERT_TRUE(supported);
    EXPECT_TRUE(supported->empty());
}

// Each rate is probed with each format, and only an exact yes adds an entry whose minimum and
// maximum are that same rate. A false-success answer counts as no. The mix rate of the first
// endpoint, 48000, is already among the common rates and is not listed twice.
TEST_F(WasapiHostTest, SupportedListProbesTheCommonRatesThenTheMixRate) {
    engine_->add_endpoint({.id = "a", .name = "Exact", .exact_rates = {44100, 48000}});
    engine_->add_endpoint({.id = "b", .name = "Odd", .sample_rate = 12000,
                           .support = [](const ae::WaveFormat& f) {
                               return wasapi::sample_format_of(f) == SampleFormat::F32 && f.channels == 2
                                          ? Status::ok()
                                          : Status::s_false();
                           }});
    auto a = device("Exact")->supported_output_configs();
    ASSERT_TRUE(a);
    const BufferSizeRange unlimited{BufferSizeRange::Range{0, 0xFFFFFFFFu}};
    std::vector<SupportedConfigRange> expected;
    for (std::uint32_t rate : {44100u, 48000u}) {
        for (SampleFormat f : {SampleFormat::U8, SampleFormat::I16, SampleFormat::I32, SampleFormat::F32}) {
            expected.push_back({2, rate, rate, unlimited, f});
        }
    }
    EXPECT_EQ(*a, expected);

    auto b = device("Odd")->supported_output_configs();
    ASSERT_TRUE(b);
    ASSERT_EQ(b->size(), 15u);  // the 14 common rates, then 12000
    // The list keeps the order of probing, not of rate: 12000 comes last because the mix rate is
    // tried after the common ones.
    EXPECT_EQ(b->front().max_sample_rate, 5512u);
    EXPECT_EQ(b->back().max_sample_rate, 12000u);
}

TEST_F(WasapiHostTest, ConfigurationQueryErrors) {
    // A 24-bit mix format has no matching sample format. The endpoint accepts every format it is
    // asked about, so the errors expected below come from translating the mix format and not from
    // the support check.
    ae::WaveFormat mix24;
    mix24.format_tag = ae::kFormatTagExtensible;
    mix24.channels = 2;
    mix24.samples_per_sec = 48000;
    mix24.bits_per_sample = 24;
    mix24.block_align = 6;
    mix24.sub_format = ae::kSubtypePcm;
    engine_->add_endpoint({.id = "24", .name = "Deep", .mix_format = mix24,
                           .support = [](const ae::WaveFormat&) { return Status::ok(); }});
    // This endpoint refuses even its own mix format, so the listing fails as a whole instead of
    // returning an empty list.
    engine_->add_endpoint({.id = "picky", .name = "Picky",
                           .support = [](const ae::WaveFormat&) { return Status::s_false(); }});
    engine_->add_endpoint({.id = "gone", .name = "Gone"});
    engine_->add_endpoint({.id = "broken", .name = "Broken"});

    auto deep = device("Deep");
    EXPECT_EQ(deep->default_output_config().error().kind, DefaultStreamConfigErrorKind::StreamTypeNotSupported);
    EXPECT_EQ(deep->supported_output_configs().error().display(),
              "A backend-specific error has occurred: could not create a `vask::SupportedStreamConfig` from a "
              "`WAVEFORMATEX`");
    EXPECT_EQ(device("Picky")->supported_output_configs().error().display(),
              "A backend-specific error has occurred: Could not determine support for default `WAVEFORMATEX`");

    // The device object is taken while the endpoint still works, and the loss shows up in the next
    // query. Both queries report it as a kind of its own, so callers need not parse a backend
    // text.
    auto gone = device("Gone");
    engine_->invalidate("gone");
    EXPECT_EQ(gone->default_output_config().error().kind, DefaultStreamConfigErrorKind::DeviceNotAvailable);
    EXPECT_EQ(gone->supported_output_configs().error().kind, SupportedStreamConfigsErrorKind::DeviceNotAvailable);

    auto broken = device("Broken");
    engine_->inject("broken", MemoryOp::MixFormat, Status::fail());
    EXPECT_EQ(broken->default_output_config().error().display(),
              "A backend-specific error has occurred: Unspecified error (0x80004005)");
}

// A device whose name cannot be read is still listed; the error appears when the name is asked
// for. This status has no message text, so only its code is shown.
TEST_F(WasapiHostTest, ListingAndNameErrors) {
    engine_->add_endpoint({.id = "a", .name = "A", .name_error = Status{0x80070490u}});
    auto it = host_->devices();
    ASSERT_TRUE(it);
    auto a = (*it)->next();
    EXPECT_EQ(a->raw_name().error().display(),
              "A backend-specific error has occurred: failed to retrieve name from property store: (0x80070490)");
    EXPECT_EQ((*it)->next(), nullptr);

    engine_->fail_enumerate(Status::service_not_running());
    auto failed = host_->devices();
    ASSERT_FALSE(failed);
    // Listing errors show the status as a signed decimal number: 0x88890010 read as a signed
    // 32-bit value is -2004287472. The stream errors show hexadecimal.
    EXPECT_EQ(failed.error().display(),
              "A backend-specific error has occurred: The audio service is not running. (os error -2004287472)");
    engine_->set_default(std::nullopt);
    EXPECT_EQ(host_->default_output_device(), nullptr);
}

TEST(HostOpen, TheDriverHostWithoutADriverKitListsNothing) {
    // Opening succeeds with no backends at all. The missing driver kit shows only as an empty list
    // and a null default device, so callers must handle both.
    auto asio = host_open(AudioHostKind::Asio, {});
    ASSERT_TRUE(asio);
    EXPECT_EQ((*asio)->kind(), AudioHostKind::Asio);
    EXPECT_EQ((*(*asio)->devices())->next(), nullptr);
    EXPECT_EQ((*asio)->default_output_device(), nullptr);
    HostBackends backends;
    backends.endpoints = std::make_shared<ae::MemoryEndpoints>();
    auto wasapi = host_open(AudioHostKind::Wasapi, backends);
    ASSERT_TRUE(wasapi);
    EXPECT_EQ((*wasapi)->kind(), AudioHostKind::Wasapi);
}

// --- streams

// Records what a stream's callbacks saw. The data callback writes a ramp
// of the pass number so that captured samples show which pass wrote them.
struct StreamProbe {
    std::mutex mutex;
    // Samples per pass, not frames: a stereo pass of 480 frames is stored as 960.
    std::vector<std::size_t> lens;
    std::vector<OutputTimestamp> stamps;
    std::vector<StreamRuntimeError> errors;
    // Goes up when the data callback is made and down when its last copy is destroyed, which may
    // happen on the render thread; hence the atomic.
    std::atomic<int> alive{0};

    DataCallback data() {
        ++alive;
        struct Guard {
            explicit Guard(StreamProbe* probe) : p(probe) {}
            ~Guard() { --p->alive; }
            StreamProbe* p;
        };
        // Copies of the callback share this one guard, so the count drops once, with the last
        // copy. The guard writes to the probe as it dies, so the probe has to outlive each
        // callback it hands out.
        auto guard = std::make_shared<Guard>(this);
        return [this, guard](OutputData& out, const OutputTimestamp& ts) noexcept {
            std::lock_guard lock(mutex);
            lens.push_back(out.len);
            stamps.push_back(ts);
            auto samples = out.as<float>();
            // The pass is recorded before the samples are written, so the first pass fills its
            // buffer with 1.0 and the second with 2.0.
            for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(lens.size());
        };
    }
    // A stream released after its render thread ended is not joined: its
    // thread drops the callbacks on its own time. Waits for that, so that the
    // probe outlives them.
    bool wait_released() const {
        // Gives up after about 5 seconds and returns false, so a thread that never lets go fails
        // the test instead of hanging it.
        for (int i = 0; i < 500 && alive.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return alive.load() == 0;
    }
    // Captures the probe without a guard, so alive follows the data callback alone.
    ErrorCallback error() {
        return [this](const StreamRuntimeError& e) noexcept {
            std::lock_guard lock(mutex);
            errors.push_back(e);
        };
    }
};

class WasapiStreamTest : public WasapiHostTest {
protected:
    void SetUp() override {
        // The base set-up creates the host; without it device() would go through a null pointer.
        WasapiHostTest::SetUp();
        engine_->add_endpoint({.id = "spk", .name = "Speakers"});
    }

    // The default of 480 frames lasts 10 ms at 48000 and is small enough for the tests to fill and
    // drain completely. A failed build records a failure and returns null. The error text is
    // streamed only when the check fails, so error() is not read on a successful result.
    std::unique_ptr<HostStream> build(BufferSize size = BufferSize{BufferSize::Fixed{480}}) {
        auto s = device("Speakers")->build_output_stream({2, 48000, size}, SampleFormat::F32, probe_.data(),
                                                         probe_.error());
        EXPECT_TRUE(s) << s.error().debug();
        return s ? std::move(*s) : nullptr;
    }

    StreamProbe probe_;
};

TEST_F(WasapiStreamTest, RequestsTheBufferDuration) {
    auto fixed = build(BufferSize{BufferSize::Fixed{8192}});
    EXPECT_EQ(engine_->initialized_buffer_hns("spk"), 1'706'666);
    fixed.reset();
    auto def = build(BufferSize{});
    EXPECT_EQ(engine_->initialized_buffer_hns("spk"), 0);
}

// The buffer holds 480 frames. Pulling 0 frames only signals the event, so the first pass finds
// all 480 free; pulling 160 frees just those, and pulling 480 empties the buffer again. The passes
// therefore see 960, 320 and 960 samples.
TEST_F(WasapiStreamTest, EachPassFillsTheFreeFramesWithTimestamps) {
    auto stream = build();
    ASSERT_TRUE(stream->play());
    ASSERT_TRUE(engine_->settle());
    ASSERT_TRUE(engine_->pull_period("spk", 0));  // the first event: the whole buffer is free
    ASSERT_TRUE(engine_->pull_period("spk", 160));
    ASSERT_TRUE(engine_->pull_period("spk", 480));
    {
        std::lock_guard lock(probe_.mutex);
        ASSERT_EQ(probe_.lens, (std::vector<std::size_t>{960, 320, 960}));
        for (std::size_t i = 0; i < probe_.stamps.size(); ++i) {
            const std::uint64_t frames = probe_.lens[i] / 2;
            // Playback lies behind the callback time by the length of this pass: 480 frames give
            // 10 ms, 160 frames give 3333333 ns.
            EXPECT_EQ(instant_add(probe_.stamps[i].callback, duration_of_frames(frames, 48000)),
                      probe_.stamps[i].playback);
        }
        // The clock moved by the 160 frames pulled between the first two passes.
        EXPECT_EQ(probe_.stamps[1].callback.nanos - probe_.stamps[0].callback.nanos, 3'333'300u);
    }
    // What the engine played is exactly what the passes wrote, in order.
    auto played = engine_->captured_f32("spk");
    // Only pulled frames are captured: 0 + 160 + 480 = 640 frames of two samples. What the third
    // pass wrote is still queued and does not appear.
    ASSERT_EQ(played.size(), 2 * (160u + 480u));
    EXPECT_EQ(played[0], 1.0f);
    EXPECT_EQ(played[2 * 160 - 1], 1.0f);
    EXPECT_EQ(played[2 * 160], 1.0f);   // pass 1 wrote 480 frames, 320 of them still queued
    EXPECT_EQ(played[2 * 480], 2.0f);
    // A full buffer gives a pass without a data callback.
    engine_->clear_captured("spk");
    ASSERT_TRUE(engine_->pull_period("spk", 0));
    std::lock_guard lock(probe_.mutex);
    EXPECT_EQ(probe_.lens.size(), 3u);
}

TEST_F(WasapiStreamTest, CommandsGoBeforeAFillAndTwoPlaysStartOnce) {
    auto stream = build();
    // Holding the waits lets both plays and the buffer event pile up before the render thread
    // wakes. Without this, thread timing would decide whether the first play was handled before
    // the second arrived.
    engine_->hold_waits(true);
    ASSERT_TRUE(stream->play());
    ASSERT_TRUE(stream->play());
    ASSERT_TRUE(engine_->pull_period("spk", 0));  // the stream's event is set too
    engine_->hold_waits(false);
    ASSERT_TRUE(engine_->settle());
    // The second play adds no call, and the start comes before the first look at the buffer. The
    // clock is read between getting and releasing the buffer, because the data callback that fills
    // it needs the timestamp.
    EXPECT_EQ(engine_->calls("spk"),
              (std::vector<std::string>{"start", "padding", "get_buffer 480", "position", "release 480"}));
}

TEST_F(WasapiStreamTest, ReleaseJoinsTheRenderThreadAndDropsTheCallbacks) {
    auto stream = build();
    EXPECT_EQ(probe_.alive.load(), 1);
    stream.reset();
    // No waiting is needed here: the render thread of a running stream is joined during the
    // release, so its callbacks are gone when reset() returns. An ordinary release reports no
    // error.
    EXPECT_EQ(probe_.alive.load(), 0);
    EXPECT_EQ(engine_->live_clients("spk"), 0);
    std::lock_guard lock(probe_.mutex);
    EXPECT_TRUE(probe_.errors.empty());
}

TEST_F(WasapiStreamTest, DeviceLossIsReportedOnceAndEndsTheStream) {
    auto stream = build();
    ASSERT_TRUE(stream->play());
    ASSERT_TRUE(engine_->pull_period("spk", 0));
    engine_->invalidate("spk");
    ASSERT_TRUE(engine_->settle());
    {
        std::lock_guard lock(probe_.mutex);
        ASSERT_EQ(probe_.errors.size(), 1u);
        EXPECT_EQ(probe_.errors[0].kind, StreamRuntimeErrorKind::DeviceNotAvailable);
    }
    // The render thread has ended after the loss, so a later play must fail at once instead of
    // queuing a command that nobody would handle.
    auto play = stream->play();
    ASSERT_FALSE(play);
    EXPECT_EQ(play.error().kind, PlayStreamErrorKind::DeviceNotAvailable);
    stream.reset();  // does not wait on the ended thread
    ASSERT_TRUE(probe_.wait_released());
    std::lock_guard lock(probe_.mutex);
    // Checked again after the release, since dropping an ended stream must not report the loss a
    // second time.
    EXPECT_EQ(probe_.errors.size(), 1u);
}

// Each case breaks a different call of the render loop, from start to buffer release. A lost
// device becomes DeviceNotAvailable; another failure becomes a backend error carrying the message
// and the code. Either way the loop stops after its first report.
TEST_F(WasapiStreamTest, RuntimeFailuresEndTheStreamWithOneError) {
    struct Case {
        MemoryOp op;
        Status status;
        std::string expected;
    };
    const Case cases[] = {
        {MemoryOp::Start, Status::fail(), "BackendSpecific { err: BackendSpecificError { description: "
                                          "\"Unspecified error (0x80004005)\" } }"},
        {MemoryOp::Padding, Status::device_invalidated(), "DeviceNotAvailable"},
        {MemoryOp::GetBuffer, Status::out_of_order(), "BackendSpecific { err: BackendSpecificError { description: "
                                                      "\"A buffer request was made out of order. (0x88890007)\" } }"},
        {MemoryOp::ClockPosition, Status::device_invalidated(), "DeviceNotAvailable"},
        {MemoryOp::ReleaseBuffer, Status::device_invalidated(), "DeviceNotAvailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        StreamProbe probe;
        engine_->inject("spk", c.op, c.status);
        auto s = device("Speakers")->build_output_stream({2, 48000, BufferSize{}}, SampleFormat::F32, probe.data(),
                                                         probe.error());
        ASSERT_TRUE(s);
        ASSERT_TRUE((*s)->play());
        // Start fails on the play command, but the other calls are reached only when a buffer
        // event arrives, so each case needs one.
        engine_->pull_period("spk", 0);
        ASSERT_TRUE(engine_->settle());
        // The engine is shared by all cases, so the injected failure is lifted before the next one
        // builds its stream.
        engine_->inject("spk", c.op, Status::ok());
        s->reset();
        // Wait before taking the lock: the render thread may still hold the callbacks, and the
        // probe of this case dies at the end of the loop body.
        ASSERT_TRUE(probe.wait_released());
        std::lock_guard lock(probe.mutex);
        ASSERT_EQ(probe.errors.size(), 1u);
        EXPECT_EQ(probe.errors[0].debug(), c.expected);
    }
}

TEST_F(WasapiStreamTest, AFailedWaitEndsTheStream) {
    // Set before the build, so the render thread can fail on a wait without any play command. The
    // error still reaches the error callback, although the stream never started.
    engine_->fail_waits(Status::wait_failed());
    auto stream = build();
    ASSERT_TRUE(engine_->settle());
    stream.reset();
    ASSERT_TRUE(probe_.wait_released());
    std::lock_guard lock(probe_.mutex);
    ASSERT_EQ(probe_.errors.size(), 1u);
    EXPECT_EQ(probe_.errors[0].display(),
              "A backend-specific error has occurred: `WaitForMultipleObjectsEx failed: WIN32_ERROR(6)");
}

// The cases follow the steps of a build. A lost device gives DeviceNotAvailable at each step tried
// with it except SetEventHandle, which wraps it in a backend text. A format check that fails for
// another reason counts as an unsupported configuration, and the later steps mostly put their own
// words before the message.
TEST_F(WasapiStreamTest, BuildFailures) {
    struct Case {
        MemoryOp op;
        Status status;
        std::string expected;
    };
    const Case cases[] = {
        {MemoryOp::Activate, Status::device_invalidated(), "DeviceNotAvailable"},
        {MemoryOp::Activate, Status::out_of_memory(),
         "BackendSpecific { err: BackendSpecificError { description: \"Not enough memory resources are available "
         "to complete this operation. (0x8007000E)\" } }"},
        {MemoryOp::IsFormatSupported, Status::fail(), "StreamConfigNotSupported"},
        {MemoryOp::IsFormatSupported, Status::device_invalidated(), "DeviceNotAvailable"},
        {MemoryOp::Initialize, Status::device_invalidated(), "DeviceNotAvailable"},
        {MemoryOp::Initialize, Status::fail(),
         "BackendSpecific { err: BackendSpecificError { description: \"Unspecified error (0x80004005)\" } }"},
        {MemoryOp::SetEventHandle, Status::device_invalidated(),
         "BackendSpecific { err: BackendSpecificError { description: \"failed to call SetEventHandle: The audio "
         "endpoint device has been unplugged, or the audio hardware or associated hardware resources have been "
         "reconfigured, disabled, removed, or otherwise made unavailable for use. (0x88890004)\" } }"},
        {MemoryOp::BufferSize, Status::device_invalidated(), "DeviceNotAvailable"},
        {MemoryOp::BufferSize, Status::fail(),
         "BackendSpecific { err: BackendSpecificError { description: \"failed to obtain buffer size: Unspecified "
         "error (0x80004005)\" } }"},
        {MemoryOp::RenderService, Status::no_interface(),
         "BackendSpecific { err: BackendSpecificError { description: \"failed to build render client: No such "
         "interface supported (0x80004002)\" } }"},
        {MemoryOp::ClockService, Status::device_invalidated(), "DeviceNotAvailable"},
        {MemoryOp::ClockService, Status::fail(),
         "BackendSpecific { err: BackendSpecificError { description: \"failed to build audio clock: Unspecified "
         "error (0x80004005)\" } }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        engine_->inject("spk", c.op, c.status);
        StreamProbe probe;
        auto s = device("Speakers")->build_output_stream({2, 48000, BufferSize{}}, SampleFormat::F32, probe.data(),
                                                         probe.error());
        // Lifted right after the build, so the next case meets only its own failure.
        engine_->inject("spk", c.op, Status::ok());
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().debug(), c.expected);
        EXPECT_EQ(probe.alive.load(), 0);  // both callbacks went with the failed build
        // The device object was a temporary and is already gone, so a client still alive here
        // would have been leaked by the failed build.
        EXPECT_EQ(engine_->live_clients("spk"), 0);
    }
}

// The first six formats have no wave format at all. I64 has one, yet the engine does not take it,
// and the caller sees the same error kind for both reasons.
TEST_F(WasapiStreamTest, FormatsWithoutAStreamFormatAreRefusedAndEmptyTheCache) {
    auto d = device("Speakers");
    for (SampleFormat f : {SampleFormat::I8, SampleFormat::I24, SampleFormat::U16, SampleFormat::U32,
                           SampleFormat::U64, SampleFormat::F64, SampleFormat::I64}) {
        SCOPED_TRACE(sample_format_name(f));
        ASSERT_TRUE(d->default_output_config());  // fills the cache
        const int activated = engine_->activations("spk");
        StreamProbe probe;
        // The error callback may be null here because the build fails before a render thread could
        // call it.
        auto s = d->build_output_stream({2, 48000, BufferSize{}}, f, probe.data(), nullptr);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind, BuildStreamErrorKind::StreamConfigNotSupported);
        // A build takes the cached client out of the device instead of activating another, and a
        // failure does not put it back. The next query therefore has to activate one, which raises
        // the count by exactly one and fills the cache for the next format.
        EXPECT_EQ(engine_->activations("spk"), activated);  // the build took the cached client
        ASSERT_TRUE(d->default_output_config());
        EXPECT_EQ(engine_->activations("spk"), activated + 1);  // and it is gone
    }
}

}  // namespace
}  // namespace vask
