// The driver host over real JACK servers of the tests' own, one of which a
// test kills.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <string>

#include "audio/output/asio.hpp"
#include "audio/output/asio_binding.hpp"
#include "platform/audio_driver/audio_driver.hpp"
#include "platform/audio_driver/testing/jack_kit.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/testing/time_scale.hpp"

namespace vask {
namespace {

namespace ad = qv::audio_driver;
namespace kit = qv::audio_driver::testing;

// The process id keeps client names apart when several test processes run at the same time.
std::string unique_client(const char* what) { return std::string(what) + std::to_string(::getpid()); }

// The counters are shared with the callback, which the stream owns and JACK's thread runs. The
// test can thus read them during play and after the stream is gone.
struct Tone {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<std::size_t>> len = std::make_shared<std::atomic<std::size_t>>(0);

    // A 1 kHz sine at amplitude 0.5 on every channel.
    DataCallback callback(std::uint16_t channels, std::uint32_t rate) const {
        // `phase` belongs to the callback and carries over from one call to the next, so the sine
        // has no jump at buffer borders. Each call of `callback` makes a tone that starts at phase
        // 0.
        return [channels, rate, calls = calls, len = len, phase = 0.0](OutputData& data,
                                                                       const OutputTimestamp&) mutable noexcept {
            auto s = data.as<float>();
            // At 48000 Hz this is about 0.131 radians a frame, or 48 frames a period.
            const double step = 2.0 * std::numbers::pi * 1000.0 / rate;
            for (std::size_t f = 0; f < s.size() / channels; ++f) {
                const auto v = static_cast<float>(0.5 * std::sin(phase));
                phase += step;
                // Wrapping keeps the phase small, so precision does not fall as the tone goes on.
                if (phase > 2.0 * std::numbers::pi) phase -= 2.0 * std::numbers::pi;
                for (std::size_t c = 0; c < channels; ++c) s[f * channels + c] = v;
            }
            // Stored before the count goes up, so a test that has seen a new call also sees a
            // valid length.
            len->store(s.size());
            ++*calls;
        };
    }
};

ErrorCallback no_errors() {
    return [](const StreamRuntimeError&) noexcept {};
}

TEST(AsioJack, TheServersDeviceStreamsAToneThatAnotherClientHears) {
#if defined(__SANITIZE_THREAD__)
    // The witness reads our ports in this process; JACK orders the two
    // clients through its own uninstrumented shared memory.
    GTEST_SKIP() << "two JACK clients in one process under ThreadSanitizer";
#endif
    kit::PrivateJackServer jack(48000, 256);
    if (!jack.ready()) GTEST_FAIL() << "jackd did not start";
    const std::string& server = jack.name();
    const std::string client = unique_client("qv_asio_");
    auto host = make_asio_host(ad::make_jack_drivers(ad::JackOptions{{server}, "/dev/shm", client, nullptr}));

    kit::Witness witness(server, 1, 48000);
    ASSERT_TRUE(witness.ok());
    // Seen from JACK, an output device's playback ports are inputs. The array ends with a null
    // entry and has to be freed with `jack_free`.
    const char** physical =
        jack_get_ports(witness.client(), nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
    std::size_t playback = 0;
    while (physical && physical[playback]) ++playback;
    jack_free(physical);

    auto devices = host->devices();
    ASSERT_TRUE(devices.has_value());
    auto device = (*devices)->next();
    ASSERT_TRUE(device);
    EXPECT_EQ(*device->raw_name(), ad::jack_driver_name(server));
    auto def = device->default_output_config();
    ASSERT_TRUE(def.has_value());
    // The device has one channel per physical playback port. A server without such ports is
    // expected to give 2 channels.
    EXPECT_EQ(def->channels, playback == 0 ? 2u : playback);
    EXPECT_EQ(def->sample_rate, witness.sample_rate());
    // The smallest and largest size are equal, because the JACK server sets the period and the
    // stream cannot choose another.
    EXPECT_EQ(def->buffer_size, (BufferSizeRange{BufferSizeRange::Range{witness.buffer_size(), witness.buffer_size()}}));
    EXPECT_EQ(def->sample_format, SampleFormat::F32);

    Tone tone;
    auto stream = device->build_output_stream(HostStreamConfig{def->channels, def->sample_rate, {}}, SampleFormat::F32,
                                              tone.callback(def->channels, def->sample_rate), no_errors());
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE((*stream)->play());
    ASSERT_TRUE(witness.connect(0, client + ":out_1"));
    // Waits until the tone has been running for a few periods, so that recording does not begin
    // with the silence before it.
    ASSERT_TRUE(kit::wait_until([&] { return *tone.calls > 4; }));
    // The callback gets all channels interleaved in one block: with 2 channels and 256 frames that
    // is 512 samples.
    EXPECT_EQ(tone.len->load(), std::size_t{def->channels} * witness.buffer_size());
    witness.record();
    // 48000 samples are one second at the server's rate, enough to measure the frequency closely.
    ASSERT_TRUE(kit::wait_until([&] { return witness.recorded() >= 48000; }));

    const auto samples = witness.samples(0);
    double sum = 0, peak = 0;
    int crossings = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        sum += double{samples[i]} * samples[i];
        peak = std::max(peak, std::abs(double{samples[i]}));
        // Counts changes of sign, with zero taken as positive. A sine has two in each period, so
        // 1000 Hz gives about 2000 in a second.
        if (i > 0 && (samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    }
    const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
    const double seconds = static_cast<double>(samples.size()) / witness.sample_rate();
    // The RMS of a sine is its amplitude divided by the square root of 2, here about 0.3536. Gaps
    // or a wrong gain would move it.
    EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.005);
    // The small margin above 0.5 allows for float rounding; a second copy of the tone mixed in
    // could go well past it.
    EXPECT_LE(peak, 0.5001);
    EXPECT_NEAR(crossings / 2.0 / seconds, 1000.0, 5.0);
}

TEST(AsioJack, TheProcessCallbackGoesOnWhileAControlThreadHoldsTheStreamList) {
    kit::PrivateJackServer server(48000, 128);
    if (!server.ready()) GTEST_FAIL() << "jackd did not start";
    auto host = make_asio_host(ad::make_jack_drivers(ad::JackOptions{{server.name()}, "/dev/shm", unique_client("qv_asio_hold"), nullptr}));
    auto device = (*host->devices())->next();
    ASSERT_TRUE(device);
    auto def = device->default_output_config();
    ASSERT_TRUE(def.has_value());
    Tone tone;
    auto stream = device->build_output_stream(HostStreamConfig{def->channels, def->sample_rate, {}}, SampleFormat::F32,
                                              tone.callback(def->channels, def->sample_rate), no_errors());
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE((*stream)->play());
    ASSERT_TRUE(kit::wait_until([&] { return *tone.calls > 4; }));

    // A control thread that adds or removes another stream holds the list;
    // JACK's process thread goes on calling the playing stream meanwhile.
    {
        // Holds the list until the end of this block, as a thread adding or removing a stream
        // would.
        auto held = asio::hold_callback_list_for_test();
        const int before = *tone.calls;
        // Twenty periods of 128 frames take about 53 ms at 48000 Hz. The ten-second limit only
        // leaves room for slow machines; a callback that waited for the list would never get
        // there.
        EXPECT_TRUE(kit::wait_until([&] { return *tone.calls >= before + 20; },
                                    qv::test_time::scaled(std::chrono::seconds(10))))
            << "the process callback waited for the control thread";
    }
    // Counted anew after the list is let go, to show that play also continues past the release.
    const int after = *tone.calls;
    EXPECT_TRUE(kit::wait_until([&] { return *tone.calls > after; }));
}

TEST(AsioJack, AServerKilledMidPlayIsReportedAndNothingHangs) {
    kit::PrivateJackServer server(48000, 128);
    if (!server.ready()) GTEST_FAIL() << "jackd did not start";
    auto host = make_asio_host(ad::make_jack_drivers(ad::JackOptions{{server.name()}, "/dev/shm", "qv_asio_kill", nullptr}));
    auto device = (*host->devices())->next();
    ASSERT_TRUE(device);
    auto def = device->default_output_config();
    ASSERT_TRUE(def.has_value());
    Tone tone;
    auto stream = device->build_output_stream(HostStreamConfig{def->channels, def->sample_rate, {}}, SampleFormat::F32,
                                              tone.callback(def->channels, def->sample_rate), no_errors());
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE((*stream)->play());
    // Playback must be well under way first, so that the kill hits a running process callback.
    ASSERT_TRUE(kit::wait_until([&] { return *tone.calls > 10; }));

    std::mutex logged_mutex;
    std::string logged;
    qv::log::LogConfig capture;
    capture.console = qv::log::Console::None;
    // Writes into locals of this test from whichever thread logs. The quiet configuration must
    // replace it before they go out of scope, so use no ASSERT in between: it would return early
    // and leave the handler behind.
    capture.forward = [&](qv::log::Level level, std::string_view, const std::string& line) {
        std::lock_guard lock(logged_mutex);
        if (level == qv::log::Level::Error) logged += line + "\n";
    };
    qv::log::init(std::move(capture));
    server.kill();
    // The loss is noticed some time after the kill, so the test asks repeatedly until the device
    // reports that it is not available.
    EXPECT_TRUE(kit::wait_until([&] {
        auto c = device->default_output_config();
        return !c && c.error().kind == DefaultStreamConfigErrorKind::DeviceNotAvailable;
    }));
    {
        std::lock_guard lock(logged_mutex);
        EXPECT_THAT(logged, testing::HasSubstr("JACK server " + server.name() + " went away"));
    }
    qv::log::LogConfig quiet;
    quiet.console = qv::log::Console::None;
    qv::log::init(std::move(quiet));
    auto again = device->build_output_stream(HostStreamConfig{def->channels, def->sample_rate, {}}, SampleFormat::F32,
                                             tone.callback(def->channels, def->sample_rate), no_errors());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, BuildStreamErrorKind::DeviceNotAvailable);
    // Taken after the server is gone. The tone must not be called again while the stream and then
    // the device are released.
    const int calls = *tone.calls;
    stream->reset();
    device.reset();
    EXPECT_EQ(*tone.calls, calls);
}

}  // namespace
}  // namespace vask
