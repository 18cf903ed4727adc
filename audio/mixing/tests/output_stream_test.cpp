// Opening an output stream with its mixer, and the ranked configurations.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>

#include "audio/mixing/output_stream.hpp"
#include "audio/mixing/testing/allocation_counter.hpp"
#include "audio/mixing/tests/test_sources.hpp"
#include "audio/output/output.hpp"
#include "platform/audio_endpoints/audio_endpoints.hpp"

namespace cadro {
namespace {

using vask::BufferSize;
using vask::SampleFormat;

// A device whose builds and plays a test decides, recording what happened.
class ScriptedDevice final : public vask::AudioDevice {
public:
    // The double keeps a reference to the device and writes to it when destroyed, so the device
    // must outlive each stream built from it. In the tests the device is declared before the
    // stream for that reason, since locals are destroyed in reverse order.
    struct Stream final : vask::HostStream {
        explicit Stream(ScriptedDevice& d) : device(d) {}
        ~Stream() override { ++device.destroyed; }
        // The attempt is counted before play_error is looked at, so plays includes refused plays
        // too.
        std::expected<void, vask::PlayStreamError> play() override {
            ++device.plays;
            if (device.play_error) return std::unexpected(*device.play_error);
            return {};
        }
        ScriptedDevice& device;
    };

    vask::AudioHostKind host_kind() const noexcept override { return vask::AudioHostKind::Wasapi; }
    std::expected<std::string, vask::HostQueryError> raw_name() const override { return "Scripted"; }
    // An error set by the test wins over ranges, which may stay filled.
    std::expected<std::vector<vask::SupportedConfigRange>, vask::SupportedStreamConfigsError>
    supported_output_configs() const override {
        if (ranges_error) return std::unexpected(*ranges_error);
        return ranges;
    }
    // The request is recorded before build_error is looked at, so an empty builds proves that no
    // build was even attempted. Both callbacks are dropped, so nothing pulls samples from the
    // mixer through this device.
    std::expected<std::unique_ptr<vask::HostStream>, vask::BuildStreamError> build_output_stream(
        const vask::HostStreamConfig& config, SampleFormat format, vask::DataCallback, vask::ErrorCallback) override {
        builds.push_back({config, format});
        if (build_error) return std::unexpected(*build_error);
        return std::make_unique<Stream>(*this);
    }

    std::vector<vask::SupportedConfigRange> ranges;
    std::optional<vask::SupportedStreamConfigsError> ranges_error;
    std::optional<vask::BuildStreamError> build_error;
    std::optional<vask::PlayStreamError> play_error;
    std::vector<std::pair<vask::HostStreamConfig, SampleFormat>> builds;
    int plays = 0;
    int destroyed = 0;
};

// Two channels are fixed here; other counts need StreamOpenConfig spelled out. The arguments run
// rate, format, buffer, while the struct takes buffer, rate, channels, format.
StreamOpenConfig config(std::uint32_t rate, SampleFormat f = SampleFormat::F32, BufferSize b = {}) {
    return StreamOpenConfig{b, rate, 2, f};
}

// Each config keeps all the later faults in place, so the text that appears shows which check came
// first: buffer size, then rate, then channels. With only one fault per config the order would go
// untested.
TEST(CheckStreamConfigDeathTest, StopsOnUnusableConfigsInOrder) {
    EXPECT_DEATH(check_stream_config(StreamOpenConfig{BufferSize{BufferSize::Fixed{0}}, 0, 0, SampleFormat::F32}),
                 "fixed buffer size is greater than zero");
    EXPECT_DEATH(check_stream_config(StreamOpenConfig{BufferSize{}, 0, 0, SampleFormat::F32}),
                 "sample rate is greater than zero");
    EXPECT_DEATH(check_stream_config(StreamOpenConfig{BufferSize{}, 48000, 0, SampleFormat::F32}),
                 "channel number is greater than zero");
}

TEST(OutputStreamOpen, BuildsAndPlaysTheConfiguredStream) {
    ScriptedDevice device;
    auto stream = output_stream_open(device, config(44100, SampleFormat::I16, BufferSize{BufferSize::Fixed{512}}),
                                     nullptr);
    ASSERT_TRUE(stream);
    ASSERT_EQ(device.builds.size(), 1u);
    // HostStreamConfig takes channels first, then rate, then buffer size, unlike StreamOpenConfig.
    // The values 2, 44100 and 512 all differ, so a mix-up while copying would show.
    EXPECT_EQ(device.builds[0].first, (vask::HostStreamConfig{2, 44100, BufferSize{BufferSize::Fixed{512}}}));
    EXPECT_EQ(device.builds[0].second, SampleFormat::I16);
    EXPECT_EQ(device.plays, 1);
    EXPECT_EQ(stream->mixer().sample_rate(), 44100u);
    EXPECT_EQ(stream->mixer().channels(), 2);
}

// The three blocks fail at successive stages: before the build, in the build and in the play. Each
// uses a fresh device so that counts and errors do not carry over.
TEST(OutputStreamOpen, Failures) {
    {
        ScriptedDevice device;
        auto r = output_stream_open(device, config(48000, SampleFormat::I24), nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().debug(), "UnsupportedSampleFormat");
        EXPECT_TRUE(device.builds.empty());  // the host is never asked
    }
    {
        ScriptedDevice device;
        device.build_error = vask::BuildStreamError{vask::BuildStreamErrorKind::StreamConfigNotSupported, {}};
        auto r = output_stream_open(device, config(48000), nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().debug(), "BuildStreamError(StreamConfigNotSupported)");
    }
    {
        ScriptedDevice device;
        // The build succeeds here and only the play fails, so a stream already exists and has to
        // be released on the error path.
        device.play_error = vask::PlayStreamError::backend_specific("no");
        auto r = output_stream_open(device, config(48000), nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(device.destroyed, 1);  // destroyed before the error came back
        EXPECT_EQ(r.error().debug(),
                  "PlayStreamError(BackendSpecific { err: BackendSpecificError { description: \"no\" } })");
    }
}

// The order asserted is two channels before six, then F32 before I16, then ranges holding 44100
// before those without. Each range expands to its maximum, 44100 if it lies strictly inside, and
// its minimum: 8000 to 96000 gives 96000, 44100, 8000. A range of exactly 44100 gives that rate
// twice, as maximum and as minimum, and the duplicate is kept.
TEST(SortedSupportedOutputConfigs, RanksAndExpandsTheRanges) {
    const vask::BufferSizeRange any{vask::BufferSizeRange::Unknown{}};
    ScriptedDevice device;
    device.ranges = {
        {2, 44100, 44100, any, SampleFormat::I16},
        {6, 48000, 96000, any, SampleFormat::F32},
        {2, 8000, 96000, any, SampleFormat::F32},
        {2, 48000, 96000, any, SampleFormat::F32},
    };
    auto configs = sorted_supported_output_configs(device);
    ASSERT_TRUE(configs);
    const std::vector<StreamOpenConfig> expected = {
        config(96000), config(44100), config(8000),                                  // 2 ch F32 with 44100
        config(96000), config(48000),                                                // 2 ch F32
        config(44100, SampleFormat::I16), config(44100, SampleFormat::I16),          // 2 ch I16, exactly 44100
        StreamOpenConfig{{}, 96000, 6, SampleFormat::F32}, StreamOpenConfig{{}, 48000, 6, SampleFormat::F32},
    };
    EXPECT_EQ(*configs, expected);

    // The ranges from above are still set, so this also shows that a failed query gives an error
    // and not a list.
    device.ranges_error = vask::SupportedStreamConfigsError{vask::SupportedStreamConfigsErrorKind::DeviceNotAvailable, {}};
    auto failed = sorted_supported_output_configs(device);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().debug(), "SupportedStreamConfigsError(DeviceNotAvailable)");
}

// A 1 kHz sine pulled through the mixer and a shared-mode stream of the
// memory engine comes out bit-exactly as the mixer's output conversion.
class SineThroughTheMixer : public ::testing::TestWithParam<SampleFormat> {};

TEST_P(SineThroughTheMixer, IsCapturedBitExactly) {
    namespace ae = qv::audio_endpoints;
    auto engine = std::make_shared<ae::MemoryEndpoints>();
    engine->add_endpoint({.id = "spk", .name = "Speakers"});
    auto host = vask::make_wasapi_host(engine);
    auto device = (*host->devices())->next();
    ASSERT_TRUE(device);

    // A fixed buffer of 480 frames at 48000 Hz is 10 ms, the same number of frames that the later
    // pulls pass.
    auto stream = output_stream_open(*device, config(48000, GetParam(), BufferSize{BufferSize::Fixed{480}}), nullptr);
    ASSERT_TRUE(stream) << stream.error().debug();
    ASSERT_TRUE(engine->settle());

    // The source holds 4800 frames and the test compares only 3 * 480 = 1440, so it cannot run dry
    // within the compared part. One sine cycle takes 48 frames, which makes the compared part 30
    // cycles.
    constexpr std::size_t kFrames = 4800;
    std::vector<float> sine(2 * kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) {
        const float s = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * double(i) / 48000.0));
        sine[2 * i] = s;
        // The right channel is the negated left one, so swapped or averaged channels would fail
        // the comparison.
        sine[2 * i + 1] = -s;
    }
    // The source has the stream's own channel count and rate, so no conversion has a reason to
    // alter the samples and exact equality can be asked for.
    stream->mixer().add(std::make_unique<testing::ScriptedSource>(2, 48000, sine));
    ASSERT_TRUE(engine->pull_period("spk", 0));
    // The captured total checked below is exactly these three pulls of 480 frames; the first call,
    // with 0, adds nothing to it.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(engine->pull_period("spk", 480));

    const std::size_t n = 3 * 480 * 2;
    if (GetParam() == SampleFormat::F32) {
        const auto played = engine->captured_f32("spk");
        ASSERT_EQ(played.size(), n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(played[i], sine[i]) << i;
    } else {
        // The expected value goes through to_i16, so this branch checks that the mixer's own
        // conversion is applied once and nothing else changes the sample.
        const auto played = engine->captured_i16("spk");
        ASSERT_EQ(played.size(), n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(played[i], to_i16(sine[i])) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, SineThroughTheMixer, ::testing::Values(SampleFormat::F32, SampleFormat::I16),
                         [](const auto& info) { return std::string(vask::sample_format_name(info.param)); });

// Counts the allocations of the thread that pulls it, from its first sample
// on: the render thread, with everything it runs between passes.
class CountingSource final : public Source {
public:
    explicit CountingSource(std::shared_ptr<std::atomic<long>> allocations) : allocations_(std::move(allocations)) {}
    // The counter is created on the first pull and not in the constructor, because the constructor
    // runs on the test's thread and the count belongs to the pulling thread. The optional holds it
    // in place, so creating it needs no heap memory of its own.
    std::optional<float> next() noexcept override {
        if (!counter_) counter_.emplace();
        // Each sample overwrites the running total, so the last value covers everything the thread
        // allocated since the first sample, including work between two passes.
        allocations_->store(static_cast<long>(counter_->count()));
        return 0.25f;
    }
    std::optional<std::uint64_t> current_span_len() const noexcept override { return std::nullopt; }
    std::uint16_t channels() const noexcept override { return 2; }
    std::uint32_t sample_rate() const noexcept override { return 48000; }
    std::optional<Duration> total_duration() const noexcept override { return std::nullopt; }
    std::expected<void, SeekError> try_seek(Duration) override { return {}; }

private:
    // Shared with the test, which gives the source away to the mixer and still has to read the
    // result.
    std::shared_ptr<std::atomic<long>> allocations_;
    std::optional<testing::AllocationCounter> counter_;
};

TEST(RenderThread, AllocatesNothingWhilePlaying) {
    namespace ae = qv::audio_endpoints;
    auto engine = std::make_shared<ae::MemoryEndpoints>();
    engine->add_endpoint({.id = "spk", .name = "Speakers"});
    auto host = vask::make_wasapi_host(engine);
    auto device = (*host->devices())->next();
    auto stream = output_stream_open(*device, config(48000, SampleFormat::I16, BufferSize{BufferSize::Fixed{480}}),
                                     nullptr);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(engine->settle());
    // Starting at -1 makes the test fail if the source is never pulled; a 0 can only come from
    // next().
    auto allocations = std::make_shared<std::atomic<long>>(-1);
    stream->mixer().add(std::make_unique<CountingSource>(allocations));
    // Twenty pulls, the first with 0 and nineteen with 240, half the buffer size, make the render
    // thread go through many passes after the counter has started.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(engine->pull_period("spk", i == 0 ? 0 : 240));
    EXPECT_EQ(allocations->load(), 0);
}

}  // namespace
}  // namespace cadro
