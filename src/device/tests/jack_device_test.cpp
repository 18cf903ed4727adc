// The device layer over the driver host on private JACK servers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/output/output.hpp"
#include "platform/audio_driver/audio_driver.hpp"
#include "platform/audio_driver/testing/jack_kit.hpp"
#include "src/device/device.hpp"

namespace qv::device {
namespace {

TEST(JackDevices, TheServerIsListedAsADriverDeviceAndOpensAtItsRateAndBufferSize) {
    audio_driver::testing::PrivateJackServer jack(48000, 256);
    if (!jack.ready()) GTEST_FAIL() << "jackd did not start";
    const std::string& server = jack.name();
    audio_driver::JackOptions options;
    options.servers = {server};
    options.client_name = "qv_device_" + std::to_string(::getpid());
    vask::HostBackends backends;
    backends.drivers = audio_driver::make_jack_drivers(options);
    auto host = vask::host_open(vask::AudioHostKind::Asio, backends);
    ASSERT_TRUE(host);
    auto [tx, rx] = runtime::unbounded_channel<DeviceAvailability>();

    auto entries = list_devices(**host, false, tx);
    ASSERT_EQ(entries.size(), 1u);
    DeviceEntry& e = entries[0];
    const std::string name = audio_driver::jack_driver_name(server);
    EXPECT_EQ(e.info.host_id, "ASIO");
    EXPECT_EQ(e.info.device_name, name);
    EXPECT_EQ(e.info.id, hash_device_id(vask::AudioHostKind::Asio, name));
    EXPECT_EQ(e.info.channels, 2);  // the dummy driver's two playback ports
    EXPECT_EQ(e.host_kind, vask::AudioHostKind::Asio);

    const cadro::MixerHandle* mixer =
        open_output_stream(e, **host, [](std::uint32_t, std::uint32_t) -> std::expected<void, std::string> { return {}; });
    ASSERT_NE(mixer, nullptr);
    EXPECT_EQ(mixer->sample_rate(), 48000u);
    ASSERT_TRUE(e.stream);
    // The server's period is the only buffer size the driver offers.
    EXPECT_EQ(e.stream->config().buffer_size, (vask::BufferSize{vask::BufferSize::Fixed{256}}));
    e.mixer.reset();
    e.stream.reset();
}


std::vector<std::string> names_of(const std::vector<DeviceEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.info.device_name);
    std::sort(names.begin(), names.end());
    return names;
}

// A stopped JACK server next to a running one: the listing leaves the
// stopped one out instead of waiting for it, and lists it again once it runs.
// The open on the stopped server is left waiting inside libjack, which
// serialises every open of the process, so JACK is left out from then on
// until that open returns; the running server, asked first, is listed.
TEST(JackDevices, AStoppedServerIsLeftOutOfTheListingUntilItRunsAgain) {
    namespace kit = audio_driver::testing;
    kit::PrivateJackServer running, stopped;
    if (!running.ready() || !stopped.ready()) GTEST_FAIL() << "jackd did not start";
    audio_driver::JackOptions options;
    options.servers = {running.name(), stopped.name()};
    options.client_name = "qv_device_stall";
    options.reply_timeout = std::chrono::milliseconds(300);
    vask::HostBackends backends;
    backends.drivers = audio_driver::make_jack_drivers(options);
    auto host = vask::host_open(vask::AudioHostKind::Asio, backends);
    ASSERT_TRUE(host);
    auto [tx, rx] = runtime::unbounded_channel<DeviceAvailability>();
    const std::string running_name = audio_driver::jack_driver_name(running.name());
    const std::string stopped_name = audio_driver::jack_driver_name(stopped.name());

    stopped.stop();
    {
        kit::ResumeLater rescue(stopped, std::chrono::seconds(60));
        // The running server may be busy for a moment on a loaded machine:
        // a listing that misses it is asked again.
        const std::vector<std::string> running_only{running_name};
        EXPECT_TRUE(kit::wait_until([&] { return names_of(list_devices(**host, false, tx)) == running_only; }));
        rescue.cancel();
        ASSERT_FALSE(rescue.fired()) << "the listing waited for the stopped server";
    }
    stopped.resume();
    std::vector<std::string> both{running_name, stopped_name};
    std::sort(both.begin(), both.end());
    EXPECT_TRUE(kit::wait_until([&] { return names_of(list_devices(**host, false, tx)) == both; }));
}

}  // namespace
}  // namespace qv::device
