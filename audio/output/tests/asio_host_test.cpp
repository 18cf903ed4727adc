// The driver host over virtual drivers: devices, default and supported
// configurations, the stream build, the sample writers, the timestamps and
// several streams of one driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "audio/mixing/testing/allocation_counter.hpp"
#include "audio/output/asio.hpp"
#include "audio/output/hosts.hpp"
#include "platform/audio_driver/audio_driver.hpp"
#include "platform/log/log.hpp"

namespace vask {
namespace {

namespace ad = qv::audio_driver;
using ad::VirtualDriverConfig;

// Fields not set here keep the defaults of `VirtualDriverConfig`, and several tests lean on them:
// the 64 to 2048 buffer range checked further down comes from there, not from this helper.
VirtualDriverConfig spec_of(std::string name, std::int32_t type = ad::sample_type::Float32LSB, std::int32_t outputs = 2) {
    VirtualDriverConfig s;
    s.name = std::move(name);
    s.sample_type = type;
    s.outputs = outputs;
    return s;
}

// The test and the host share one driver set. The host opens devices through it, while the test
// triggers buffer switches, injects failures and reads back what was written.
struct HostRig {
    std::shared_ptr<ad::VirtualDrivers> drivers = ad::make_virtual_drivers();
    std::shared_ptr<AudioHost> host;

    explicit HostRig(std::vector<VirtualDriverConfig> configs) {
        // Drivers are added in vector order, which is the order the listing test expects the host
        // to report.
        for (auto& s : configs) drivers->add_driver(s);
        host = make_asio_host(drivers);
    }
    // The device is held by its own shared pointer, so it outlives the listing that is dropped on
    // return. A failed or empty listing gives null.
    std::shared_ptr<AudioDevice> first() {
        auto it = host->devices();
        return it ? (*it)->next() : nullptr;
    }
};

// A data callback that writes `value` into every slot and counts its calls.
template <class T>
DataCallback constant(T value, std::shared_ptr<std::atomic<int>> calls = nullptr,
                      std::shared_ptr<OutputTimestamp> last = nullptr) {
    // The shared pointers are captured by value, so the counters live as long as the stream that
    // owns the callback. `last` is written without a lock, so read it only after the switch that
    // ran the callback has returned.
    return [value, calls, last](OutputData& data, const OutputTimestamp& ts) noexcept {
        for (auto& s : data.as<T>()) s = value;
        if (calls) ++*calls;
        if (last) *last = ts;
    };
}

ErrorCallback no_errors() {
    return [](const StreamRuntimeError&) noexcept {};
}

// Leaving out `size` asks for no particular buffer size. The timestamp test relies on this to get
// the driver's preferred 512 frames.
HostStreamConfig config(std::uint16_t channels, std::uint32_t rate, BufferSize size = {}) {
    return HostStreamConfig{channels, rate, size};
}

BufferSize fixed(std::uint32_t frames) { return BufferSize{BufferSize::Fixed{frames}}; }

// Copies the bytes out instead of casting the pointer, which avoids alignment and aliasing
// trouble. The value is read in the machine's own byte order, so the big-endian tests compare raw
// bytes or swap them first.
template <class T>
T sample_at(std::span<std::byte> half, std::size_t frame) {
    T v;
    std::memcpy(&v, half.data() + frame * sizeof(T), sizeof(T));
    return v;
}

TEST(AsioHost, DevicesFollowTheDriverListAndSkipDriversThatDoNotLoad) {
    VirtualDriverConfig refuses = spec_of("Refuses init");
    // Sits between two working drivers, so the listing has to step over a failed init and carry on
    // rather than stop there.
    refuses.init_result = ad::kAseNotPresent;
    HostRig rig({spec_of("First"), refuses, spec_of("Second")});
    {
        auto it = *rig.host->devices();
        std::vector<std::string> names;
        while (auto device = it->next()) names.push_back(*device->raw_name());  // each dropped before the next
        EXPECT_THAT(names, testing::ElementsAre("First", "Second"));
    }
    {
        auto it = *rig.host->devices();
        // Holding this pointer keeps "First" loaded, which is what makes the next call come back
        // empty. The block above drops each device at once and so reaches both drivers.
        auto kept = it->next();
        ASSERT_TRUE(kept);
        EXPECT_EQ(it->next(), nullptr);  // the others cannot load while "First" lives
        EXPECT_EQ(kept->host_kind(), AudioHostKind::Asio);
    }
}

TEST(AsioHost, DefaultAndSupportedConfigurations) {
    VirtualDriverConfig s = spec_of("Eight", ad::sample_type::Int32LSB, 8);
    s.sample_rate = 44100;
    s.accepted_rates = {44100, 48000};
    HostRig rig({s});
    auto device = rig.first();
    auto def = device->default_output_config();
    ASSERT_TRUE(def.has_value());
    // The channel count and rate are the driver's own, and Int32LSB maps to I32. The buffer range
    // is the virtual driver's default, since the spec sets none.
    EXPECT_EQ(*def, (SupportedStreamConfig{8, 44100, BufferSizeRange{BufferSizeRange::Range{64, 2048}}, SampleFormat::I32}));

    auto ranges = device->supported_output_configs();
    ASSERT_TRUE(ranges.has_value());
    // Eight channel counts times two accepted rates. The rate is the outer order and the channel
    // count the inner one: entry 9 is 2 channels at 48000.
    ASSERT_EQ(ranges->size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) {
        const std::uint32_t rate = i < 8 ? 44100 : 48000;
        EXPECT_EQ((*ranges)[i], (SupportedConfigRange{static_cast<std::uint16_t>(i % 8 + 1), rate, rate,
                                                      def->buffer_size, SampleFormat::I32}));
    }
}

TEST(AsioHost, ARateOffTheCommonListIsTruncatedAndNeverListed) {
    VirtualDriverConfig s = spec_of("Odd");
    // The fraction is cut, not rounded: 44100.7 is reported as 44100, where rounding would give
    // 44101.
    s.sample_rate = 44100.7;
    HostRig rig({s});
    auto device = rig.first();
    EXPECT_EQ(device->default_output_config()->sample_rate, 44100u);
    EXPECT_TRUE(device->supported_output_configs()->empty());
    // The device still reports a default configuration, but with an empty list of supported ones
    // the host does not offer it as the default device.
    EXPECT_EQ(rig.host->default_output_device(), nullptr);
}

TEST(AsioHost, ATypeWithoutAFormatHasNoConfigurationAndIsNoDefaultDevice) {
    // The unusable driver comes first, so finding "Plain" below proves that the search for a
    // default passes over it.
    HostRig rig({spec_of("Packed", ad::sample_type::Int32LSB24), spec_of("Plain")});
    {
        // The inner scope matters: `device` must be released before the default device is looked
        // up, because a loaded driver keeps the others from loading.
        auto device = rig.first();
        EXPECT_EQ(device->default_output_config().error().kind, DefaultStreamConfigErrorKind::StreamTypeNotSupported);
        // The same unsupported sample type gives a different error kind here than in the default
        // configuration call above. Callers cannot compare the two by name.
        EXPECT_EQ(device->supported_output_configs().error().kind, SupportedStreamConfigsErrorKind::DeviceNotAvailable);
        EXPECT_EQ(device->build_output_stream(config(2, 48000), SampleFormat::I32, constant<std::int32_t>(0), no_errors())
                      .error()
                      .kind,
                  BuildStreamErrorKind::StreamConfigNotSupported);
        // The refusal comes before any driver buffers are created, so there is nothing to undo.
        EXPECT_EQ(rig.drivers->calls("create_buffers"), 0);
    }
    auto def = rig.host->default_output_device();
    ASSERT_TRUE(def);
    EXPECT_EQ(*def->raw_name(), "Plain");
}

TEST(AsioHost, DriverErrorsMapToTheHostErrorKinds) {
    using K = DefaultStreamConfigErrorKind;
    using B = BuildStreamErrorKind;
    // One driver error with the kind it must become in each of the two conversions. The columns
    // differ: a missing clock is a stream type problem when asking for a configuration, but
    // backend specific when building a stream.
    struct Case {
        asio::AsioError error;
        K config;
        B build;
    };
    const Case cases[] = {
        {asio::AsioError::NotPresent, K::DeviceNotAvailable, B::DeviceNotAvailable},
        {asio::AsioError::HwMalfunction, K::DeviceNotAvailable, B::DeviceNotAvailable},
        {asio::AsioError::NoClock, K::StreamTypeNotSupported, B::BackendSpecific},
        {asio::AsioError::InvalidParameter, K::BackendSpecific, B::InvalidArgument},
        {asio::AsioError::InvalidMode, K::BackendSpecific, B::InvalidArgument},
        {asio::AsioError::NoMemory, K::BackendSpecific, B::BackendSpecific},
        {asio::AsioError::UnknownCode, K::BackendSpecific, B::BackendSpecific},
    };
    for (const auto& c : cases) {
        const auto config_error = asio::asio_default_config_error(c.error);
        const auto build_error = asio::asio_build_stream_error(c.error);
        EXPECT_EQ(config_error.kind, c.config);
        EXPECT_EQ(build_error.kind, c.build);
        // The driver's own text is checked just for the backend-specific kind, the one that has to
        // carry it to the user.
        if (c.build == B::BackendSpecific) {
            EXPECT_EQ(build_error.err.description, asio::asio_error_display(c.error));
        }
        if (c.config == K::BackendSpecific) {
            EXPECT_EQ(config_error.err.description, asio::asio_error_display(c.error));
        }
    }
    EXPECT_EQ(asio::asio_build_stream_error(asio::AsioError::NoClock).display(),
              "A backend-specific error has occurred: sample clock or rate cannot be determined or is not present");
}

TEST(AsioHost, TheBuildSwitchesTheDriverRateOnlyWhenItCanTakeIt) {
    VirtualDriverConfig s = spec_of("Switchable");
    s.sample_rate = 44100;
    s.accepted_rates = {44100, 48000};
    HostRig rig({s});
    auto device = rig.first();
    // 96000 is not among the accepted rates, so the build fails and the driver must stay at 44100.
    // A failed build may not leave the rate changed.
    auto refused = device->build_output_stream(config(2, 96000), SampleFormat::F32, constant(0.0f), no_errors());
    EXPECT_EQ(refused.error().kind, BuildStreamErrorKind::StreamConfigNotSupported);
    EXPECT_EQ(rig.drivers->sample_rate(), 44100.0);

    auto stream = device->build_output_stream(config(2, 48000), SampleFormat::F32, constant(0.0f), no_errors());
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(rig.drivers->sample_rate(), 48000.0);
    // The default configuration follows the driver's current rate, so it now reports 48000 instead
    // of the 44100 the driver began with.
    EXPECT_EQ(device->default_output_config()->sample_rate, 48000u);
    // The driver runs although `play` was not called: building a stream starts the driver, and
    // `play` decides whether that stream's callback takes part in a switch.
    EXPECT_TRUE(rig.drivers->running());
}

TEST(AsioHost, StreamsAreRefusedForFormatsTypesAndChannelsTheDriverCannotTake) {
    struct Case {
        std::int32_t type;
        SampleFormat format;
        std::uint16_t channels;
    };
    // The rows cover separate reasons for refusal: F64 and I24 are refused even where the driver
    // type has the same name, F32 does not match a 32-bit integer driver, Int32LSB16 does not go
    // with I32, and 3 channels exceed the 2 outputs.
    const Case cases[] = {
        {ad::sample_type::Float64LSB, SampleFormat::F64, 2},
        {ad::sample_type::Int32LSB, SampleFormat::F32, 2},
        {ad::sample_type::Int32LSB16, SampleFormat::I32, 2},
        {ad::sample_type::Int24LSB, SampleFormat::I24, 2},
        {ad::sample_type::Float32LSB, SampleFormat::F32, 3},
    };
    for (const auto& c : cases) {
        HostRig rig({spec_of("D", c.type)});
        auto device = rig.first();
        // The callback's element type does not fit every format in the table. That does not matter
        // here, because a refused build never runs it.
        auto r = device->build_output_stream(config(c.channels, 48000), c.format, constant<std::int32_t>(0), no_errors());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, BuildStreamErrorKind::StreamConfigNotSupported) << c.type;
        EXPECT_EQ(rig.drivers->calls("create_buffers"), 0) << c.type;
    }
    // The counterpart that must succeed: with a matching type, format and channel count the same
    // call builds a stream, so the refusals above are not caused by the setup.
    HostRig ok({spec_of("D", ad::sample_type::Int32LSB)});
    EXPECT_TRUE(ok.first()->build_output_stream(config(2, 48000), SampleFormat::I32, constant<std::int32_t>(0), no_errors()));
}

TEST(AsioHost, LaterStreamsReuseTheFirstStreamsBuffers) {
    HostRig rig({spec_of("D")});
    auto device = rig.first();
    auto a = device->build_output_stream(config(2, 48000, fixed(128)), SampleFormat::F32, constant(0.0f), no_errors());
    // The request for 512 frames is accepted but has no effect, because the buffers made for the
    // first stream, with 128 frames, stay in use.
    auto b = device->build_output_stream(config(2, 48000, fixed(512)), SampleFormat::F32, constant(0.0f), no_errors());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(rig.drivers->buffer_size(), 128);
    EXPECT_EQ(rig.drivers->calls("create_buffers"), 1);

    // A second device object of the same driver shares the buffers too.
    auto again = *rig.host->devices();
    // `device` still lives, so this listing returns the driver that is already loaded instead of
    // opening it a second time.
    auto same = again->next();
    ASSERT_TRUE(same);
    auto c = same->build_output_stream(config(2, 48000, fixed(64)), SampleFormat::F32, constant(0.0f), no_errors());
    ASSERT_TRUE(c);
    EXPECT_EQ(rig.drivers->calls("create_buffers"), 1);
}

// Collects the log's records while it lives; the console stays quiet.
class LogCapture {
public:
    // The log configuration is shared by the whole process, so a second capture would take over
    // from the first. The handler holds `this`, which means it must be replaced before the object
    // goes away; the destructor does that.
    LogCapture() {
        qv::log::LogConfig config;
        config.console = qv::log::Console::None;
        config.forward = [this](qv::log::Level level, std::string_view, const std::string& line) {
            // The lock covers records that arrive from a thread other than the one running the
            // test.
            std::lock_guard lock(mutex_);
            lines_.emplace_back(level, line);
        };
        qv::log::init(std::move(config));
    }
    // Installs a configuration without a forward handler, so that no later record is written into
    // the destroyed `lines_`.
    ~LogCapture() {
        qv::log::LogConfig quiet;
        quiet.console = qv::log::Console::None;
        qv::log::init(std::move(quiet));
    }
    // Returns a copy made under the lock, so the caller can look through it while new records
    // still arrive.
    std::vector<std::pair<qv::log::Level, std::string>> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<qv::log::Level, std::string>> lines_;
};

TEST(AsioHost, BuffersThatCannotBePreparedAreLoggedAndTheDeviceIsUnavailable) {
    HostRig rig({spec_of("D")});
    auto device = rig.first();
    // Created after the device, so the single record expected below can only come from the build.
    LogCapture log;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // 2049 is one frame above the default maximum of 2048, the smallest size that must fail. The
    // build with 2048 further down checks the other side of that limit.
    auto r = device->build_output_stream(config(2, 48000, fixed(2049)), SampleFormat::F32, constant(0.0f), no_errors());
    // Standard output carries the headless protocol: nothing else goes there.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, qv::log::Level::Error);
    EXPECT_THAT(lines[0].second, testing::HasSubstr("Error preparing stream: buffersize out of range for device"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, BuildStreamErrorKind::DeviceNotAvailable);
    // Nothing was kept: the next build prepares buffers.
    EXPECT_TRUE(device->build_output_stream(config(2, 48000, fixed(2048)), SampleFormat::F32, constant(0.0f), no_errors()));
    EXPECT_EQ(rig.drivers->buffer_size(), 2048);
}

TEST(AsioHost, AStreamWhoseStartFailsLeavesNoCallback) {
    HostRig rig({spec_of("D")});
    auto device = rig.first();
    // Start is the step that fails, after the build has got past its checks, so whatever was
    // registered by then must be taken back.
    rig.drivers->inject("start", ad::kAseHwMalfunction);
    auto r = device->build_output_stream(config(2, 48000), SampleFormat::F32, constant(0.0f), no_errors());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, BuildStreamErrorKind::DeviceNotAvailable);
    // The count takes no host or driver as argument, so it covers the whole process. A stream left
    // alive by other code would show up here as well.
    EXPECT_EQ(asio::registered_callback_count(), 0u);
}

TEST(AsioHost, AnUnplayedStreamTouchesNothing) {
    HostRig rig({spec_of("D", ad::sample_type::Int16LSB, 1)});
    auto device = rig.first();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto s = device->build_output_stream(config(1, 48000, fixed(64)), SampleFormat::I16,
                                         constant<std::int16_t>(7, calls), no_errors());
    ASSERT_TRUE(s);
    auto half = rig.drivers->output(0, 0);
    // A marker pattern shows that an unplayed stream leaves the half alone: it is not even filled
    // with silence.
    std::memset(half.data(), 0x5A, half.size());
    rig.drivers->switch_buffers(0, ad::Split64{});
    EXPECT_EQ(*calls, 0);
    EXPECT_EQ(half[0], std::byte{0x5A});
    ASSERT_TRUE((*s)->play());
    // The same half is switched again after `play`. Frame 63, the last of 64, shows that the whole
    // half is written.
    rig.drivers->switch_buffers(0, ad::Split64{});
    EXPECT_EQ(*calls, 1);
    EXPECT_EQ(sample_at<std::int16_t>(half, 63), 7);
}

TEST(AsioHost, Int16MsbIsWrittenBigEndian) {
    HostRig rig({spec_of("D", ad::sample_type::Int16MSB, 1)});
    auto device = rig.first();
    auto s = device->build_output_stream(config(1, 48000, fixed(64)), SampleFormat::I16,
                                         constant<std::int16_t>(0x1234), no_errors());
    ASSERT_TRUE(s && (*s)->play());
    // Index 1 selects the second half of the double buffer, so half 0 must keep its zeros.
    rig.drivers->switch_buffers(1, ad::Split64{});
    auto half = rig.drivers->output(0, 1);
    EXPECT_EQ(half[0], std::byte{0x12});
    EXPECT_EQ(half[1], std::byte{0x34});
    // Frame 63 starts at byte 63 * 2 = 126, so these two bytes check the swap on the last sample
    // too.
    EXPECT_EQ(half[126], std::byte{0x12});
    EXPECT_EQ(half[127], std::byte{0x34});
    EXPECT_EQ(rig.drivers->output(0, 0)[0], std::byte{0});  // the other half is untouched
}

// Two playing streams of one device, each writing a constant; what the
// driver's half holds afterwards.
template <class T>
T sum_of_two(std::int32_t type, SampleFormat format, T a, T b) {
    HostRig rig({spec_of("D", type, 1)});
    auto device = rig.first();
    auto s1 = device->build_output_stream(config(1, 48000, fixed(64)), format, constant<T>(a), no_errors());
    auto s2 = device->build_output_stream(config(1, 48000, fixed(64)), format, constant<T>(b), no_errors());
    EXPECT_TRUE(s1 && s2 && (*s1)->play() && (*s2)->play());
    // Stale samples in the half must not leak into the sum.
    auto half = rig.drivers->output(0, 0);
    // The bytes 0x11 0x11 read as 4369 in 16 bits. If they leaked in, 1000 + -3000 would give 2369
    // instead of -2000.
    std::memset(half.data(), 0x11, half.size());
    rig.drivers->switch_buffers(0, ad::Split64{});
    std::byte raw[sizeof(T)];
    std::memcpy(raw, half.data() + 10 * sizeof(T), sizeof(T));
    // Big-endian samples are turned round into the machine's little-endian order before they are
    // read. A further MSB type passed to this helper must be added to the list, or its result
    // comes back with the bytes reversed.
    if (type == ad::sample_type::Int16MSB || type == ad::sample_type::Int32MSB || type == ad::sample_type::Float32MSB)
        std::reverse(std::begin(raw), std::end(raw));
    T v;
    std::memcpy(&v, raw, sizeof(T));
    return v;
}

TEST(AsioHost, SeveralStreamsAddWithSaturationForIntegers) {
    using I16 = std::int16_t;
    using I32 = std::int32_t;
    // 30000 + 10000 = 40000 does not fit 16 bits and must stop at 32767; wrapping would give
    // -25536.
    EXPECT_EQ(sum_of_two<I16>(ad::sample_type::Int16LSB, SampleFormat::I16, 30000, 10000), 32767);
    EXPECT_EQ(sum_of_two<I16>(ad::sample_type::Int16LSB, SampleFormat::I16, -30000, -10000), -32768);
    EXPECT_EQ(sum_of_two<I16>(ad::sample_type::Int16LSB, SampleFormat::I16, 1000, -3000), -2000);
    EXPECT_EQ(sum_of_two<I16>(ad::sample_type::Int16MSB, SampleFormat::I16, 30000, 10000), 32767);
    // The sum has to be made on swapped-back values. Adding the stored big-endian words as if they
    // were native gives 12535, which reads back as -2256 instead of -2000.
    EXPECT_EQ(sum_of_two<I16>(ad::sample_type::Int16MSB, SampleFormat::I16, 1000, -3000), -2000);
    EXPECT_EQ(sum_of_two<I32>(ad::sample_type::Int32LSB, SampleFormat::I32, 2'000'000'000, 2'000'000'000), 2147483647);
    EXPECT_EQ(sum_of_two<I32>(ad::sample_type::Int32LSB, SampleFormat::I32, -2'000'000'000, -2'000'000'000),
              -2147483647 - 1);
    EXPECT_EQ(sum_of_two<I32>(ad::sample_type::Int32MSB, SampleFormat::I32, 0x01020304, 0x10), 0x01020314);
    // Float sums are not clamped: 0.75 + 0.75 stays 1.5, above full scale.
    EXPECT_EQ(sum_of_two<float>(ad::sample_type::Float32LSB, SampleFormat::F32, 0.75f, 0.75f), 1.5f);
    EXPECT_EQ(sum_of_two<float>(ad::sample_type::Float32MSB, SampleFormat::F32, 0.75f, -0.25f), 0.5f);
}

TEST(AsioHost, InterleavedChannelsLandInTheirOwnBuffers) {
    HostRig rig({spec_of("D", ad::sample_type::Float32LSB, 2)});
    auto device = rig.first();
    DataCallback ramp = [](OutputData& data, const OutputTimestamp&) noexcept {
        auto s = data.as<float>();
        // Even slots belong to channel 0 and carry the frame number, odd slots belong to channel 1
        // and carry 1000 plus it. Slot 11 is frame 5 of channel 1 and holds 1005, so a mixed-up
        // channel or frame shows in the value.
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i % 2 == 0 ? i / 2 : 1000 + i / 2);
    };
    auto s = device->build_output_stream(config(2, 48000, fixed(64)), SampleFormat::F32, std::move(ramp), no_errors());
    ASSERT_TRUE(s && (*s)->play());
    rig.drivers->switch_buffers(0, ad::Split64{});
    EXPECT_EQ(sample_at<float>(rig.drivers->output(0, 0), 5), 5.0f);
    EXPECT_EQ(sample_at<float>(rig.drivers->output(1, 0), 5), 1005.0f);
    EXPECT_EQ(sample_at<float>(rig.drivers->output(1, 0), 63), 1063.0f);
}

TEST(AsioHost, ARepeatedBufferIndexNeverAddsOntoTheLastSwitch) {
    HostRig rig({spec_of("D", ad::sample_type::Int16LSB, 1)});
    auto device = rig.first();
    auto s = device->build_output_stream(config(1, 48000, fixed(64)), SampleFormat::I16, constant<std::int16_t>(100),
                                         no_errors());
    ASSERT_TRUE(s && (*s)->play());
    rig.drivers->switch_buffers(0, ad::Split64{});
    // The same half comes up twice in a row. The stream must overwrite it each time; adding to
    // what is there would leave 200.
    rig.drivers->switch_buffers(0, ad::Split64{});
    EXPECT_EQ(sample_at<std::int16_t>(rig.drivers->output(0, 0), 0), 100);
}

TEST(AsioHost, TimestampsOfASwitch) {
    // The first field is the high 32 bits of a nanosecond count: {1, 0} is 4294967296 ns, or 4 s
    // and 294967296 ns.
    EXPECT_EQ(asio::callback_instant({1, 0}), (StreamInstant{4, 294967296}));
    // All bits set exceeds the signed 64-bit range, so the result stops at 9223372036854775807 ns.
    EXPECT_EQ(asio::callback_instant({0xFFFFFFFFu, 0xFFFFFFFFu}), (StreamInstant{9223372036, 854775807}));
    EXPECT_EQ(asio::callback_instant({0, 0}), (StreamInstant{0, 0}));

    VirtualDriverConfig s = spec_of("D");
    s.preferred_buffer = 512;
    HostRig rig({s});
    auto device = rig.first();
    auto last = std::make_shared<OutputTimestamp>();
    auto stream = device->build_output_stream(config(2, 48000), SampleFormat::F32, constant(0.0f, nullptr, last),
                                              no_errors());
    ASSERT_TRUE(stream && (*stream)->play());
    rig.drivers->switch_buffers(0, ad::Split64{1, 0});
    EXPECT_EQ(last->callback, (StreamInstant{4, 294967296}));
    // Playback is one buffer after the callback: 512 frames at 48000 Hz are 10666666 ns with the
    // fraction cut, and 294967296 + 10666666 = 305633962.
    EXPECT_EQ(last->playback, (StreamInstant{4, 305633962}));
    // Without a time record the driver's sample position call gives the time.
    rig.drivers->set_sample_position({0, 0}, {0, 2'000'000'001});
    // This switch passes no time. The second pair set above is the time in nanoseconds,
    // 2000000001, which becomes 2 s and 1 ns.
    rig.drivers->switch_buffers(1);
    EXPECT_EQ(last->callback, (StreamInstant{2, 1}));
}

TEST(AsioHost, AReleasedStreamIsNeverCalledAgainAndReleaseWaitsForASwitch) {
    HostRig rig({spec_of("D", ad::sample_type::Float32LSB, 1)});
    auto device = rig.first();
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, let_go = false;
    std::atomic<bool> released{false};
    std::atomic<bool> released_during_switch{false};
    auto calls = std::make_shared<std::atomic<int>>(0);
    // Captures the locals by reference, so both threads must be joined before the test returns.
    // The callback stays inside the switch until `let_go` is set.
    DataCallback blocking = [&, calls](OutputData& data, const OutputTimestamp&) noexcept {
        for (auto& v : data.as<float>()) v = 0.5f;
        ++*calls;
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return let_go; });
        // Read as the callback's last act: it would be true if the release had finished while the
        // switch was still running.
        released_during_switch = released.load();
    };
    auto s = device->build_output_stream(config(1, 48000, fixed(64)), SampleFormat::F32, std::move(blocking), no_errors());
    ASSERT_TRUE(s && (*s)->play());
    std::thread driver_thread([&] { rig.drivers->switch_buffers(0, ad::Split64{}); });
    {
        std::unique_lock lock(m);
        // The releaser starts only once the callback has been entered, so the stream is in use by
        // a switch at that point.
        cv.wait(lock, [&] { return entered; });
    }
    std::thread releaser([&] {
        // Destroys the stream itself: the arrow goes through the build result to the stream
        // pointer it holds. `released` is set only after this has returned.
        s->reset();
        released = true;
    });
    // The release is blocked on the switch; let the switch end and join both.
    {
        // The flag is set under the mutex, so the callback cannot miss the wake-up between testing
        // the flag and going to sleep.
        std::lock_guard lock(m);
        let_go = true;
    }
    cv.notify_all();
    driver_thread.join();
    releaser.join();
    EXPECT_TRUE(released);
    EXPECT_FALSE(released_during_switch);
    EXPECT_EQ(sample_at<float>(rig.drivers->output(0, 0), 0), 0.5f);
    // Another switch after the release: the count must stay at 1, since the stream is no longer
    // registered.
    rig.drivers->switch_buffers(1, ad::Split64{});
    EXPECT_EQ(*calls, 1);
    EXPECT_EQ(asio::registered_callback_count(), 0u);
}

TEST(AsioHost, AnUnpluggedDriverAnswersNotAvailable) {
    HostRig rig({spec_of("D")});
    auto device = rig.first();
    auto s = device->build_output_stream(config(2, 48000), SampleFormat::F32, constant(0.25f), no_errors());
    ASSERT_TRUE(s && (*s)->play());
    // The driver disappears while a stream is playing. Later questions must return an error, and
    // releasing the stream and then the device must still come to an end.
    rig.drivers->unplug();
    EXPECT_EQ(device->default_output_config().error().kind, DefaultStreamConfigErrorKind::DeviceNotAvailable);
    EXPECT_EQ(device->build_output_stream(config(2, 48000), SampleFormat::F32, constant(0.0f), no_errors()).error().kind,
              BuildStreamErrorKind::DeviceNotAvailable);
    s->reset();
    device.reset();  // the destroy stops at the first refused call; nothing hangs
}

}  // namespace
}  // namespace vask

namespace vask {
namespace {

TEST(AsioHostSwitch, ASwitchWithEightPlayingStreamsAllocatesNothing) {
    HostRig rig({spec_of("D", ad::sample_type::Int32LSB, 8)});
    auto device = rig.first();
    std::vector<std::unique_ptr<HostStream>> streams;
    for (int i = 0; i < 8; ++i) {
        auto s = device->build_output_stream(config(8, 48000, fixed(256)), SampleFormat::I32,
                                             constant<std::int32_t>(1000), no_errors());
        ASSERT_TRUE(s && (*s)->play());
        streams.push_back(std::move(*s));
    }
    // One switch runs before counting starts, so that allocations made on first use are not
    // charged to the steady state.
    rig.drivers->switch_buffers(0, ad::Split64{});
    cadro::testing::AllocationCounter counter;
    // `i & 1` alternates the halves as a real driver does. The last round, i = 15, fills half 1,
    // the one read below.
    for (int i = 0; i < 16; ++i) rig.drivers->switch_buffers(i & 1, ad::Split64{0, static_cast<std::uint32_t>(i)});
    // Counting stops before the checks, because the test framework may allocate too.
    counter.stop();
    EXPECT_EQ(counter.count(), 0u);
    // Eight streams of 1000 add up to 8000. Channel 7 and frame 255 are the last of each, so the
    // whole block was mixed.
    EXPECT_EQ(sample_at<std::int32_t>(rig.drivers->output(7, 1), 255), 8000);
}

}  // namespace
}  // namespace vask

namespace vask {
namespace {

TEST(AsioHostOpen, TheDriverHostOpensOverTheDriverKit) {
    auto drivers = ad::make_virtual_drivers();
    drivers->add_driver(spec_of("Kit driver"));
    HostBackends backends;
    // The drivers are handed in through the backends, so `host_open` works on the virtual set and
    // its calls can be counted below.
    backends.drivers = drivers;
    auto host = host_open(AudioHostKind::Asio, backends);
    ASSERT_TRUE(host);
    EXPECT_EQ((*host)->kind(), AudioHostKind::Asio);
    auto device = (*(*host)->devices())->next();
    ASSERT_TRUE(device);
    EXPECT_EQ(*device->raw_name(), "Kit driver");
    // Another listing while the device lives shares its loaded driver.
    auto again = (*(*host)->devices())->next();
    ASSERT_TRUE(again);
    // Two listings and two device pointers, but the driver was initialised once.
    EXPECT_EQ(drivers->calls("init"), 1);
}

}  // namespace
}  // namespace vask
