#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "platform/host/host.hpp"
#include "src/app.hpp"
#include "src/commands.hpp"

namespace qv::shell {
namespace {

using host::Json;
using Orch = OrchestratorCommand;
using Dl = DownloadCommand;

// The app assembled for real, run by the fake host; the test keeps the
// receivers of both channels (or drops them, or drains them).
class Commands : public testing::Test {
protected:
    enum class Receivers { Keep, Drop, Drain };

    void start(Receivers mode = Receivers::Keep) {
        AppParts parts;
        parts.command_executor = &pool_;
        if (mode == Receivers::Keep) {
            parts.workers.orchestrator = [this](host::AppHandle, OrchestratorReceiver rx) { orch_.emplace(std::move(rx)); };
            parts.workers.download_manager = [this](host::AppHandle, DownloadReceiver rx) { dl_.emplace(std::move(rx)); };
        } else if (mode == Receivers::Drop) {
            parts.workers.orchestrator = [](host::AppHandle, OrchestratorReceiver) {};
            parts.workers.download_manager = [](host::AppHandle, DownloadReceiver) {};
        } else {
            // Workers that take every message and drop it unanswered, as the
            // orchestrator does with a command for a zone it does not have.
            parts.workers.orchestrator = [this](host::AppHandle, OrchestratorReceiver rx) {
                drains_.emplace_back([rx = std::move(rx)]() mutable {
                    while (rx.blocking_recv()) {
                    }
                });
            };
            parts.workers.download_manager = [this](host::AppHandle, DownloadReceiver rx) {
                drains_.emplace_back([rx = std::move(rx)]() mutable {
                    while (rx.blocking_recv()) {
                    }
                });
            };
        }
        auto app = host::FakeApp::create(assemble_app(std::move(parts)));
        ASSERT_TRUE(app);
        app_ = *app;
        ASSERT_TRUE(app_->start());
    }

    host::Answer call(const std::string& name, Json params = nullptr) {
        Json args = Json::object();
        if (!params.is_null()) args["params"] = std::move(params);
        return app_->invoke(name, std::move(args))->wait();
    }

    Orch next_orch() {
        auto m = orch_->try_recv();
        EXPECT_TRUE(m) << "nothing was sent";
        return m ? std::move(*m) : Orch(Orch::ClearZonePlayers{});
    }

    ~Commands() override {
        // The senders live in the app's managed state: without the app the
        // draining workers see their channels end.
        app_.reset();
        for (auto& t : drains_) t.join();
    }

    runtime::ThreadPool pool_{4, "cmd-test"};
    std::vector<std::thread> drains_;
    std::optional<OrchestratorReceiver> orch_;
    std::optional<DownloadReceiver> dl_;
    std::shared_ptr<host::FakeApp> app_;
};

const Json kZd = {{"zoneId", "z"}, {"deviceId", "d"}};

Json with(Json base, Json extra) {
    for (auto& [k, v] : extra.items()) base[k] = v;
    return base;
}

TEST_F(Commands, LoadCarriesItsFieldsAndOnlyConvertsTheDuration) {
    start();
    EXPECT_EQ(call("load", with(kZd, {{"songId", "s"}, {"songDuration", 215}, {"songSignedUrl", "u"},
                                      {"positionMs", 1500}, {"autoplay", true}})),
              Json(nullptr));
    auto load = std::get<Orch::Load>(next_orch().value);
    EXPECT_EQ(load.zone_id, "z");
    EXPECT_EQ(load.device_id, "d");
    EXPECT_EQ(load.song_id, "s");
    EXPECT_EQ(load.song_signed_url, "u");
    EXPECT_EQ(load.song_duration, Seconds(215));
    EXPECT_EQ(load.position_ms, 1500u);
    EXPECT_TRUE(load.autoplay);

    EXPECT_EQ(call("load", with(kZd, {{"songId", "s"}, {"songDuration", 0}, {"positionMs", 0}, {"autoplay", false}})),
              Json(nullptr));
    auto zero = std::get<Orch::Load>(next_orch().value);
    EXPECT_EQ(zero.song_duration, Seconds(0));  // zero, not absent
    EXPECT_FALSE(zero.song_signed_url);

    EXPECT_EQ(call("load", with(kZd, {{"songId", "s"}, {"positionMs", 0}, {"autoplay", false}})), Json(nullptr));
    EXPECT_FALSE(std::get<Orch::Load>(next_orch().value).song_duration);
}

TEST_F(Commands, EveryFireAndForgetCommandSendsItsMessage) {
    start();
    struct Case {
        std::string name;
        Json params;
        std::function<void(Orch&)> check;
    };
    const std::vector<Case> cases = {
        {"init_player", with(kZd, {{"channels", {2, 3}}, {"isAdvancedMode", true}}),
         [](Orch& m) {
             auto& v = std::get<Orch::InitPlayer>(m.value);
             EXPECT_EQ(v.channels, (std::vector<std::uint16_t>{2, 3}));
             EXPECT_TRUE(v.is_advanced_mode);
             EXPECT_EQ(v.zone_id, "z");
         }},
        {"enable_channel", with(kZd, {{"channel", 4}}),
         [](Orch& m) { EXPECT_EQ(std::get<Orch::EnableChannel>(m.value).channel, 4); }},
        {"disable_channel", with(kZd, {{"channel", 5}}),
         [](Orch& m) { EXPECT_EQ(std::get<Orch::DisableChannel>(m.value).channel, 5); }},
        {"play", kZd, [](Orch& m) { EXPECT_EQ(std::get<Orch::Play>(m.value).device_id, "d"); }},
        {"stop", kZd, [](Orch& m) { EXPECT_EQ(std::get<Orch::Stop>(m.value).zone_id, "z"); }},
        {"seek", with(kZd, {{"positionMs", 9}}),
         [](Orch& m) { EXPECT_EQ(std::get<Orch::Seek>(m.value).position_ms, 9u); }},
        {"set_volume", with(kZd, {{"volume", 1.5}}),
         [](Orch& m) { EXPECT_EQ(std::get<Orch::SetVolume>(m.value).volume, 1.0f); }},  // clamped to 0..1
        {"set_channel_volume", with(kZd, {{"channel", 1}, {"volume", 0.25}}),
         [](Orch& m) {
             auto& v = std::get<Orch::SetChannelVolume>(m.value);
             EXPECT_EQ(v.channel, 1);
             EXPECT_EQ(v.volume, 0.25f);
         }},
        {"clear_zone_players", nullptr, [](Orch& m) { EXPECT_TRUE(std::holds_alternative<Orch::ClearZonePlayers>(m.value)); }},
        {"set_sentry_user", {{"id", "u"}, {"email", "e"}, {"accountId", "a"}},
         [](Orch& m) {
             auto& v = std::get<Orch::SetSentryUser>(m.value);
             EXPECT_EQ(v.id, "u");
             EXPECT_EQ(v.email, "e");
             EXPECT_EQ(v.account_id, "a");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(c.name, c.params), Json(nullptr));
        auto m = next_orch();
        c.check(m);
    }
}

TEST_F(Commands, QueriesAnswerTheReplyOrTheirDefault) {
    start();
    struct Case {
        std::string name;
        Json params;
        std::function<void(Orch&)> reply;  // empty: drop the message unanswered
        std::string answer;
    };
    const DeviceInfo dev{"WASAPI-Speakers", "WASAPI", 0, "Speakers", "Speakers", 2};
    const std::vector<Case> cases = {
        {"pause", kZd, [](Orch& m) { (void)std::get<Orch::Pause>(m.value).reply.send(1234); }, "1234"},
        {"pause", kZd, nullptr, "0"},
        {"get_volume", kZd, [](Orch& m) { (void)std::get<Orch::GetVolume>(m.value).reply.send(0.3f); }, "0.3"},
        {"get_volume", kZd, nullptr, "0.0"},
        {"get_speakers", nullptr,
         [&](Orch& m) {
             (void)std::get<Orch::GetSpeakers>(m.value).reply.send({{dev, 1.0f}, {dev, 0.5f}});
         },
         R"([{"device":{"id":"WASAPI-Speakers","host_id":"WASAPI","cadro_device_index":0,"cadro_device_name":"Speakers","device_name":"Speakers","channels":2},"volume":1.0},{"device":{"id":"WASAPI-Speakers","host_id":"WASAPI","cadro_device_index":0,"cadro_device_name":"Speakers","device_name":"Speakers","channels":2},"volume":0.5}])"},
        {"get_speakers", nullptr, nullptr, "[]"},
        {"get_default_speaker", nullptr,
         [&](Orch& m) { (void)std::get<Orch::GetDefaultSpeaker>(m.value).reply.send({dev, 0.75f}); },
         R"({"device":{"id":"WASAPI-Speakers","host_id":"WASAPI","cadro_device_index":0,"cadro_device_name":"Speakers","device_name":"Speakers","channels":2},"volume":0.75})"},
        {"get_default_speaker", nullptr, nullptr,
         R"({"device":{"id":"","host_id":"","cadro_device_index":0,"cadro_device_name":"","device_name":"","channels":0},"volume":0.0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (c.reply ? " answered" : " dropped"));
        Json args = Json::object();
        if (!c.params.is_null()) args["params"] = c.params;
        auto pending = app_->invoke(c.name, args);
        {
            auto message = orch_->blocking_recv();
            ASSERT_TRUE(message);
            if (c.reply) c.reply(*message);
        }  // the message, with its reply sender, goes here
        auto answer = pending->wait();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->dump(), c.answer);
    }
}

TEST_F(Commands, DownloadCommandsAnswerAsTheManagerReplies) {
    start();
    // get_storage_usage: the text, or the fallback when dropped.
    auto usage = app_->invoke("get_storage_usage");
    {
        auto m = dl_->blocking_recv();
        (void)std::get<Dl::GetStorageUsage>(m->value).reply.send("12 MB");
    }
    EXPECT_EQ(usage->wait(), Json("12 MB"));
    usage = app_->invoke("get_storage_usage");
    dl_->blocking_recv();
    EXPECT_EQ(usage->wait(), Json("Could not retrieve memory usage."));

    // delete_songs: "" and dropped succeed, a text fails with exactly it.
    const Json del = {{"playlist", {{"id", "p"}}}, {"songs", Json::array()}, {"isPartialDeletion", false}};
    for (auto [reply, expected] : std::vector<std::pair<std::optional<std::string>, host::Answer>>{
             {"", Json(nullptr)}, {std::nullopt, Json(nullptr)}, {"Failed to delete x", std::unexpected("Failed to delete x")}}) {
        auto pending = app_->invoke("delete_songs", Json{{"params", del}});
        {
            auto m = dl_->blocking_recv();
            auto& d = std::get<Dl::DeleteSongs>(m->value);
            EXPECT_EQ(d.playlist.id, "p");
            EXPECT_TRUE(d.songs.empty());
            EXPECT_FALSE(d.is_partial_deletion);
            if (reply) (void)d.reply.send(*reply);
        }
        EXPECT_EQ(pending->wait(), expected);
    }

    EXPECT_EQ(call("download_songs", {{"playlist", {{"id", "p"}}}, {"songs", {{{"id", "a"}, {"signedUrl", "u"}}}}}),
              Json(nullptr));
    auto m = dl_->try_recv();
    ASSERT_TRUE(m);
    auto& d = std::get<Dl::DownloadSongs>(m->value);
    ASSERT_EQ(d.songs.size(), 1u);
    EXPECT_EQ(d.songs[0].signed_url, "u");

    EXPECT_EQ(call("clear_storage"), Json(nullptr));
    EXPECT_TRUE(std::holds_alternative<Dl::ClearStorage>(dl_->try_recv()->value));
}

TEST_F(Commands, QueriesAnswerTheirDefaultsWhenNoReplyComes) {
    start(Receivers::Drain);
    EXPECT_EQ(call("pause", kZd)->dump(), "0");
    EXPECT_EQ(call("get_volume", kZd)->dump(), "0.0");
    EXPECT_EQ(call("get_speakers")->dump(), "[]");
    EXPECT_EQ(call("get_default_speaker").value()["device"]["id"], "");
    EXPECT_EQ(call("get_storage_usage"), Json("Could not retrieve memory usage."));
    EXPECT_EQ(call("delete_songs", {{"playlist", {{"id", "p"}}}, {"songs", Json::array()}, {"isPartialDeletion", true}}),
              Json(nullptr));
}

// The host's loop ending closes both channels although their senders live
// on (the app is still held): the workers see the end after what was queued.
TEST_F(Commands, TheHostsExitEndsBothChannelsAfterWhatWasQueued) {
    start();
    ASSERT_EQ(call("play", kZd), Json(nullptr));
    app_->request_exit(0);
    app_->pump();
    EXPECT_TRUE(std::holds_alternative<Orch::Play>(next_orch().value));
    EXPECT_EQ(orch_->try_recv().error(), runtime::TryRecvError::closed);
    EXPECT_EQ(dl_->try_recv().error(), runtime::TryRecvError::closed);
    EXPECT_EQ(call("stop", kZd), host::Answer(std::unexpected("Failed to send command: channel closed")));
    EXPECT_EQ(call("clear_storage"), host::Answer(std::unexpected("Failed to send command: channel closed")));
}

TEST_F(Commands, ClosedChannelsFailEveryChannelCommand) {
    start(Receivers::Drop);
    const Json delete_params = {{"playlist", {{"id", "p"}}}, {"songs", Json::array()}, {"isPartialDeletion", false}};
    const std::vector<std::pair<std::string, Json>> commands = {
        {"init_player", with(kZd, {{"channels", Json::array()}, {"isAdvancedMode", false}})},
        {"enable_channel", with(kZd, {{"channel", 0}})},
        {"disable_channel", with(kZd, {{"channel", 0}})},
        {"load", with(kZd, {{"songId", "s"}, {"positionMs", 0}, {"autoplay", true}})},
        {"play", kZd},
        {"pause", kZd},
        {"stop", kZd},
        {"seek", with(kZd, {{"positionMs", 0}})},
        {"set_volume", with(kZd, {{"volume", 1}})},
        {"get_volume", kZd},
        {"set_channel_volume", with(kZd, {{"channel", 0}, {"volume", 1}})},
        {"get_speakers", nullptr},
        {"get_default_speaker", nullptr},
        {"clear_zone_players", nullptr},
        {"set_sentry_user", {{"id", "u"}, {"email", "e"}, {"accountId", "a"}}},
        {"get_storage_usage", nullptr},
        {"download_songs", {{"playlist", {{"id", "p"}}}, {"songs", Json::array()}}},
        {"delete_songs", delete_params},
        {"clear_storage", nullptr},
    };
    ASSERT_EQ(commands.size(), 19u);
    for (const auto& [name, params] : commands) {
        auto answer = call(name, params);
        ASSERT_FALSE(answer) << name;
        EXPECT_EQ(answer.error(), "Failed to send command: channel closed") << name;
    }
}

TEST_F(Commands, MalformedCallsAreRejectedAndSendNothing) {
    start();
    struct Case {
        std::string name;
        Json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"load", Json::object(), "command `load` is missing the argument `params`"},
        {"play", {{"params", {{"zoneId", "z"}}}}, "invalid args `params` for command `play`: missing field `deviceId`"},
        {"seek", {{"params", with(kZd, {{"positionMs", -3}})}},
         "invalid args `params` for command `seek`: invalid value: integer `-3`, expected u64"},
        {"download_songs", {{"params", {{"playlist", {{"id", "p"}}}}}},
         "invalid args `params` for command `download_songs`: missing field `songs`"},
        {"delete_songs", {{"params", nullptr}},
         "invalid args `params` for command `delete_songs`: invalid type: null, expected struct DeleteSongsParameters"},
        {"Load", {{"params", kZd}}, "command Load not found"},
        {"load ", {{"params", kZd}}, "command load  not found"},
    };
    for (const auto& c : cases) {
        auto answer = app_->invoke(c.name, c.args)->wait();
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error(), c.error);
    }
    auto raw = app_->invoke_raw("set_volume", {1, 2, 3})->wait();
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error(),
              "invalid args `params` for command `set_volume`: expected JSON arguments, got a raw byte body");
    EXPECT_FALSE(orch_->try_recv());
    EXPECT_FALSE(dl_->try_recv());

    // Commands without input ignore whatever arguments they get.
    EXPECT_EQ(app_->invoke("clear_storage", Json{{"params", Json::array({1})}, {"x", 1}})->wait(), Json(nullptr));
    EXPECT_EQ(app_->invoke_raw("clear_zone_players", {9})->wait(), Json(nullptr));
}

TEST_F(Commands, TheHundredAndFirstCommandWaitsForRoomThenCompletes) {
    start();
    std::vector<std::shared_ptr<host::FakeCall>> calls;
    for (int i = 0; i < 100; ++i) calls.push_back(app_->invoke("seek", Json{{"params", with(kZd, {{"positionMs", i}})}}));
    for (auto& c : calls) ASSERT_EQ(c->wait(), Json(nullptr));
    auto extra = app_->invoke("seek", Json{{"params", with(kZd, {{"positionMs", 100}})}});
    EXPECT_FALSE(extra->answered());  // the channel holds 100: this one waits

    auto first = orch_->blocking_recv();  // the orchestrator takes one...
    ASSERT_TRUE(first);
    EXPECT_EQ(extra->wait(), Json(nullptr));  // ...and the waiting command completes
    std::vector<std::uint64_t> positions;
    while (auto m = orch_->try_recv()) positions.push_back(std::get<Orch::Seek>(m->value).position_ms);
    ASSERT_EQ(positions.size(), 100u);
    EXPECT_EQ(positions.back(), 100u);  // queued behind the others, nothing dropped
}

class RecordingControls : public NowPlayingControls {
public:
    runtime::Task<std::expected<void, std::string>> set_metadata(NowPlayingMetadata m) override {
        metadata = m;
        co_return std::expected<void, std::string>{};
    }
    runtime::Task<std::expected<void, std::string>> set_playback_status(PlaybackStatus) override {
        co_return std::unexpected(std::string("Failed to set playback"));
    }
    runtime::Task<std::expected<void, std::string>> set_playback_volume(float v) override {
        volume = v;
        co_return std::expected<void, std::string>{};
    }
    std::optional<NowPlayingMetadata> metadata;
    std::optional<float> volume;
};

TEST_F(Commands, NowPlayingCommandsReadTheirRecordThenTheControls) {
    start();
    EXPECT_EQ(call("set_now_playing_volume", {{"volume", 0.5}}).error(), "state not managed for `osMediaControls`");
    EXPECT_EQ(call("set_now_playing_volume", {{"volume", "x"}}).error(),
              "invalid args `params` for command `set_now_playing_volume`: invalid type: string \"x\", expected f32");

    auto controls = std::make_shared<RecordingControls>();
    app_->state().manage<std::shared_ptr<NowPlayingControls>>(controls);
    EXPECT_EQ(call("set_now_playing_volume", {{"volume", 0.5}}), Json(nullptr));
    EXPECT_EQ(controls->volume, 0.5f);
    EXPECT_EQ(call("set_now_playing_metadata", {{"metadata", {{"title", "T"}, {"duration", 1000}}}}), Json(nullptr));
    ASSERT_TRUE(controls->metadata);
    EXPECT_EQ(controls->metadata->title, "T");
    EXPECT_EQ(controls->metadata->duration, 1000u);
    EXPECT_EQ(call("set_now_playing_playback_status", {{"status", {{"play_status", 2}}}}).error(),
              "Failed to set now playing playback status: \"Failed to set playback\"");
}

TEST(CommandTable, HoldsTheTwentyTwoNamesExactly) {
    EXPECT_EQ(command_names().size(), 22u);
    for (auto name : command_names()) EXPECT_NE(find_command(name), nullptr) << name;
    EXPECT_EQ(find_command("Load"), nullptr);
    EXPECT_EQ(find_command("get_speakers "), nullptr);
}

}  // namespace
}  // namespace qv::shell
