// Whole songs through the zone player: every decoder format to its end,
// streamed songs that stall, two zones on one device, and the audio
// thread's pull path without allocations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/mixing/testing/allocation_counter.hpp"
#include "platform/http/test_server/test_server.hpp"
#include "src/multi_channel_player/tests/zone_test_support.hpp"

namespace qv::multi_channel_player {
namespace {

using namespace testing;
using T = PlayerEventType;

std::string sine_wav(std::uint32_t rate, std::uint16_t channels, std::uint64_t frames) {
    return wav16(rate, channels, frames, [rate](std::uint64_t f, std::uint16_t c) {
        return 0.3f * static_cast<float>(std::sin(2.0 * M_PI * (220.0 + 110.0 * c) * static_cast<double>(f) / rate));
    });
}

struct Fixture {
    const char* name;
    const char* format;  // wav, flac, ogg, mp3
    std::uint32_t rate;
    std::uint16_t channels;
};

class EveryFormat : public ::testing::TestWithParam<Fixture> {};

TEST_P(EveryFormat, PlaysToItsEndWithTheRightNumberOfFrames) {
    const Fixture f = GetParam();
    const std::uint64_t frames = f.rate * 3 / 2;  // 1.5 s
    const fs::path wav = scratch_dir() / (std::string(f.name) + ".wav");
    write_file(wav, sine_wav(f.rate, f.channels, frames));
    fs::path file = wav;
    const std::string fmt = f.format;
    if (fmt == "flac") file = encode(std::string(f.name) + ".flac", wav, "flac -s -f --channel-map=none -o {out} {in}");
    if (fmt == "ogg") file = encode(std::string(f.name) + ".ogg", wav, "oggenc -Q -q 4 -o {out} {in}");
    if (fmt == "mp3") file = encode(std::string(f.name) + ".mp3", wav, "lame --quiet -b 128 {in} {out}");

    Harness h;
    h.put_song_file("song", file);
    ASSERT_TRUE(h.load("song", std::nullopt, std::chrono::milliseconds(1500), 0, true)) << f.name;
    const auto played = h.pull_to_end();
    const double expected = static_cast<double>(frames) * 48000.0 / f.rate;
    // Within one poll period (5 ms at 48 kHz) and the converter's edge.
    EXPECT_NEAR(static_cast<double>(played.size()) / 2, expected, 240 + 2) << f.name;
    EXPECT_GT(*std::max_element(played.begin(), played.end()), 0.2f) << "audible";
    h.settle();
    int ended = 0;
    for (const auto& e : h.events()) ended += e.event_type == T::SongEnded;
    EXPECT_EQ(ended, 1) << f.name;
}

INSTANTIATE_TEST_SUITE_P(
    ZonePlayback, EveryFormat,
    ::testing::Values(Fixture{"wav_48k_6ch", "wav", 48000, 6}, Fixture{"wav_22k_mono", "wav", 22050, 1},
                      Fixture{"flac_44k_stereo", "flac", 44100, 2}, Fixture{"flac_48k_6ch", "flac", 48000, 6},
                      Fixture{"ogg_22k_stereo", "ogg", 22050, 2}, Fixture{"ogg_44k_6ch", "ogg", 44100, 6},
                      Fixture{"ogg_48k_mono", "ogg", 48000, 1}, Fixture{"mp3_44k_stereo", "mp3", 44100, 2},
                      Fixture{"mp3_22k_mono", "mp3", 22050, 1}, Fixture{"mp3_48k_stereo", "mp3", 48000, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A stream served up to `stall_after` bytes and then never more.
struct StallingStream {
    explicit StallingStream(const std::string& body, std::size_t stall_after) {
        server = http::testing::TestServer::start();
        http::testing::Route route;
        route.body = body;
        route.stall_after = stall_after;
        server->add("/song", std::move(route));
    }
    std::string url() const { return server->url("/song?sig=x"); }
    std::unique_ptr<http::testing::TestServer> server;
};

TEST(ZonePlayback, AStallAfterTheLoadEndsInLoadFailedAndNoSongEnd) {
    const std::string body = wav16(48000, 2, 48000 * 10, [](std::uint64_t, std::uint16_t) { return 0.25f; });
    // A stream's first read waits for five seconds of audio: the stall comes later.
    Harness h;
    StallingStream stream(body, body.size() * 6 / 10);
    const auto loaded = h.load("remote", stream.url(), std::chrono::seconds(10), 0, true);
    ASSERT_TRUE(loaded) << loaded.error().display();
    // The download monitor sees no progress for five seconds of its clock.
    auto failed = h.advance_until(T::LoadFailed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->play_request_id, 1'700'000'000'000u);
    EXPECT_EQ(failed->position_ms, 0u);
    EXPECT_EQ(failed->position_measured_at, 0u);
    EXPECT_EQ(failed->song_duration, 10000u);
    EXPECT_EQ(h.player->failed_play_request_id(), 1'700'000'000'000u);

    // What was decoded ahead plays (the cancelled download refuses further
    // reads); then the song stops cleanly without SONG_ENDED.
    const auto played = h.pull_to_end();
    EXPECT_GT(played.size(), 0u);
    EXPECT_LT(played.size(), 2u * 48000 * 7);
    h.settle();
    for (const auto& e : h.events()) EXPECT_NE(e.event_type, T::SongEnded);
}

TEST(ZonePlayback, AStallWhileTheDecoderProbesFailsTheLoadOnce) {
    const std::string body = wav16(48000, 2, 48000 * 10, [](std::uint64_t, std::uint16_t) { return 0.25f; });
    Harness h;
    // Stalls before the five seconds a stream's first read waits for.
    StallingStream stream(body, body.size() / 10);
    auto load = runtime::spawn(h.workers, h.player->load_song("remote", stream.url(), std::chrono::seconds(10), 0, true));
    // The stream's clock moves on while its threads, slow on a loaded
    // machine (or under a sanitizer), take their turns.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!load.is_finished() && std::chrono::steady_clock::now() < give_up) {
        h.clock.advance(500ms);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(load.is_finished());
    const auto result = *load.wait();
    ASSERT_FALSE(result);
    h.drain_workers();  // the watcher has had its say
    const auto events = h.events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.event_type == T::LoadFailed; }), 1);
    EXPECT_EQ(h.player->failed_play_request_id(), 1'700'000'000'000u);
    EXPECT_EQ(h.out->playing(), 0u);
}

TEST(ZonePlayback, OneZoneStallsWhileTheOtherPlaysOnWithoutAGap) {
    // Zone 2 streams a song whose download stalls after six of its ten seconds.
    const std::string body = wav16(48000, 2, 48000 * 10, [](std::uint64_t, std::uint16_t) { return 0.125f; });
    Harness h;
    // Declared after the harness: the server stops first and ends the
    // stalled read of zone 2's worker.
    StallingStream stream(body, body.size() * 6 / 10);
    auto zone2 = create_player("zone-2", "device-1", false, h.data_dir, h.data_dir, 48000, h.options());
    zone2.set_event_tx(h.tx);
    zone2.setup_player(*h.handle, 2, {});
    ASSERT_TRUE(runtime::block_on(zone2.load_song("remote", stream.url(), std::chrono::seconds(10), 0, true)));
    // Zone 1 plays a local song of constant 0.25 on the same device.
    h.put_song("local", wav16(48000, 2, 48000 * 14, [](std::uint64_t, std::uint16_t) { return 0.25f; }));
    ASSERT_TRUE(h.load("local", std::nullopt, std::nullopt, 0, true));

    // The pull waits for zone 1's decoded audio only, as the audio thread
    // waits for nobody.
    const auto v = h.pull(2 * 48000 * 12);
    std::size_t both = 0;
    std::size_t alone = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (std::abs(v[i] - 0.375f) < 1e-4f) {
            ++both;
        } else if (std::abs(v[i] - 0.25f) < 1e-4f) {
            ++alone;
        } else {
            ADD_FAILURE() << "zone 1 has a gap at sample " << i << ": " << v[i];
            break;
        }
    }
    EXPECT_GT(both, 0u) << "zone 2 played what arrived";
    EXPECT_GT(alone, 2u * 48000 * 3) << "zone 1 played on alone after zone 2 ran dry";
    zone2.stop();
    h.pull(4800, false);
    // Zone 2's worker may wait in its stalled read until the download
    // monitor gives the stream up; zone 1's song still plays.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (live_song_workers() > 1 && std::chrono::steady_clock::now() < give_up) {
        h.clock.advance(500ms);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_LE(live_song_workers(), 1u);
}

TEST(ZonePlayback, AVolumeThatIsNotANumberSilencesOnlyItsOwnZone) {
    Harness h({.device_channels = 2, .advanced = true, .channels = {0, 1}});
    auto zone2 = create_player("zone-2", "device-1", false, h.data_dir, h.data_dir, 48000, h.options());
    zone2.set_event_tx(h.tx);
    zone2.setup_player(*h.handle, 2, {});
    h.put_song("a", wav16(48000, 2, 48000 * 2, [](std::uint64_t, std::uint16_t) { return 0.25f; }));
    h.put_song("b", wav16(48000, 2, 48000 * 2, [](std::uint64_t, std::uint16_t) { return 0.125f; }));
    ASSERT_TRUE(h.load("a", std::nullopt, std::nullopt, 0, true));
    ASSERT_TRUE(runtime::block_on(zone2.load_song("b", std::nullopt, std::nullopt, 0, true)));
    zone2.set_volume(std::numeric_limits<float>::quiet_NaN());
    h.player->set_channel(1, std::numeric_limits<float>::infinity(), true);
    auto v = h.pull(2 * 9600);
    // Left: zone 1's two channels (0.25 each) summed into channel 0; right:
    // nothing finite from either zone. Never a NaN in the device's mix.
    EXPECT_FLOAT_EQ(v[v.size() - 2], 0.5f);
    EXPECT_FLOAT_EQ(v[v.size() - 1], 0.0f);
    EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](float s) { return std::isfinite(s); }));
    EXPECT_TRUE(std::isnan(zone2.get_volume())) << "the value is kept as sent";
    zone2.stop();
    h.pull(4800, false);
}

TEST(ZonePlayback, TheAudioThreadPullsWithoutAllocating) {
    Harness h({.device_channels = 4, .advanced = true, .channels = {0, 1, 3}});
    h.put_song("s1", sine_wav(44100, 2, 44100 * 8));
    ASSERT_TRUE(h.load("s1", std::nullopt, std::chrono::seconds(8), 0, true));
    h.pull(h.out->block_size());  // starts the pending source
    std::vector<float> buf(h.out->block_size());
    cadro::testing::AllocationCounter counter;
    std::size_t pulled = 0;
    for (int i = 0; pulled < 4u * 48000 * 5; ++i) {
        // Control work happens elsewhere; only the pull is counted.
        if (i == 500 || i == 1500 || i == 2000) {
            counter.stop();
            if (i == 500) h.player->set_channel(1, 0.3f, true);
            if (i == 1500) h.player->pause();
            if (i == 2000) h.player->play();
            counter.resume();
        }
        h.wait_decoded();
        pulled += h.out->mix_block(buf);
    }
    counter.stop();
    EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace qv::multi_channel_player
