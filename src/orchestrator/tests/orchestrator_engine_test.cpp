// The orchestrator with the real device layer and zone players over the
// in-memory audio engine: songs from local files are heard on the engine's
// endpoints, and a lost endpoint's players come back where they were.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <numbers>
#include <atomic>
#include <thread>

#include "audio/output/output.hpp"
#include "platform/audio_endpoints/audio_endpoints.hpp"
#include "src/orchestrator/tests/orchestrator_doubles.hpp"

namespace qv::orchestrator {
namespace {

using namespace testing;
using C = OrchestratorCommand;
namespace fs = std::filesystem;

// A 16-bit PCM WAV of `channels` channels at 48 kHz whose channel c carries
// a sine of freqs[c] at half scale.
void write_wav(const fs::path& path, std::uint16_t channels, std::vector<double> freqs, double seconds) {
    const std::uint32_t rate = 48000;
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    std::vector<std::int16_t> data(static_cast<std::size_t>(frames) * channels);
    for (std::uint32_t i = 0; i < frames; ++i)
        for (std::uint16_t c = 0; c < channels; ++c)
            data[static_cast<std::size_t>(i) * channels + c] = static_cast<std::int16_t>(
                16384.0 * std::sin(2.0 * std::numbers::pi * freqs[c] * i / rate));
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t bytes = static_cast<std::uint32_t>(data.size() * 2);
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * 2);
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(data.data()), bytes);
}

// Power of one frequency in one channel (Goertzel over the whole stretch,
// normalised by its length). A zone whose song is not decoded far enough
// ahead plays exact silence meanwhile, which slow builds meet when the test
// pulls faster than real time; gaps do not move a tone's spectral peak.
double power(const std::vector<float>& samples, std::uint16_t channels, std::uint16_t channel, double freq) {
    const double k = 2.0 * std::cos(2.0 * std::numbers::pi * freq / 48000.0);
    double s1 = 0, s2 = 0;
    const std::size_t frames = samples.size() / channels;
    for (std::size_t i = 0; i < frames; ++i) {
        const double s0 = samples[i * channels + channel] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double n = static_cast<double>(frames);
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / (n * n);
}

// The channel carries `freq` far above the other tones of these tests.
void expect_tone(const std::vector<float>& samples, std::uint16_t channels, std::uint16_t channel, double freq) {
    const double p = power(samples, channels, channel, freq);
    for (double other : {500.0, 750.0, 1000.0, 1250.0}) {
        if (other == freq) continue;
        EXPECT_GT(p, 50 * power(samples, channels, channel, other)) << "channel " << channel << " at " << other;
    }
}

double peak(const std::vector<float>& samples, std::uint16_t channels, std::uint16_t channel) {
    double p = 0;
    for (std::size_t i = channel; i < samples.size(); i += channels) p = std::max(p, std::abs(double(samples[i])));
    return p;
}

class OrchestratorEngineTest : public ::testing::Test {
protected:
    OrchestratorEngineTest() {
        data_dir = fs::temp_directory_path() / ("qv-orchestrator-engine-" + std::to_string(::getpid()));
        fs::create_directories(data_dir / "songs");
        write_wav(data_dir / "songs" / "tone.tirv", 2, {1000, 1000}, 6.0);
        write_wav(data_dir / "songs" / "low.tirv", 2, {500, 500}, 6.0);
        engine->add_endpoint({.id = "spk", .name = "Speakers", .channels = 2});
        engine->add_endpoint({.id = "multi", .name = "Multichannel", .channels = 8});
    }
    ~OrchestratorEngineTest() override {
        if (thread.joinable()) {
            sender = {};
            thread.join();
        }
        fs::remove_all(data_dir);
    }

    void start() {
        auto [tx, rx] = runtime::bounded_channel<OrchestratorCommand>(100);
        sender = std::move(tx);
        auto endpoints = engine;
        auto devices = make_device_layer([endpoints](vask::AudioHostKind kind) {
            return kind == vask::AudioHostKind::Wasapi ? vask::make_wasapi_host(endpoints)
                                                       : vask::make_unavailable_asio_host();
        });
        Options options{devices, make_player_factory(), events.emitter(), data_dir, 8};
        thread = std::thread([options = std::move(options), rx = std::move(rx)]() mutable {
            orchestrator_thread_main(std::move(options), std::move(rx));
        });
        auto [stx, srx] = runtime::oneshot<std::vector<SpeakerResponse>>();
        send(C::GetSpeakers{std::move(stx)});
        auto speakers = srx.blocking_recv();
        ASSERT_TRUE(speakers);
        for (const auto& s : *speakers) ids[s.device.device_name] = s.device.id;
    }
    void send(OrchestratorCommand command) { ASSERT_TRUE(sender.blocking_send(std::move(command))); }
    void load(const std::string& zone, const std::string& device, const std::string& song, bool autoplay = true) {
        send(C::Load{zone, device, song, std::nullopt, Seconds(3), 0, autoplay});
    }
    template <class T>
    T ask(auto make) {
        auto [tx, rx] = runtime::oneshot<T>();
        send(make(std::move(tx)));
        auto got = rx.blocking_recv();
        EXPECT_TRUE(got);
        return got ? *got : T{};
    }
    // The event names emitted for `zone`, in order.
    std::vector<std::string> names_for(const std::string& zone) {
        std::vector<std::string> out;
        for (const auto& [name, payload] : events.all())
            if (payload["zone_id"] == zone) out.push_back(name);
        return out;
    }
    bool wait_for_event(const std::string& zone, const std::string& name, int times = 1) {
        for (int i = 0; i < 1000; ++i) {
            auto names = names_for(zone);
            if (std::count(names.begin(), names.end(), name) >= times) return true;
            events.wait_for_count(events.count() + 1, 10ms);
        }
        return false;
    }
    // The number of events named `name` of `zone` so far.
    std::size_t count(const std::string& zone, const std::string& name) {
        auto names = names_for(zone);
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
    }
    // Pulls 10 ms periods from the endpoint until `done()` (at most 30 s of
    // audio); returns what it played from its first non-silent sample on.
    // The zones decode ahead on threads of their own, so a pull may find a
    // zone's song not decoded yet: that zone then plays silence, which its
    // position does not count. `done()` therefore watches the events (the
    // positions), never the amount pulled.
    template <class Done>
    std::vector<float> play_until(const std::string& endpoint, std::uint16_t channels, Done done) {
        engine->clear_captured(endpoint);
        for (int i = 0; i < 3000 && !done(); ++i)
            if (!engine->pull_period(endpoint, 480)) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(done()) << "the zones did not get there on " << endpoint;
        auto got = engine->captured_f32(endpoint);
        auto first = std::find_if(got.begin(), got.end(), [](float v) { return v != 0.0f; });
        const auto offset = (first - got.begin()) - (first - got.begin()) % channels;
        return {got.begin() + offset, got.end()};
    }

    LogRecorder log;
    EmittedEvents events;
    std::shared_ptr<audio_endpoints::MemoryEndpoints> engine = std::make_shared<audio_endpoints::MemoryEndpoints>();
    fs::path data_dir;
    OrchestratorSender sender;
    std::thread thread;
    std::map<std::string, std::string> ids;  // display name -> device id
};

TEST_F(OrchestratorEngineTest, ALoadedSongIsHeardAndReportedAndPauseAnswersItsPosition) {
    start();
    const std::string spk = ids.at("Speakers");
    send(C::InitPlayer{"z1", spk, {}, false});
    load("z1", spk, "tone");
    ASSERT_TRUE(wait_for_event("z1", "PLAYING"));
    // Until the report at 2 s of played audio.
    auto sound = play_until("spk", 2, [&] { return count("z1", "TIME_UPDATE") >= 2; });
    expect_tone(sound, 2, 0, 1000.0);
    expect_tone(sound, 2, 1, 1000.0);
    EXPECT_NEAR(peak(sound, 2, 1), 0.5, 0.01);
    ASSERT_TRUE(wait_for_event("z1", "TIME_UPDATE"));

    const auto position = ask<std::uint64_t>([&](auto tx) { return C::Pause{"z1", spk, std::move(tx)}; });
    // The events travel while the pulling goes on: the position lies between
    // the report and what was pulled plus the device buffer (up to 8192
    // frames here), which the stream fills ahead of the engine.
    EXPECT_GE(position, 2000u);
    EXPECT_LE(position, sound.size() / 2 / 48 + 200);
    ASSERT_TRUE(wait_for_event("z1", "PAUSED"));
    // The first TIME_UPDATE (position 0) comes while the song is being put
    // together, before it starts.
    EXPECT_EQ(names_for("z1"), (std::vector<std::string>{"PLAY_REQUEST_ID_CHANGED", "LOADING", "TIME_UPDATE",
                                                          "PLAYING", "TIME_UPDATE", "PAUSED"}));
    auto all = events.all();
    const auto& first = all.front().second;
    EXPECT_EQ(first["zone_id"], "z1");
    EXPECT_EQ(first["device_id"], spk);
    EXPECT_EQ(first["event"]["deviceId"], spk);
}

TEST_F(OrchestratorEngineTest, ASongDurationBeyondWhatNanosecondsHoldIsReportedWhole) {
    start();
    const std::string spk = ids.at("Speakers");
    send(C::InitPlayer{"z1", spk, {}, false});
    // 1e10 s: as nanoseconds it would not fit in 64 bits.
    send(C::Load{"z1", spk, "tone", std::nullopt, Seconds(10'000'000'000), 0, false});
    ASSERT_TRUE(wait_for_event("z1", "PAUSED"));
    for (const auto& [name, payload] : events.all()) {
        if (name != "PAUSED") continue;
        EXPECT_EQ(payload["event"]["songDuration"], 10'000'000'000'000u);
    }
}

// The exit: the host closes the command channel while zones play; the loop
// returns, its players and streams go, and every song worker ends.
TEST_F(OrchestratorEngineTest, ClosingTheCommandChannelWhileZonesPlayEndsEveryThreadItStarted) {
    start();
    const std::string spk = ids.at("Speakers");
    const std::string multi = ids.at("Multichannel");
    send(C::InitPlayer{"z1", spk, {}, false});
    send(C::InitPlayer{"front", multi, {0, 1}, true});
    load("z1", spk, "tone");
    load("front", multi, "low");
    ASSERT_TRUE(wait_for_event("z1", "PLAYING"));
    ASSERT_TRUE(wait_for_event("front", "PLAYING"));
    (void)play_until("spk", 2, [&] { return count("z1", "TIME_UPDATE") >= 2; });
    EXPECT_GT(multi_channel_player::live_song_workers(), 0u);

    const OrchestratorSender other_holder = sender;  // a command body still holding a sender
    sender.close();
    auto ended = std::async(std::launch::async, [&] { thread.join(); });
    ASSERT_EQ(ended.wait_for(qv::test_time::scaled(10s)), std::future_status::ready) << "the loop did not return";
    EXPECT_EQ(engine->live_clients("spk"), 0) << "the streams were dropped with the players";
    EXPECT_EQ(engine->live_clients("multi"), 0);
    const auto deadline = std::chrono::steady_clock::now() + qv::test_time::scaled(10s);
    while (multi_channel_player::live_song_workers() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(multi_channel_player::live_song_workers(), 0u);
    EXPECT_TRUE(other_holder.is_closed());
}

TEST_F(OrchestratorEngineTest, TwoZonesShareOneStreamAndEachLandsOnItsOwnChannels) {
    start();
    const std::string multi = ids.at("Multichannel");
    send(C::InitPlayer{"front", multi, {0, 1}, true});
    send(C::InitPlayer{"back", multi, {2, 3}, true});
    load("front", multi, "tone");
    load("back", multi, "low");
    ASSERT_TRUE(wait_for_event("front", "PLAYING"));
    ASSERT_TRUE(wait_for_event("back", "PLAYING"));
    EXPECT_EQ(engine->live_clients("multi"), 1);
    auto sound = play_until("multi", 8, [&] { return count("front", "TIME_UPDATE") >= 2 && count("back", "TIME_UPDATE") >= 2; });
    // Skip the first moments: the two songs may start a period apart.
    sound.erase(sound.begin(), sound.begin() + 48 * 100 * 8);
    for (std::uint16_t c : {0, 1}) expect_tone(sound, 8, c, 1000.0);
    for (std::uint16_t c : {2, 3}) expect_tone(sound, 8, c, 500.0);
    for (std::uint16_t c = 4; c < 8; ++c) EXPECT_EQ(peak(sound, 8, c), 0.0) << "channel " << c;
}

TEST_F(OrchestratorEngineTest, ALostEndpointPausesItsPlayersAndTheNextPlayRestoresPositionAndVolume) {
    start();
    const std::string spk = ids.at("Speakers");
    send(C::InitPlayer{"z1", spk, {}, false});
    load("z1", spk, "tone");
    ASSERT_TRUE(wait_for_event("z1", "PLAYING"));
    send(C::SetVolume{"z1", spk, 0.5f});
    (void)play_until("spk", 2, [&] { return count("z1", "TIME_UPDATE") >= 2; });
    EXPECT_EQ(ask<float>([&](auto tx) { return C::GetVolume{"z1", spk, std::move(tx)}; }), 0.5f);

    engine->invalidate("spk");
    ASSERT_TRUE(wait_for_event("z1", "PAUSED"));
    std::uint64_t saved = 0;
    for (const auto& [name, payload] : events.all())
        if (name == "PAUSED") saved = payload["event"]["positionMs"];
    EXPECT_GE(saved, 2000u);
    ASSERT_TRUE(log.wait_for("INFO Interrupting all players: is_interrupted: false"));
    // Back again: the next play reopens it and reloads the song, paused at
    // the saved position, then plays.
    // The same speakers come back (a new endpoint of the same name); the
    // reload's seek is carried out by the audio thread, so the engine plays
    // on while the restore waits for it.
    engine->add_endpoint({.id = "spk-again", .name = "Speakers", .channels = 2});
    std::vector<float> after;
    std::thread audio([&] { after = play_until("spk-again", 2, [&] { return count("z1", "PLAYING") >= 2; }); });
    send(C::Play{"z1", spk});
    audio.join();
    auto names = names_for("z1");
    const std::vector<std::string> tail(names.end() - 6, names.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"PLAY_REQUEST_ID_CHANGED", "LOADING", "TIME_UPDATE", "PAUSED",
                                              "SEEKED", "PLAYING"}));
    EXPECT_EQ(ask<float>([&](auto tx) { return C::GetVolume{"z1", spk, std::move(tx)}; }), 0.5f);
    std::uint64_t seeked = 0;
    for (const auto& [name, payload] : events.all())
        if (name == "SEEKED") seeked = payload["event"]["positionMs"];
    // The position saved just before the loss's PAUSED was reported.
    EXPECT_LE(seeked, saved);
    EXPECT_GE(seeked + 20, saved);
    // Whatever played after the play came on top of the restored position.
    const auto position = ask<std::uint64_t>([&](auto tx) { return C::Pause{"z1", spk, std::move(tx)}; });
    EXPECT_GE(position + 20, seeked);
    EXPECT_LE(position, seeked + after.size() / 2 / 48 + 200);
}

}  // namespace
}  // namespace qv::orchestrator
