// The zone player over a real mixer pulled on the test thread, with songs
// decoded by the real decoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "platform/runtime/testing/time_scale.hpp"
#include "src/multi_channel_player/tests/zone_test_support.hpp"

namespace qv::multi_channel_player {
namespace {

using namespace testing;
using T = PlayerEventType;
// Clock reading in milliseconds that the tests count from. The first load of a fresh harness is
// expected to take it as its play request id, and later expectations are offsets from it.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Stereo, 48 kHz: left 0.25, right 0.125 (constant, so routing is exact).
std::string dc_song(std::uint64_t frames, std::uint32_t rate = 48000) {
    // The callback gets the frame and the channel. In a stereo pull the last sample is a right
    // one, so tests that read v.back() expect 0.125 times the volume; in advanced mode a routed
    // channel carries the sum of both sides, 0.25 + 0.125 = 0.375.
    return wav16(rate, 2, frames, [](std::uint64_t, std::uint16_t c) { return c == 0 ? 0.25f : 0.125f; });
}
// Stereo, 48 kHz: both channels ramp by 1/32768 every 16 frames, so a value
// tells where in the song it comes from.
std::string ramp_song(std::uint64_t frames) {
    // Frame 144000 (3 s) gives 144000 / 16 = 9000, so 9000 / 32768, about 0.2747. The ramp wraps
    // only after 16 * 32768 = 524288 frames, nearly 11 s, so each step value is unique within the
    // 5 s songs used here. The first 16 frames are zero and cannot be told from silence.
    return wav16(48000, 2, frames, [](std::uint64_t f, std::uint16_t) {
        return static_cast<float>((f / 16) % 32768) / 32768.0f;
    });
}

// Set-up with channels 0 and 2 of four must list all four: the chosen ones at full volume and
// enabled, the others at 0 and disabled. Indices into the snapshots are therefore device channel
// numbers, which the other channel tests rely on.
TEST(ZonePlayerSetup, AdvancedModeListsEveryDeviceChannel) {
    Harness h({.device_channels = 4, .advanced = true, .channels = {0, 2}});
    const std::vector<ChannelData> want{{1.0f, true}, {0.0f, false}, {1.0f, true}, {0.0f, false}};
    EXPECT_EQ(h.player->channel_data_snapshot(), want);
    EXPECT_EQ(h.player->channel_volumes_snapshot(), (std::vector<float>{1.0f, 0.0f, 1.0f, 0.0f}));
    // Reading the events also clears them, so each later call shows only what happened since. Many
    // tests call this without using the result, just to drop the events of their preparation.
    auto events = h.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event_type, T::ChannelVolumesChanged);
    EXPECT_EQ(events[0].channel_data, want);
    EXPECT_EQ(events[0].play_status, PlayStatus::Stopped);

    h.player->setup_player(*h.handle, 4, {1});  // a second set-up changes nothing
    EXPECT_EQ(h.player->channel_data_snapshot(), want);
    EXPECT_TRUE(h.events().empty());
}

TEST(ZonePlayerSetup, ChannelsOutsideTheDeviceAndSimpleMode) {
    Harness beyond({.device_channels = 2, .advanced = true, .channels = {5}});
    // Channel 5 does not exist on a two-channel device. It is left out without growing the list,
    // and both real channels stay disabled.
    EXPECT_EQ(beyond.player->channel_data_snapshot(), (std::vector<ChannelData>{{0.0f, false}, {0.0f, false}}));
    Harness simple({.device_channels = 2, .advanced = false, .channels = {0, 1}});
    // Simple mode keeps no channel list even when channels are passed in, so there is nothing to
    // announce and set-up sends no event.
    EXPECT_TRUE(simple.player->channel_data_snapshot().empty());
    EXPECT_TRUE(simple.events().empty());
    EXPECT_EQ(simple.player->play_status(), PlayStatus::Stopped);
    EXPECT_EQ(simple.player->get_position_ms(), 0u);
}

TEST(ZonePlayerLoad, WithoutAutoplayTheSongWaitsPaused) {
    Harness h;
    h.put_song("s1", dc_song(48000));
    // With start position 0 the load needs no seek, so it can finish without anybody pulling
    // audio. Loads with a later start position have to be run beside a pulling loop.
    ASSERT_TRUE(h.load("s1", std::nullopt, std::chrono::seconds(215), 0, false));
    const auto events = h.events();
    // The order is part of the contract: the request id is announced first, then loading, then the
    // chain's initial position report, and only then the resulting play state.
    ASSERT_EQ(types(events), (std::vector<T>{T::PlayRequestIdChanged, T::Loading, T::TimeUpdate, T::Paused}));
    for (const auto& e : events) {
        EXPECT_EQ(e.play_request_id, kNow);
        EXPECT_EQ(*e.song_id, "s1");
        EXPECT_EQ(*e.player_id, "zone-1");
        EXPECT_EQ(*e.device_id, "device-1");
        EXPECT_EQ(e.position_ms, 0u);
    }
    EXPECT_EQ(events[0].play_status, PlayStatus::Stopped);  // the sink held nothing yet
    EXPECT_EQ(events[1].play_status, PlayStatus::Loading);
    EXPECT_EQ(events[2].song_duration, 215000u);
    // A position report carries neither channel data nor play status, while PAUSED carries both.
    // In simple mode its channel data is present but empty, which is different from absent.
    EXPECT_FALSE(events[2].channel_data.has_value());
    EXPECT_FALSE(events[2].play_status.has_value());
    EXPECT_EQ(events[3].play_status, PlayStatus::Paused);
    EXPECT_EQ(events[3].song_duration, 215000u);
    EXPECT_EQ(events[3].channel_data, std::vector<ChannelData>{});

    // 9600 samples are 4800 stereo frames, or 100 ms. The song holds no zero samples, so complete
    // silence proves that nothing of it leaked out while paused.
    auto quiet = h.pull(9600);
    EXPECT_TRUE(std::all_of(quiet.begin(), quiet.end(), [](float s) { return s == 0.0f; }));
}

TEST(ZonePlayerLoad, AutoplayWithAStartPosition) {
    Harness h;
    h.put_song("s1", ramp_song(48000 * 5));
    // Without a duration: PLAYING carries none, TIME_UPDATE carries 0.
    auto load = runtime::spawn(h.workers, h.player->load_song("s1", std::nullopt, std::nullopt, 3000, true));
    // A start position makes the load seek, and a seek is carried out by the audio side. The load
    // therefore runs on a worker while this thread pulls; waiting for it here without pulling
    // would leave the seek unanswered.
    ASSERT_TRUE(h.pull_until_done(load));
    const auto events = h.events();
    ASSERT_EQ(types(events), (std::vector<T>{T::PlayRequestIdChanged, T::Loading, T::TimeUpdate, T::Playing, T::Seeked}));
    EXPECT_EQ(events[2].song_duration, 0u);
    EXPECT_EQ(events[3].play_status, PlayStatus::Playing);
    EXPECT_FALSE(events[3].song_duration.has_value());
    // Read after the seek while the song plays on.
    EXPECT_GE(events[4].position_ms, 2999u);
    // Allows for the audio that is pulled between the seek taking effect and the position being
    // read.
    EXPECT_LT(events[4].position_ms, 3500u);
}

// Pulls `samples` at a time, as the audio thread would, until one pull holds
// sound: after a flush the ring refills to the zone's resume amount before
// the zone plays again, however slowly the decoder (a sanitizer build) goes.
std::vector<float> pull_until_heard(Harness& h, std::size_t samples) {
    // The limit is scaled for slow builds. When it passes, the last silent buffer is returned, so
    // the caller's own assertion fails and the test does not hang.
    const auto until = std::chrono::steady_clock::now() + test_time::scaled(std::chrono::seconds(10));
    for (;;) {
        auto v = h.pull(samples);
        if (std::any_of(v.begin(), v.end(), [](float x) { return x != 0.0f; }) ||
            std::chrono::steady_clock::now() > until)
            return v;
        // Gives the decode worker time to refill the ring; pulling without a break would only
        // collect more silence.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(ZonePlayerLoad, PausedAtAStartPositionWithTheRingFlushed) {
    Harness h;
    h.put_song("s1", ramp_song(48000 * 5));
    auto load = runtime::spawn(h.workers, h.player->load_song("s1", std::nullopt, std::chrono::seconds(5), 3000, false));
    ASSERT_TRUE(h.pull_until_done(load));
    const auto events = h.events();
    // SEEKED comes after PAUSED because the song is first placed in the sink at position 0 and
    // then moved to the start position. That is why PAUSED still reports 0 ms and only SEEKED
    // reports 3000.
    ASSERT_EQ(types(events), (std::vector<T>{T::PlayRequestIdChanged, T::Loading, T::TimeUpdate, T::Paused, T::Seeked}));
    EXPECT_EQ(events[3].position_ms, 0u);
    EXPECT_EQ(events[3].song_duration, 5000u);
    EXPECT_NEAR(static_cast<double>(events[4].position_ms), 3000.0, 1.0);
    EXPECT_EQ(events[4].play_status, PlayStatus::Paused);

    // Everything decoded before the seek is gone: the first sample heard
    // comes from 3 s into the song.
    h.player->play();
    auto after = pull_until_heard(h, 4800);
    // Frame 3 * 48000 = 144000 lies on ramp step 9000, so about 0.2747 is expected. Audio left
    // over from before the seek would start near 0 instead.
    const float expected = static_cast<float>((3 * 48000 / 16) % 32768) / 32768.0f;
    // Skips the silence of the refilling ring. Both channels carry the same ramp, so it does not
    // matter which one the first sound falls on. The tolerance of two steps equals 32 frames,
    // under 1 ms.
    const auto first = std::find_if(after.begin(), after.end(), [](float s) { return s != 0.0f; });
    ASSERT_NE(first, after.end());
    EXPECT_NEAR(*first, expected, 2.0f / 32768.0f);
}

TEST(ZonePlayerReports, TimeUpdateEveryTwoSecondsAndOneSongEnd) {
    Harness h;
    // 240100 frames last just over 5 s, so the reports due at 2000 and 4000 ms fit and the one at
    // 6000 ms does not. The reported duration stays 5000 because it comes from the load call and
    // not from the decoded length.
    h.put_song("s1", dc_song(48000 * 5 + 100));
    ASSERT_TRUE(h.load("s1", std::nullopt, std::chrono::seconds(5), 0, true));
    const auto played = h.pull_to_end();
    // The pulled samples are interleaved, hence the division by two. The tolerance of 240 frames
    // is 5 ms.
    EXPECT_NEAR(static_cast<double>(played.size()) / 2, 48000.0 * 5 + 100, 240);
    // The audio side only counts reports and the song's worker sends them, so events read straight
    // after the last pull could miss the final ones.
    h.settle();
    std::vector<std::uint64_t> positions;
    int ended = 0;
    for (const auto& e : h.events()) {
        if (e.event_type == T::TimeUpdate) {
            positions.push_back(e.position_ms);
            EXPECT_EQ(e.play_request_id, kNow);
            EXPECT_EQ(e.song_duration, 5000u);
        }
        if (e.event_type == T::SongEnded) {
            ++ended;
            // The end report carries zeros for both the position and its measuring time; it does
            // not tell where the song ended.
            EXPECT_EQ(e.position_ms, 0u);
            EXPECT_EQ(e.position_measured_at, 0u);
            EXPECT_EQ(e.song_duration, 5000u);
            EXPECT_FALSE(e.channel_data.has_value());
            EXPECT_FALSE(e.play_status.has_value());
        }
    }
    EXPECT_EQ(positions, (std::vector<std::uint64_t>{0, 2000, 4000}));
    EXPECT_EQ(ended, 1);
    // The ended source still counts as the sink's source.
    EXPECT_EQ(h.player->play_status(), PlayStatus::Playing);
    // The status still reads Playing, so play() changes nothing and stays silent. pause() does
    // change the state of the ended source and is reported.
    h.player->play();
    EXPECT_TRUE(h.events().empty());
    h.player->pause();
    EXPECT_EQ(types(h.events()), std::vector<T>{T::Paused});
}

TEST(ZonePlayerTransport, PauseTwiceAndStopTwice) {
    Harness h;
    h.put_song("s1", dc_song(48000 * 3));
    ASSERT_TRUE(h.load("s1", std::nullopt, std::chrono::seconds(3), 0, true));
    h.pull(48000);
    h.events();
    h.player->pause();
    h.player->pause();
    auto events = h.events();
    // Repeated pauses, and likewise repeated plays, are reported once: only a change of state
    // sends an event.
    ASSERT_EQ(types(events), std::vector<T>{T::Paused});
    EXPECT_EQ(events[0].play_status, PlayStatus::Paused);
    h.player->play();
    h.player->play();
    EXPECT_EQ(types(h.events()), std::vector<T>{T::Playing});

    h.player->stop();
    h.player->stop();
    events = h.events();
    // Unlike pause, every stop is reported. The first event still names the song it stopped; by
    // the second the player has cleared it, so that one carries an empty song id and request id 0.
    ASSERT_EQ(types(events), (std::vector<T>{T::Stopped, T::Stopped}));
    EXPECT_EQ(*events[0].song_id, "s1");
    EXPECT_EQ(events[0].play_request_id, kNow);
    EXPECT_EQ(events[0].play_status, PlayStatus::Stopped);
    EXPECT_EQ(*events[1].song_id, "");
    EXPECT_EQ(events[1].play_request_id, 0u);
    // The mixer lets go of the source only while it is being pulled, so the playing count is read
    // after this call. The first 480 samples, 5 ms of stereo, may still hold the tail of the song
    // and are not checked.
    auto rest = h.pull(4800);
    EXPECT_EQ(h.out->playing(), 0u);
    EXPECT_TRUE(std::all_of(rest.begin() + 480, rest.end(), [](float s) { return s == 0.0f; }));
    h.settle();
    for (const auto& e : h.events()) EXPECT_NE(e.event_type, T::SongEnded) << "a stopped song does not end";
}

TEST(ZonePlayerTransport, VolumeBelongsToTheSource) {
    Harness h;
    EXPECT_EQ(h.player->get_volume(), 1.0f);
    h.player->set_volume(0.3f);  // nothing loaded: dropped
    h.put_song("s1", dc_song(48000));
    ASSERT_TRUE(h.load("s1", std::nullopt, std::nullopt, 0, true));
    // The volume of 0.3 set before the load was not remembered, so the first song starts at 1.0. A
    // later song takes over the volume of the one it replaces, as the second load shows with 0.5.
    EXPECT_EQ(h.player->get_volume(), 1.0f);
    h.player->set_volume(0.5f);
    auto v = h.pull(4800);
    EXPECT_FLOAT_EQ(v.back() , 0.125f * 0.5f);
    h.put_song("s2", dc_song(48000));
    ASSERT_TRUE(h.load("s2", std::nullopt, std::nullopt, 0, true));
    EXPECT_EQ(h.player->get_volume(), 0.5f) << "the next song starts at the volume it replaces";
}

// Without a song the two calls differ: play() sends nothing, while pause() still sends PAUSED,
// whose status field then says Stopped.
TEST(ZonePlayerTransport, PauseWithoutASongReportsStopped) {
    Harness h;
    h.player->play();
    EXPECT_TRUE(h.events().empty());
    h.player->pause();
    const auto events = h.events();
    ASSERT_EQ(types(events), std::vector<T>{T::Paused});
    EXPECT_EQ(events[0].play_status, PlayStatus::Stopped);
    EXPECT_EQ(events[0].position_ms, 0u);
}

TEST(ZonePlayerSeek, SeekedAtTheTargetThenTimeUpdatesFromThere) {
    Harness h;
    h.put_song("s1", dc_song(48000 * 10));
    ASSERT_TRUE(h.load("s1", std::nullopt, std::chrono::seconds(10), 0, true));
    // Two channels times 48000 frames times 2 s is 192000 samples, just enough to reach the second
    // report.
    h.pull(2 * 48000 * 2);  // reports at 0 and 2000 ms
    h.player->pause();
    // Another 20 ms of pulling lets the audio side take up the pause; the events gathered so far
    // are then dropped so that the seek is looked at alone.
    h.pull(2 * 480 * 2);
    h.events();
    // Paused, the audio thread still polls and carries the seek out.
    ASSERT_TRUE(h.seek_while_pulling(6500));
    auto seeked = h.wait_for(T::Seeked);
    ASSERT_TRUE(seeked);
    EXPECT_NEAR(static_cast<double>(seeked->position_ms), 6500.0, 1.0);
    EXPECT_EQ(seeked->play_status, PlayStatus::Paused);
    h.player->play();
    // Three seconds are pulled because reports are 2 s apart: at least one must fall due after the
    // seek, wherever the counting stands.
    h.pull(2 * 48000 * 3);
    std::optional<PlayerEvent> update;
    do {
        update = h.wait_for(T::TimeUpdate);
    } while (update && update->position_ms <= 2000);  // reports counted before the pause
    ASSERT_TRUE(update);
    // The added 1 accepts a target that was rounded down by one millisecond. The upper bound is
    // one 2000 ms report period past the target plus 100 ms of slack.
    EXPECT_GE(update->position_ms + 1, 6500u);
    EXPECT_LT(update->position_ms, 6500u + 2100u);
}

TEST(ZonePlayerSeek, PastTheEndAndATruncatedSongBothEndOnce) {
    Harness h;
    std::string truncated = dc_song(48000 * 2);
    // Cutting the bytes in half leaves the header and about one second of samples, so the end of
    // the data comes long before the length the header states.
    truncated.resize(truncated.size() / 2);  // the header promises two seconds
    h.put_song("s1", truncated);
    ASSERT_TRUE(h.load("s1", std::nullopt, std::chrono::seconds(2), 0, false));
    // A target beyond the end is not an error: the seek succeeds and leaves the song at its end.
    // Playing then yields less than 4800 frames, 100 ms, before the single end report.
    ASSERT_TRUE(h.seek_while_pulling(20000));
    h.player->play();
    const auto played = h.pull_to_end();
    EXPECT_LT(played.size(), 2u * 4800);
    h.settle();
    int ended = 0;
    for (const auto& e : h.events()) ended += e.event_type == T::SongEnded;
    EXPECT_EQ(ended, 1);

    Harness t;
    t.put_song("s2", truncated);
    ASSERT_TRUE(t.load("s2", std::nullopt, std::chrono::seconds(2), 0, true));
    // Played from the start, the cut song lasts for the samples that are really there, about 48000
    // frames, and then ends normally instead of failing or waiting for the rest.
    EXPECT_NEAR(static_cast<double>(t.pull_to_end().size()) / 2, 48000.0, 240);
    t.settle();
    ended = 0;
    for (const auto& e : t.events()) ended += e.event_type == T::SongEnded;
    EXPECT_EQ(ended, 1);
}

TEST(ZonePlayerSeek, WithoutAnswerItIsAnErrorAndThePositionStays) {
    Harness h;
    h.put_song("s1", dc_song(48000 * 10));
    ASSERT_TRUE(h.load("s1", std::nullopt, std::chrono::seconds(10), 0, false));
    h.events();
    // Nobody pulls: the seek waits for the audio thread until its time limit.
    auto job = runtime::spawn(h.workers, h.player->seek(4000));
    // The time limit runs on the harness clock, which moves one second per turn, so the 10000 ms
    // limit is passed after about ten turns. The 5000 turns are only a cap that keeps a seek that
    // never returns from hanging the test.
    for (int i = 0; i < 5000 && !job.is_finished(); ++i) {
        h.clock.advance(1s);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(job.is_finished());
    const auto result = *job.wait();
    ASSERT_FALSE(result);
    // A seek that gets no answer is Kind::Other. SeekError is the kind expected when the source
    // itself refuses, as with the FLAC song in the next test.
    EXPECT_EQ(result.error().kind, MultiChannelPlayerError::Kind::Other);
    EXPECT_EQ(result.error().display(), "[MultiChannelPlayerError] Other: Seek to 4000 ms got no answer within 10000 ms");
    EXPECT_TRUE(h.events().empty()) << "no SEEKED";
    EXPECT_EQ(h.player->get_position_ms(), 0u);
}

TEST(ZonePlayerSeek, FormatsThatCannotSeekAndNothingLoaded) {
    Harness h;
    EXPECT_TRUE(runtime::block_on(h.player->seek(1000))) << "nothing loaded: success";
    EXPECT_TRUE(h.events().empty());
    const fs::path wav = scratch_dir() / "seekless.wav";
    write_file(wav, dc_song(48000 * 2));
    // The WAV is re-encoded with the flac command-line tool, which must be installed where the
    // test runs. Start position 0 in the following load matters, since any other would need the
    // very seek that this source refuses.
    h.put_song_file("f1", encode("seekless.flac", wav, "flac -s -f -o {out} {in}"));
    ASSERT_TRUE(h.load("f1", std::nullopt, std::nullopt, 0, true));
    h.events();
    const auto result = h.seek_while_pulling(500);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, MultiChannelPlayerError::Kind::SeekError);
    // Only the fixed beginning of the message is compared; what follows depends on the source.
    EXPECT_NE(result.error().display().find("Seeking is not supported by source: "), std::string::npos);
    for (const auto& e : h.events()) EXPECT_NE(e.event_type, T::Seeked);
}

TEST(ZonePlayerChannels, SetEnableDisableAndOutOfRange) {
    Harness h({.device_channels = 4, .advanced = true, .channels = {0}});
    h.events();
    h.player->set_channel(1, 0.5f, true);  // set_channel_volume
    EXPECT_EQ(h.player->channel_data_snapshot()[1], (ChannelData{0.5f, true}));
    EXPECT_EQ(h.player->channel_volumes_snapshot()[1], 0.5f);
    h.player->set_channel(1, 0.0f, false);  // disable
    EXPECT_EQ(h.player->channel_data_snapshot()[1], (ChannelData{0.0f, false}));
    h.player->set_channel(1, 1.0f, true);  // enable
    EXPECT_EQ(h.player->channel_data_snapshot()[1], (ChannelData{1.0f, true}));
    const auto before = h.player->channel_data_snapshot();
    // An index past the last channel changes nothing but is still announced: the four expected
    // events are the three changes above plus this one, which carries the unchanged list.
    h.player->set_channel(7, 0.2f, true);
    EXPECT_EQ(h.player->channel_data_snapshot(), before);
    const auto events = h.events();
    ASSERT_EQ(events.size(), 4u);
    for (const auto& e : events) EXPECT_EQ(e.event_type, T::ChannelVolumesChanged);
    EXPECT_EQ(events[3].channel_data, before);

    Harness simple;
    // In simple mode there is no list to change, so the call is dropped without an event, unlike
    // the out-of-range index in advanced mode.
    simple.player->set_channel(0, 0.5f, true);
    EXPECT_TRUE(simple.events().empty());
    EXPECT_TRUE(simple.player->channel_data_snapshot().empty());
}

TEST(ZonePlayerChannels, StereoSongRoutedToChannelsThreeAndFourOfEight) {
    // Channel numbers count from 0, so 2 and 3 are the third and fourth outputs.
    Harness h({.device_channels = 8, .advanced = true, .channels = {2, 3}});
    h.put_song("s1", dc_song(48000 * 2));
    ASSERT_TRUE(h.load("s1", std::nullopt, std::nullopt, 0, true));
    auto v = h.pull(8 * 48000);
    std::size_t heard = 0;
    // Each step of eight samples is one device frame. The unrouted channels are checked in every
    // frame, also in the silent ones before the song is heard.
    for (std::size_t i = 0; i < v.size(); i += 8) {
        for (int c : {0, 1, 4, 5, 6, 7}) ASSERT_EQ(v[i + c], 0.0f) << "channel " << c << " at frame " << i / 8;
        if (v[i + 2] != 0.0f) {
            ++heard;
            // Routing does not keep left and right apart: each enabled channel gets the sum of the
            // song's two channels, 0.25 + 0.125, times its own volume.
            ASSERT_FLOAT_EQ(v[i + 2], 0.375f);
            ASSERT_FLOAT_EQ(v[i + 3], 0.375f);
        }
    }
    // One second, 48000 frames, was pulled, so fewer than 1000 frames, about 21 ms, may be silent.
    EXPECT_GT(heard, 47000u);

    // A channel volume is heard within 50 ms of audio.
    h.player->set_channel(3, 0.5f, true);
    // 4800 frames are 100 ms, two of the 50 ms refresh periods, so the new volume must have been
    // picked up by the last frame wherever in a period the change fell. There channel 3 gives
    // 0.375 * 0.5 = 0.1875 and channel 2 is untouched.
    v = h.pull(8 * 2400 + 8 * 2400);
    EXPECT_FLOAT_EQ(v[v.size() - 8 + 3], 0.1875f);
    EXPECT_FLOAT_EQ(v[v.size() - 8 + 2], 0.375f);
}

// Advanced mode set up with no channels has no map to route by, and the load fails. This differs
// from a map whose channels are all disabled, which loads and plays silently in the next test.
TEST(ZonePlayerChannels, AdvancedModeWithoutAChannelMapRefusesTheLoad) {
    Harness h({.device_channels = 2, .advanced = true, .channels = {}});
    h.put_song("s1", dc_song(4800));
    const auto result = h.load("s1", std::nullopt, std::chrono::seconds(1), 0, true);
    ASSERT_FALSE(result);
    const auto events = h.events();
    ASSERT_EQ(types(events), (std::vector<T>{T::PlayRequestIdChanged, T::Loading, T::LoadFailed}));
    EXPECT_EQ(events[2].play_request_id, kNow);
    EXPECT_EQ(events[2].song_duration, 1000u);
    // The failed request is also recorded in the player, under the same id that LOAD_FAILED
    // carries.
    EXPECT_EQ(h.player->failed_play_request_id(), kNow);
    EXPECT_EQ(h.out->playing(), 0u);
}

TEST(ZonePlayerChannels, AllChannelsDisabledPlaysSilentlyWithThePositionAdvancing) {
    Harness h({.device_channels = 4, .advanced = true, .channels = {1}});
    h.player->set_channel(1, 0.0f, false);  // disable_channel: the map stays, every channel off
    h.put_song("s1", dc_song(48000 * 3));
    h.events();
    ASSERT_TRUE(h.load("s1", std::nullopt, std::chrono::seconds(3), 0, true));
    const auto seen = types(h.events());
    EXPECT_NE(std::find(seen.begin(), seen.end(), T::Playing), seen.end());
    EXPECT_EQ(std::find(seen.begin(), seen.end(), T::LoadFailed), seen.end());
    EXPECT_EQ(h.player->play_status(), PlayStatus::Playing);

    const auto v = h.pull(4 * 48000);
    EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](float s) { return s == 0.0f; }));
    EXPECT_EQ(h.out->playing(), 1u) << "the song is playing, only silently";
    // One second was pulled; the 50 ms of slack covers the delay before the song starts and the
    // coarseness of the position.
    EXPECT_GE(h.player->get_position_ms(), 950u);

    // Enabling a channel is heard on the song already playing.
    h.player->set_channel(1, 1.0f, true);
    // Again 100 ms, two refresh periods, so the last frame must hear the change. The song was
    // never stopped: silence came only from multiplying by a volume of 0, which is why no new load
    // is needed.
    const auto heard = h.pull(4 * 4800);
    EXPECT_FLOAT_EQ(heard[heard.size() - 4 + 1], 0.375f);
    EXPECT_EQ(heard[heard.size() - 4], 0.0f);
}

TEST(ZonePlayerLoad, SongDurationsKeepWholeSecondsAndSaturateOnlyBeyondTheirUnits) {
    using Secs = std::chrono::duration<std::uint64_t>;
    constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
    // One duration in two units: milliseconds for the events and nanoseconds for time arithmetic.
    // Each has its own limit, so one may saturate while the other is still exact.
    struct Case {
        const char* name;
        SongDuration duration;
        std::uint64_t ms;
        std::chrono::nanoseconds ns;
    };
    // 1,500,999,999 ns is cut to 1500 ms, not rounded up. 10^10 s is 10^13 ms, which fits, but
    // 10^19 ns exceeds the signed 64-bit limit of about 9.22 * 10^18 and saturates. The largest
    // 64-bit count of seconds overflows both units, and a negative duration becomes 0 in both.
    const Case cases[] = {
        {"zero", Secs(0), 0, std::chrono::nanoseconds(0)},
        {"a song", Secs(215), 215'000, std::chrono::seconds(215)},
        {"a fraction", std::chrono::nanoseconds(1'500'999'999), 1500, std::chrono::nanoseconds(1'500'999'999)},
        {"negative", std::chrono::nanoseconds(-5), 0, std::chrono::nanoseconds(0)},
        {"beyond nanoseconds", Secs(10'000'000'000), 10'000'000'000'000, std::chrono::nanoseconds::max()},
        {"beyond milliseconds", Secs(kMaxU64), kMaxU64, std::chrono::nanoseconds::max()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.duration.whole_ms(), c.ms) << c.name;
        EXPECT_EQ(c.duration.saturated_ns(), c.ns) << c.name;
    }

    // The load reports the whole duration the page sent.
    Harness h;
    h.put_song("s1", dc_song(4800));
    ASSERT_TRUE(runtime::block_on(h.player->load_song("s1", std::nullopt, Secs(10'000'000'000), 0, false)));
    const auto events = h.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event_type, T::Paused);
    // The event must carry the exact millisecond value and not one derived from the saturated
    // nanoseconds, which would be about 9.22 * 10^12.
    EXPECT_EQ(events.back().song_duration, 10'000'000'000'000u);
}

TEST(ZonePlayerLoad, BackToBackFailingLoadsInOneMillisecondEachEndInLoadFailed) {
    Harness h;
    // The clock stands still, as it does for loads sent within one
    // millisecond; each load still gets an id of its own.
    constexpr int kLoads = 200;
    for (int i = 0; i < kLoads; ++i) {
        const auto result = h.load("missing-" + std::to_string(i), std::nullopt, std::chrono::seconds(9), 0, true);
        ASSERT_FALSE(result);
    }
    h.settle();
    // Grouping by id shows both properties at once: if two loads shared an id the map would hold
    // fewer than 200 entries, and because std::map walks its keys in ascending order the ids can
    // be compared with a running counter.
    std::map<std::uint64_t, std::vector<T>> by_request;
    for (const auto& e : h.events()) by_request[e.play_request_id].push_back(e.event_type);
    ASSERT_EQ(by_request.size(), static_cast<std::size_t>(kLoads));
    std::uint64_t expected_id = kNow;
    for (const auto& [id, seen] : by_request) {
        EXPECT_EQ(id, expected_id++) << "ids count up from the clock when it stands still";
        EXPECT_EQ(seen, (std::vector<T>{T::PlayRequestIdChanged, T::Loading, T::LoadFailed})) << id;
    }
    // 200 loads use the ids from kNow to kNow + 199, and the last of them is the one remembered as
    // failed.
    EXPECT_EQ(h.player->failed_play_request_id(), kNow + kLoads - 1);

    // A clock that moves on again is followed; one set back is not.
    h.now = kNow + 5000;
    ASSERT_FALSE(h.load("missing-later"));
    // An id is the larger of the clock and the previous id plus one. Here the clock, at kNow +
    // 5000, is ahead of kNow + 200 and wins; after it is set back, the previous id wins and gives
    // kNow + 5001.
    EXPECT_EQ(h.player->play_request_id(), kNow + 5000);
    h.now = kNow;
    ASSERT_FALSE(h.load("missing-earlier"));
    EXPECT_EQ(h.player->play_request_id(), kNow + 5001);
}

TEST(ZonePlayerLoad, FailuresEndTheRequestWithLoadFailed) {
    Harness h;
    // No sink: refused before any event.
    auto bare = create_player("z", "d", false, h.data_dir, h.data_dir, 48000, h.options());
    // The sender is connected so that an event would be seen if one were sent; the refusal for the
    // missing sink has to come before the first of them.
    bare.set_event_tx(h.tx);
    const auto no_sink = runtime::block_on(bare.load_song("x", std::nullopt, std::nullopt, 0, true));
    ASSERT_FALSE(no_sink);
    EXPECT_EQ(no_sink.error().display(), "[MultiChannelPlayerError] NotInitialized: Sink not initialized");
    EXPECT_TRUE(h.events().empty());

    // A song that plays on while the next ones fail.
    h.put_song("good", dc_song(48000 * 4));
    ASSERT_TRUE(h.load("good", std::nullopt, std::nullopt, 0, true));
    // Gets the good song going before the failures begin, so that each failing load can be checked
    // against a song that is really playing.
    h.pull(4800);
    h.events();

    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // none: no file, no URL
        MultiChannelPlayerError::Kind kind;
        const char* display;
    };
    const std::string truncated_header = dc_song(48000).substr(0, 30);
    // A quiet song (a low tone under faint noise) whose first 4 KiB, its
    // header among them, were zeroed: its small negative samples are full of
    // bytes an MP3 frame starts with, and libmpg123 on its own plays it.
    std::uint32_t x = 30;
    std::string zeroed = wav16(44100, 2, 44100 * 10, [&x](std::uint64_t f, std::uint16_t) {
        // A linear congruential generator in wrapping 32-bit arithmetic. The start value is fixed,
        // so every run builds the same bytes, and each sample advances it by one step.
        x = x * 1664525u + 1013904223u;
        const double tone = 30 * std::sin(2 * M_PI * 110 * static_cast<double>(f) / 44100);
        // The noise part lies between -32 and 31 and the tone between -30 and 30, so the samples
        // stay within about 62 steps of zero, and the small negative ones have a high byte of
        // 0xFF.
        return static_cast<float>(static_cast<std::int16_t>(tone + static_cast<int>((x >> 20) % 64) - 32)) / 32768.0f;
    });
    std::fill_n(zeroed.begin(), 4096, '\0');
    // The cases fail at successive stages: no bytes to read, bytes in no known format, then a
    // valid WAV header with no frames behind it. Only the first is Kind::Other; the rest are
    // decoder errors.
    for (const Case& c : {Case{"missing", std::nullopt, MultiChannelPlayerError::Kind::Other,
                               "[MultiChannelPlayerError] Other: Could not read song missing: no local file or signed "
                               "URL available"},
                          Case{"text", std::string("this is not audio at all, just words. ") + std::string(4000, 'x'),
                               MultiChannelPlayerError::Kind::DecoderError,
                               "[MultiChannelPlayerError] DecoderError: Unrecognized format"},
                          Case{"zeroed", zeroed, MultiChannelPlayerError::Kind::DecoderError,
                               "[MultiChannelPlayerError] DecoderError: Unrecognized format"},
                          Case{"empty", dc_song(0), MultiChannelPlayerError::Kind::DecoderError,
                               "[MultiChannelPlayerError] DecoderError: The song holds no samples"}}) {
        // Moving the clock a full second past the previous id makes the new request id equal to
        // the clock, so it can be compared with h.now below.
        h.now += 1000;
        if (c.bytes) h.put_song(c.name, *c.bytes);
        const auto result = h.load(c.name, std::nullopt, std::chrono::seconds(9), 0, true);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name;
        EXPECT_EQ(result.error().display(), c.display);
        const auto events = h.events();
        std::vector<T> load_events;
        for (const auto& e : events) {
            // The good song is still playing, and its position reports may fall between the events
            // of this load. They belong to another request and are left out.
            if (e.event_type != T::TimeUpdate) load_events.push_back(e.event_type);
        }
        ASSERT_EQ(load_events, (std::vector<T>{T::PlayRequestIdChanged, T::Loading, T::LoadFailed})) << c.name;
        const auto failed = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.event_type == T::LoadFailed; });
        EXPECT_EQ(failed->play_request_id, h.now.load());
        EXPECT_EQ(failed->position_ms, 0u);
        EXPECT_EQ(failed->position_measured_at, 0u);
        EXPECT_EQ(failed->song_duration, 9000u);
        EXPECT_EQ(failed->play_status, PlayStatus::Playing) << "the previous song's status";
        EXPECT_EQ(h.player->failed_play_request_id(), h.now.load());
        // The previous song still plays.
        auto v = h.pull(960);
        // The failed load must not have touched the old source: it is still heard, at full volume.
        EXPECT_FLOAT_EQ(v.back(), 0.125f);
    }
}

TEST(ZonePlayerLoad, WithoutAnEventSenderTheSongIsRecordedButNotLoaded) {
    Harness h;
    auto quiet = create_player("z", "d", false, h.data_dir, h.data_dir, 48000, h.options());
    quiet.setup_player(*h.handle, 2, {});
    h.put_song("s1", dc_song(4800));
    const auto result = runtime::block_on(quiet.load_song("s1", std::nullopt, std::nullopt, 0, true));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "[MultiChannelPlayerError] NotInitialized: Event tx not initialized");
    // The song and its request id are stored before the missing sender is noticed, so they remain
    // after the refusal although nothing reached the sink.
    EXPECT_EQ(*quiet.current_song_id_or_empty(), "s1");
    EXPECT_EQ(quiet.play_request_id(), kNow);
    EXPECT_EQ(quiet.play_status(), PlayStatus::Stopped);
    EXPECT_TRUE(h.events().empty());
}

TEST(ZonePlayerLoad, ANewSongStopsThePreviousOneWithoutItsEnd) {
    Harness h;
    h.put_song("a", dc_song(48000 * 4));
    // A constant negative level in both channels cannot be mistaken for song a, whose samples are
    // all positive, nor for a mix of the two.
    h.put_song("b", wav16(48000, 2, 48000 * 4, [](std::uint64_t, std::uint16_t) { return -0.5f; }));
    ASSERT_TRUE(h.load("a", std::nullopt, std::nullopt, 0, true));
    h.pull(48000);
    h.now += 5;
    ASSERT_TRUE(h.load("b", std::nullopt, std::nullopt, 0, true));
    auto v = h.pull(9600);
    EXPECT_EQ(h.out->playing(), 1u);
    EXPECT_FLOAT_EQ(v.back(), -0.5f);
    // The first 960 samples, 10 ms of stereo, are left for the changeover. After that every sample
    // must come from b alone.
    EXPECT_TRUE(std::all_of(v.begin() + 960, v.end(), [](float s) { return s == -0.5f; }));
    h.pull_to_end();
    h.settle();
    int ended = 0;
    for (const auto& e : h.events()) {
        if (e.event_type == T::SongEnded) {
            ++ended;
            EXPECT_EQ(*e.song_id, "b");
        }
    }
    // Replacing a song is not an end: b is then played out in full, and its end is the only one
    // reported.
    EXPECT_EQ(ended, 1);
}

// The threads of this process.
std::size_t thread_count() {
    std::size_t n = 0;
    // Linux keeps one directory per thread of the process there, so counting the entries counts
    // the threads, those of the test harness included.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST(ZonePlayerLoad, SongsLoadedOnAStreamThatStoppedPullingLeaveNoDecodeWorkerBehind) {
    Harness h;
    h.put_song("s", dc_song(48000 * 4));
    // The stream pulled once, then stopped (a JACK server killed, a wedged
    // PulseAudio) without a loss report: nothing pulls from here on.
    ASSERT_TRUE(h.load("s", std::nullopt, std::nullopt, 0, true));
    h.pull(4800);
    // A second load before the baseline is taken puts the player in the state it will keep during
    // the loop: one current song and one replaced song that the mixer has not released.
    ASSERT_TRUE(h.load("s", std::nullopt, std::nullopt, 0, true));
    h.settle_to(1);
    // Compared with a baseline because the process has other threads too. Without pulls the mixer
    // cannot release the replaced songs, so a worker that waited for that would add one thread for
    // each of the 20 loads.
    const std::size_t threads = thread_count();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(h.load("s", std::nullopt, std::nullopt, 0, true));
    // Only the current song is decoded ahead; each replaced song's worker
    // ended although its stream never let go of it.
    h.settle_to(1);
    EXPECT_EQ(live_song_workers(), 1u);
    // A worker that has ended may still be on its way out of the kernel.
    for (int i = 0; i < 10000 && thread_count() > threads; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_LE(thread_count(), threads);
    // The stream pulls again: the current song plays, the dropped ones leave.
    const auto v = h.pull(9600);
    EXPECT_FLOAT_EQ(v.back(), 0.125f);
    EXPECT_EQ(h.out->playing(), 1u);
}

TEST(ZonePlayerRestore, PausedAtTheSavedPositionAndVolume) {
    Harness h;
    h.put_song("s1", dc_song(48000 * 10));
    ASSERT_TRUE(h.load("s1", std::nullopt, std::chrono::seconds(10), 0, true));
    h.pull(48000 * 2 * 3);
    h.player->set_volume(0.4f);
    // 2400 more frames, 50 ms, on top of the 3 s above, which gives the expected saved position of
    // about 3050 ms.
    h.pull(4800);
    h.player->interrupt();
    EXPECT_TRUE(h.player->has_saved_state());
    EXPECT_FALSE(h.player->has_sink());
    const std::uint64_t saved = h.player->saved_position_ms();
    EXPECT_NEAR(static_cast<double>(saved), 3050.0, 10.0);
    // The saved status is the one from before the interruption, although interrupt() itself pauses
    // the song and reports PAUSED.
    EXPECT_EQ(h.player->saved_play_status(), PlayStatus::Playing);
    EXPECT_EQ(types(h.events()).back(), T::Paused);
    h.player->interrupt();  // saved once
    EXPECT_EQ(h.player->saved_position_ms(), saved);

    // The stream is gone; a new one comes.
    h.out.reset();
    auto [handle, out] = cadro::mixer_create(2, 48000);
    h.handle.emplace(std::move(handle));
    h.out.emplace(std::move(out));
    h.now += 60'000;
    // Restoring loads the song again and seeks to the saved position, so it too must run on a
    // worker while this thread pulls.
    auto restore = runtime::spawn(h.workers, h.player->restore_song(*h.handle, true));
    h.pull_until_done(restore);
    const auto events = h.events();
    // The song comes back paused although Playing was saved; it is heard again only after the
    // play() below. The first event says Stopped because the new sink is still empty.
    ASSERT_EQ(types(events), (std::vector<T>{T::PlayRequestIdChanged, T::Loading, T::TimeUpdate, T::Paused, T::Seeked}));
    EXPECT_EQ(events[0].play_request_id, kNow + 60'000);
    EXPECT_EQ(events[0].play_status, PlayStatus::Stopped);
    EXPECT_EQ(events[3].song_duration, 10000u);
    EXPECT_NEAR(static_cast<double>(events[4].position_ms), static_cast<double>(saved), 1.0);
    EXPECT_FALSE(h.player->has_saved_state());
    EXPECT_EQ(h.player->play_status(), PlayStatus::Paused);
    EXPECT_FLOAT_EQ(h.player->get_volume(), 0.4f) << "a restored song keeps its zone volume";

    runtime::block_on(h.player->restore_song(*h.handle, true));  // nothing saved: nothing happens
    EXPECT_TRUE(h.events().empty());
    h.player->play();
    auto v = pull_until_heard(h, 9600);
    // 0.125 * 0.4 = 0.05: the volume is restored in the audio itself and not only in the value
    // get_volume() returns.
    EXPECT_FLOAT_EQ(v.back(), 0.125f * 0.4f);
}

TEST(ZonePlayerRestore, WithoutASongOnlyANewSink) {
    Harness h;
    h.player->interrupt();
    EXPECT_EQ(h.player->saved_play_status(), PlayStatus::Stopped);
    h.events();
    // With no song saved, restoring only attaches a sink to the mixer. No load is started, so no
    // request id is issued and no event is sent.
    runtime::block_on(h.player->restore_song(*h.handle, true));
    EXPECT_TRUE(h.player->has_sink());
    EXPECT_EQ(h.player->play_status(), PlayStatus::Stopped);
    EXPECT_TRUE(h.events().empty());
}

}  // namespace
}  // namespace qv::multi_channel_player
