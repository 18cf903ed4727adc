// The orchestrator behind the real command layer, as the page drives it: the
// app assembled for real over the fake host, page calls answered by the
// command bodies, and the orchestrator on its own thread with the doubles
// for devices and zone players. The page awaits each call before the next.
#include <gtest/gtest.h>

#include <thread>

#include "platform/host/host.hpp"
#include "src/app.hpp"
#include "src/orchestrator/tests/orchestrator_doubles.hpp"

namespace qv::orchestrator {
namespace {

using namespace testing;
using host::Json;

class OrchestratorCommands : public ::testing::Test {
protected:
    OrchestratorCommands() {
        devices->add_device(vask::AudioHostKind::Wasapi, "dev-a", 2);
        devices->add_device(vask::AudioHostKind::Wasapi, "dev-b", 8);
    }
    ~OrchestratorCommands() override {
        // The host's exit closes the command channel (the orchestrator holds
        // the app for its events): the loop returns and the thread ends.
        if (app_) {
            app_->request_exit(0);
            app_->pump();
        }
        if (thread_.joinable()) thread_.join();
        app_.reset();
    }

    void start() {
        shell::AppParts parts;
        parts.command_executor = &pool_;
        parts.workers.orchestrator = [this](host::AppHandle app, OrchestratorReceiver rx) {
            Options options{devices, fake_player_factory(script), app_emitter(app), std::nullopt, 8};
            thread_ = std::thread([options = std::move(options), rx = std::move(rx)]() mutable {
                orchestrator_thread_main(std::move(options), std::move(rx));
            });
        };
        auto app = host::FakeApp::create(shell::assemble_app(std::move(parts)));
        ASSERT_TRUE(app);
        app_ = *app;
        ASSERT_TRUE(app_->start());
    }

    host::Answer call(const std::string& name, Json params) {
        return app_->invoke(name, Json{{"params", std::move(params)}})->wait();
    }
    static Json pair(const std::string& zone, const std::string& device, Json extra = Json::object()) {
        extra["zoneId"] = zone;
        extra["deviceId"] = device;
        return extra;
    }
    // The journal of one zone player, without its creation line.
    std::vector<std::string> journal_of(const std::string& who) const {
        std::vector<std::string> out;
        for (auto& line : script->journal.lines())
            if (line.starts_with(who + " ") && !line.starts_with(who + " created")) out.push_back(line.substr(who.size() + 1));
        return out;
    }

    LogRecorder log;
    std::shared_ptr<FakeDeviceLayer> devices = std::make_shared<FakeDeviceLayer>();
    std::shared_ptr<PlayerScript> script = std::make_shared<PlayerScript>();
    runtime::ThreadPool pool_{4, "cmd-order"};
    std::thread thread_;
    std::shared_ptr<host::FakeApp> app_;
};

// Three zones driven at once, each by a page that awaits every call: the
// commands of each zone are carried out in the order they were answered.
TEST_F(OrchestratorCommands, AwaitedCommandsForOneZoneRunInTheOrderSent) {
    start();
    constexpr int kPairs = 300;
    ASSERT_TRUE(call("init_player", pair("zc", "dev-b", {{"channels", {0, 1}}, {"isAdvancedMode", true}})));
    ASSERT_TRUE(call("init_player", pair("zl", "dev-a", {{"channels", Json::array()}, {"isAdvancedMode", false}})));
    ASSERT_TRUE(call("init_player", pair("zv", "dev-a", {{"channels", Json::array()}, {"isAdvancedMode", false}})));

    std::vector<std::string> channel_want;
    std::vector<std::string> load_want;
    std::vector<float> volumes_answered;
    std::thread channels([&] {
        for (int i = 0; i < kPairs; ++i) {
            const int channel = i % 8;
            const float volume = static_cast<float>(i % 9 + 1) / 10.0f;
            ASSERT_TRUE(call("set_channel_volume", pair("zc", "dev-b", {{"channel", channel}, {"volume", volume}})));
            ASSERT_TRUE(call("disable_channel", pair("zc", "dev-b", {{"channel", channel}})));
            channel_want.push_back(fmt::format("set_channel {} {} true", channel, volume));
            channel_want.push_back(fmt::format("set_channel {} {} false", channel, 0.0f));
        }
    });
    std::thread loads([&] {
        for (int i = 0; i < kPairs; ++i) {
            const std::string song = "song-" + std::to_string(i);
            ASSERT_TRUE(call("load", pair("zl", "dev-a", {{"songId", song}, {"positionMs", 0}, {"autoplay", false}})));
            ASSERT_TRUE(call("play", pair("zl", "dev-a")));
            load_want.push_back(fmt::format("load {} at 0 autoplay false", song));
            load_want.push_back("loaded " + song);
            load_want.push_back("play");
        }
    });
    for (int i = 0; i < kPairs; ++i) {
        const float volume = static_cast<float>(i % 100) / 100.0f;
        ASSERT_TRUE(call("set_volume", pair("zv", "dev-a", {{"volume", volume}})));
        const auto answered = call("get_volume", pair("zv", "dev-a"));
        ASSERT_TRUE(answered);
        volumes_answered.push_back(answered->get<float>());
        EXPECT_EQ(volumes_answered.back(), volume) << "get_volume answered before the set_volume of pair " << i;
    }
    channels.join();
    loads.join();

    // A last answered query on each zone: everything before it has run.
    ASSERT_TRUE(call("get_volume", pair("zc", "dev-b")));
    ASSERT_TRUE(call("get_volume", pair("zl", "dev-a")));
    EXPECT_EQ(journal_of("zc/dev-b"), channel_want);
    EXPECT_EQ(journal_of("zl/dev-a"), load_want);
    const auto emitted = app_->events();
    const auto playing = std::count_if(emitted.begin(), emitted.end(),
                                       [](const host::EmittedEvent& e) { return e.name == "PLAYING"; });
    EXPECT_EQ(playing, kPairs) << "every song was played after its load, none left paused";
}

// Events the page cannot take are logged with their name and the host's
// error, and the orchestrator goes on; once the page is back, events arrive.
TEST_F(OrchestratorCommands, AnEventThePageCannotTakeIsLoggedAndTheNextOneArrives) {
    start();
    ASSERT_TRUE(call("init_player", pair("z1", "dev-a", {{"channels", Json::array()}, {"isAdvancedMode", false}})));
    app_->fail_emits("the page is reloading");
    ASSERT_TRUE(call("load", pair("z1", "dev-a", {{"songId", "s1"}, {"positionMs", 0}, {"autoplay", true}})));
    ASSERT_TRUE(log.wait_for("ERROR Failed to emit event 'LOADING': the page is reloading"));
    ASSERT_TRUE(log.wait_for("ERROR Failed to emit event 'PLAYING': the page is reloading"));
    EXPECT_TRUE(app_->events().empty());

    app_->fail_emits(std::nullopt);
    ASSERT_TRUE(call("pause", pair("z1", "dev-a")));
    ASSERT_TRUE(app_->wait_for_event("PAUSED"));
    EXPECT_EQ(log.count("ERROR Failed to emit event 'PAUSED': the page is reloading"), 0u);
}

}  // namespace
}  // namespace qv::orchestrator
