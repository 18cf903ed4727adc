// The whole player, end to end: the real executable in headless mode plays
// songs streamed from the local music service on the null sinks of a private
// PulseAudio server, and what reaches each sink is recorded from its monitor.
#include <gtest/gtest.h>

#include "platform/audio_endpoints/testing/pulse_server.hpp"
#include "src/tests/playback_support.hpp"

namespace {

using namespace qv::playback_testing;
using qv::audio_endpoints::testing::NullSink;
using qv::audio_endpoints::testing::PulseServer;
using namespace std::chrono_literals;

// Three levels above QV_TEST_DATA_DIR: "/r/a/b/c" would give "/r". A trailing slash in the macro
// would use up one of the three steps.
const fs::path kSourceRoot = fs::path(QV_TEST_DATA_DIR).parent_path().parent_path().parent_path();

// Fixture that gives each test its own sound server, music service and player process, so sinks,
// zones and event counts start fresh.
class PlaybackTest : public ::testing::Test {
protected:
    // The order matters: the player is started after PULSE_SERVER is set, because it gets its
    // environment at launch, and the speakers are asked for last, once the player can see the
    // sinks.
    void SetUp() override {
        if (auto missing = missing_tools(kSourceRoot / "web"); !missing.empty()) GTEST_SKIP() << missing;
        dir_ = fs::temp_directory_path() / ("qv-playback-" + std::to_string(::getpid()));
        // A failed test keeps its folder, and the next test in this process uses the same name. A
        // leftover service.json would make LocalService read an old address instead of waiting for
        // the new one.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // A server of its own: this test unloads its sinks.
        std::string why;
        pulse_ = PulseServer::start({{"test_stereo", "Test_Stereo", 2, kStereoMap}, {"test_71", "Test_7.1", 8, kSurroundMap}},
                                    "", why);
        ASSERT_TRUE(pulse_) << why;
        ::setenv("PULSE_SERVER", pulse_->address().c_str(), 1);  // for the player
        service_.emplace(kSourceRoot / "web", dir_);
        player_.emplace(std::string(QV_BUILD_DIR) + "/src/quorvalune", dir_);
        // The keys are the descriptions given to the sinks above, so a sink the player doesn't
        // list makes ids_.at() throw in the test.
        for (const auto& speaker : call("get_speakers")) ids_[speaker["device"]["device_name"]] = speaker["device"]["id"];
    }

    void TearDown() override {
        // Clients go before what they use: the player, then the service, then the sound server.
        // After a skip or a failed start the members are still empty and reset() does nothing.
        player_.reset();
        service_.reset();
        pulse_.reset();
        // After a failure the folder stays, with the logs of the player and the service and the
        // raw recordings.
        if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
    }

    // The value of a call that must succeed.
    Json call(const std::string& command, Json params = nullptr) {
        const Json answer = player_->call(command, std::move(params));
        // An error answer fails the test without ending it; having no "value", it comes back as
        // null.
        EXPECT_EQ(answer["ok"], true) << command << ": " << answer.dump();
        return answer.contains("value") ? answer["value"] : Json(nullptr);
    }
    // `duration` is in seconds but `position_ms` in milliseconds. Autoplay is on, so the tests
    // need no "play" after a load.
    Json load_params(const std::string& zone, const std::string& device, const std::string& song, int duration,
                     int position_ms) {
        return {{"zoneId", zone},
                {"deviceId", device},
                {"songId", song},
                {"songSignedUrl", service_->sign(song)},
                {"songDuration", duration},
                {"positionMs", position_ms},
                {"autoplay", true}};
    }
    Json zone(const std::string& zone, const std::string& device) { return {{"zoneId", zone}, {"deviceId", device}}; }

    fs::path dir_;
    std::unique_ptr<PulseServer> pulse_;
    // Records a sink's monitor until stop() is called on the result.
    std::unique_ptr<qv::audio_endpoints::testing::Recorder> record(const std::string& sink, int channels,
                                                                  const std::string& map) {
        auto r = std::make_unique<qv::audio_endpoints::testing::Recorder>(*pulse_, sink + ".monitor", channels, map,
                                                                          (dir_ / (sink + ".raw")).string());
        // Waits until recording runs, so a load or play sent afterwards can't lose its first
        // samples.
        EXPECT_TRUE(r->wait_started(*pulse_, 5s)) << "parec did not start on " << sink;
        return r;
    }
    // Loads a null sink again after it was unloaded.
    void reload_sink(const std::string& name, int channels, const std::string& map, const std::string& description) {
        // Name and description stay the same because the test goes on using the device id read in
        // SetUp. The rate must stay 48000, which Recording's frequency and power calculations
        // assume.
        ASSERT_TRUE(pulse_->pactl("load-module module-null-sink sink_name=" + name + " channels=" +
                                  std::to_string(channels) + " rate=48000 channel_map=" + map +
                                  " sink_properties=device.description=" + description));
    }
    std::optional<LocalService> service_;
    std::optional<Player> player_;
    std::map<std::string, std::string> ids_;  // display name -> device id
};

// song-011: a 440 Hz sine, MP3 at 22.05 kHz, stereo, 45 s.
TEST_F(PlaybackTest, AStreamedSongIsHeardOnTheSinkAndReportedToItsEnd) {
    const std::string device = ids_.at("Test_Stereo");
    auto recorder = record("test_stereo", 2, kStereoMap);
    call("init_player", {{"zoneId", "z1"}, {"deviceId", device}, {"channels", Json::array()},
                                  {"isAdvancedMode", false}});
    // From 41 s on: the last four seconds.
    call("load", load_params("z1", device, "song-011", 45, 41000));
    // About four seconds of song remain (45 - 41), well inside wait_for's default limit of 30 s.
    ASSERT_TRUE(player_->wait_for("z1", "SONG_ENDED"));
    const Recording sound = Recording{recorder->stop(), 2}.trimmed();

    const auto names = player_->event_names("z1");
    for (const char* name : {"PLAY_REQUEST_ID_CHANGED", "LOADING", "PLAYING", "SEEKED", "TIME_UPDATE", "SONG_ENDED"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    // Also checks that nothing followed the end among the events read so far.
    EXPECT_EQ(names.back(), "SONG_ENDED");
    const Json ended = player_->events("z1", "SONG_ENDED").front();
    EXPECT_EQ(ended["payload"]["device_id"], device);
    EXPECT_EQ(ended["payload"]["event"]["songId"], "song-011");
    EXPECT_EQ(ended["payload"]["event"]["songDuration"], 45000);

    // Four seconds would be 192000 frames; asking for more than 144000 leaves one second of slack.
    ASSERT_GT(sound.frames(), 48000u * 3) << "too little sound recorded";
    for (int c = 0; c < 2; ++c) {
        // Shows that the sample rate was converted: 22.05 kHz samples played unconverted at 48 kHz
        // would sound at about 958 Hz (440 * 48000 / 22050).
        EXPECT_NEAR(sound.frequency(c), 440.0, 3.0) << "channel " << c;
        EXPECT_GT(sound.peak(c), 0.2) << "channel " << c;
    }
}

// song-002: a C major chord (261.63, 329.63, 392 Hz), MP3 at 48 kHz, stereo.
TEST_F(PlaybackTest, TwoZonesInAdvancedModePlayTwoSongsEachOnItsOwnChannels) {
    const std::string device = ids_.at("Test_7.1");
    auto recorder = record("test_71", 8, kSurroundMap);
    call("init_player", {{"zoneId", "front"}, {"deviceId", device}, {"channels", {0, 1}},
                                  {"isAdvancedMode", true}});
    // The zone's name is just a label here: channels 2 and 3 of kSurroundMap are front-center and
    // lfe.
    call("init_player", {{"zoneId", "rear"}, {"deviceId", device}, {"channels", {2, 3}},
                                  {"isAdvancedMode", true}});
    call("load", load_params("front", device, "song-011", 45, 0));
    call("load", load_params("rear", device, "song-002", 12, 0));
    // Until both have played 4 s.
    ASSERT_TRUE(player_->wait_for("front", "TIME_UPDATE", 3));
    // Updates of "rear" that arrived during the wait for "front" were kept and count here, so this
    // may return at once.
    ASSERT_TRUE(player_->wait_for("rear", "TIME_UPDATE", 3));
    const Recording sound = Recording{recorder->stop(), 8}.trimmed();
    call("stop", zone("front", device));
    call("stop", zone("rear", device));

    ASSERT_GT(sound.frames(), 48000u);
    for (int c : {0, 1}) {
        // Neither song contains the other's test frequency, so a leak between the zones would
        // raise the right-hand side. Both powers come from the same channel and frames, so
        // loudness and recording length cancel out of the ratio.
        EXPECT_GT(sound.power(c, 440.0), 100 * sound.power(c, 261.63)) << "channel " << c;
        EXPECT_GT(sound.peak(c), 0.2) << "channel " << c;
    }
    for (int c : {2, 3}) {
        EXPECT_GT(sound.power(c, 261.63), 100 * sound.power(c, 440.0)) << "channel " << c;
        EXPECT_GT(sound.peak(c), 0.05) << "channel " << c;
    }
    // Exactly zero, not merely below the noise floor: a single leaked sample on the unassigned
    // channels fails the test.
    for (int c = 4; c < 8; ++c) EXPECT_EQ(sound.peak(c), 0.0) << "channel " << c;
}

TEST_F(PlaybackTest, AnUnloadedSinkPausesItsPlayersAndTheNextPlayRestoresPositionAndVolume) {
    const std::string device = ids_.at("Test_Stereo");
    call("init_player", {{"zoneId", "z1"}, {"deviceId", device}, {"channels", Json::array()},
                                  {"isAdvancedMode", false}});
    call("load", load_params("z1", device, "song-011", 45, 10000));
    ASSERT_TRUE(player_->wait_for("z1", "SEEKED"));
    call("set_volume", {{"zoneId", "z1"}, {"deviceId", device}, {"volume", 0.5}});
    ASSERT_TRUE(player_->wait_for("z1", "TIME_UPDATE", 3));  // 12 s into the song

    ASSERT_TRUE(pulse_->unload_sink("test_stereo"));
    ASSERT_TRUE(player_->wait_for("z1", "PAUSED"));
    const Json paused = player_->events("z1", "PAUSED").back()["payload"]["event"];
    // Taken from the event rather than computed, so the restored position can be compared to the
    // millisecond below.
    const std::uint64_t saved = paused["positionMs"];
    EXPECT_GE(saved, 12000u);
    EXPECT_EQ(call("pause", zone("z1", device)), 0);  // no sink until the restore

    reload_sink("test_stereo", 2, kStereoMap, "Test_Stereo");
    // The monitor exists again only after the reload, and recording has to run before "play" to
    // catch the restored sound from its start.
    auto recorder = record("test_stereo", 2, kStereoMap);
    call("play", zone("z1", device));
    // wait_for counts from the player's start: the first PLAYING belongs to the load, the second
    // to the restore. Likewise, with three TIME_UPDATEs before the loss and one during the
    // restore, the fifth comes from playback.
    ASSERT_TRUE(player_->wait_for("z1", "PLAYING", 2));
    ASSERT_TRUE(player_->wait_for("z1", "TIME_UPDATE", 5));
    const Recording sound = Recording{recorder->stop(), 2}.trimmed();

    // After the loss's PAUSED, the song came back paused at the saved
    // position, then played.
    const auto names = player_->event_names("z1");
    const auto lost = std::find(names.begin(), names.end(), "PAUSED");
    // PAUSED and the six events after it must exist before the range below is built; with no
    // PAUSED at all the distance is 0 and the test stops here.
    ASSERT_GE(names.end() - lost, 7) << ::testing::PrintToString(names);
    EXPECT_EQ(std::vector<std::string>(lost + 1, lost + 7),
              (std::vector<std::string>{"PLAY_REQUEST_ID_CHANGED", "LOADING", "TIME_UPDATE", "PAUSED", "SEEKED",
                                        "PLAYING"}))
        << ::testing::PrintToString(names);
    // The last SEEKED is the restore's; the first came from loading at 10 s.
    EXPECT_EQ(player_->events("z1", "SEEKED").back()["payload"]["event"]["positionMs"], saved);
    EXPECT_EQ(call("get_volume", zone("z1", device)).dump(), "0.5");
    ASSERT_GT(sound.frames(), 48000u / 2);
    EXPECT_NEAR(sound.frequency(0), 440.0, 3.0);
    // Expects about 0.238, give or take 0.03. Had the volume been lost in the restore, the peak
    // would be near 0.4766 and fail.
    EXPECT_NEAR(sound.peak(0), 0.5 * 0.4766, 0.03);  // the song's own peak is 0.4766
}

}  // namespace
