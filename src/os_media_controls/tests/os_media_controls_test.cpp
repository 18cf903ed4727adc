// The media controls as the application runs them: set up by the real
// assembly on the fake host, over the fake transport controls, with a real
// artwork cache in a temporary folder fed by a loopback server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "platform/host/host.hpp"
#include "platform/media_session/media_session.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/app.hpp"
#include "src/image_cache/tests/artwork_server_support.hpp"
#include "src/os_media_controls/os_media_controls.hpp"

namespace qv::os_media_controls {
namespace {

namespace fs = std::filesystem;
using host::Json;
using media_session::FakeMediaControls;
using media_session::MediaDuration;
using media_session::PlatformMediaError;
using media_session::PlatformMetadata;
using media_session::PlatformPlayback;
using media_session::StepDirection;
using PE = media_session::PlatformMediaEvent;
using image_cache::testing::ArtworkServer;
using namespace std::chrono_literals;

// Waits for a state another thread brings about; false when it has not come
// about long after it should have.
bool eventually(const std::function<bool()>& done) {
    // The deadline is on the steady clock, so a change of the system time cannot shorten or
    // stretch it. The state is checked before the deadline in each round, so one that already
    // holds returns true without a sleep.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Error records of the media controls' target, as crash reporting gets them.
struct ErrorLog {
    // Guards lines: the log hook appends from whichever thread logs, while the test thread takes.
    std::mutex mutex;
    std::vector<std::string> lines;
    // Hands over the records and leaves the list empty, so each check sees only what was logged
    // since the take before it. An assertion about one record therefore also proves that no second
    // one came.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
};

// Set-up is split in two. SetUp only names the folder, and each test calls start() itself, because
// some must prepare the fake controls or choose another data folder before the application is
// assembled.
class MediaControls : public testing::Test {
protected:
    // The process id keeps test processes that run side by side out of each other's folders.
    void SetUp() override { dir_ = fs::temp_directory_path() / ("qv-omc-" + std::to_string(::getpid())); }
    // The order matters: the application goes first, while its log hook and folder still exist.
    // Then the logger is given a configuration without the hook, which holds a pointer to this
    // fixture, and only then is the folder deleted.
    void TearDown() override {
        app_.reset();
        log::LogConfig quiet;
        quiet.console = log::Console::None;
        log::init(std::move(quiet));
        fs::remove_all(dir_);
    }

    // Runs the app's set-up with the fake controls; `data_dir` is where
    // the local data folder goes (the artwork cache under it).
    void start(std::function<void(FakeMediaControls&)> prepare = nullptr, std::string data_dir = "data") {
        // Logging is set up before the application is assembled, so that errors during set-up,
        // such as a failed attach, are caught as well.
        log::LogConfig config;
        config.console = log::Console::None;
        config.forward = [this](log::Level level, std::string_view target, const std::string& line) {
            // Lower levels and other targets are left out. A test that expects no errors is thus
            // not upset by what the artwork cache or the host logs under a target of its own.
            if (level != log::Level::Error || target != kLogTarget) return;
            std::lock_guard lock(errors_.mutex);
            errors_.lines.push_back(line);
        };
        log::init(std::move(config));

        shell::AppParts parts;
        parts.command_executor = &pool_;
        const std::string data = (dir_ / data_dir).string();
        // Points the data folder into the temporary one and gives a home that should not exist, so
        // a test does not touch the user's real files. Other variables read as unset.
        parts.env = [data](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "XDG_DATA_HOME") return data;
            if (std::string_view(name) == "HOME") return "/nonexistent";
            return std::nullopt;
        };
        // Runs the real set-up with only the factory replaced. The hook's error is plain text, so
        // the fatal flag is lost here; the test of that flag calls setup_media_controls directly.
        parts.workers.media_controls = [this, prepare](const host::AppHandle& app) -> std::expected<void, std::string> {
            auto ready = setup_media_controls(app, [this, prepare]() {
                auto fake = std::make_unique<FakeMediaControls>();
                // The raw pointer is taken before ownership moves into the controls. It stays
                // valid only as long as the OsMediaControls object lives, which matters to a test
                // that ends the application early.
                fake_ = fake.get();
                // Runs while the controls are being created, before their handler is attached, so
                // a failure armed here can hit the first attach.
                if (prepare) prepare(*fake);
                return std::expected<std::unique_ptr<media_session::PlatformMediaControls>, PlatformMediaError>(
                    std::move(fake));
            });
            if (!ready) return std::unexpected(ready.error().text);
            return {};
        };
        auto app = host::FakeApp::create(shell::assemble_app(std::move(parts)));
        // A fatal assertion in a helper only leaves the helper. Callers wrap start() in
        // ASSERT_NO_FATAL_FAILURE so that the test itself stops too, instead of going on with a
        // null app_ or fake_.
        ASSERT_TRUE(app);
        app_ = *app;
        ASSERT_TRUE(app_->start());
        cache_dir_ = dir_ / data_dir / "com.quorvalune" / "image_cache";
    }

    host::Answer call(const std::string& name, Json params) {
        // Blocks until the command has answered. For metadata that includes the cover, so after
        // this returns the fake's records of that call are complete and can be compared without
        // waiting.
        return app_->invoke(name, Json{{"params", std::move(params)}})->wait();
    }
    // Gives the object behind the commands, for tests that need a call still running or controls
    // that live longer than the application.
    std::shared_ptr<NowPlayingControls> controls() {
        return app_->state().get<std::shared_ptr<NowPlayingControls>>("osMediaControls")->get();
    }

    // Declared first and so destroyed last: the application and its commands, which run on this
    // pool, are gone before its threads are.
    runtime::ThreadPool pool_{4, "omc-test"};
    fs::path dir_;
    fs::path cache_dir_;
    std::shared_ptr<host::FakeApp> app_;
    FakeMediaControls* fake_ = nullptr;
    ErrorLog errors_;
};

TEST_F(MediaControls, PressesBecomePageEvents) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        PE press;
        const char* event;
        const char* payload;
    };
    // Times are cut to whole milliseconds, not rounded: 1 s and 500'999'999 ns give 1000 + 500 =
    // 1500, and 999'999 ns give 0. The largest position is 18446744073709551 s, whose
    // 18446744073709551000 ms still fit in 64 bits. Volumes 1.7 and -0.2 are limited to 1.0 and
    // 0.0, while NaN passes the limits and is written as null.
    const Case cases[] = {
        {{PE::Play{}}, "os-media-controls-play", R"("Play")"},
        {{PE::Pause{}}, "os-media-controls-pause", R"("Pause")"},
        {{PE::TogglePlayback{}}, "os-media-controls-toggle-play-pause", R"("TogglePlayPause")"},
        {{PE::Next{}}, "os-media-controls-next", R"("Next")"},
        {{PE::Previous{}}, "os-media-controls-previous", R"("Previous")"},
        {{PE::Stop{}}, "os-media-controls-stop", R"("Stop")"},
        {{PE::SeekStep{StepDirection::Forward}}, "os-media-controls-seek-forward", R"({"SeekForward":null})"},
        {{PE::SeekStep{StepDirection::Backward}}, "os-media-controls-seek-backward", R"({"SeekBackward":null})"},
        {{PE::SeekStepBy{StepDirection::Forward, {1, 500'999'999}}}, "os-media-controls-seek-forward",
         R"({"SeekForward":1500})"},
        {{PE::SeekStepBy{StepDirection::Backward, {0, 999'999}}}, "os-media-controls-seek-backward",
         R"({"SeekBackward":0})"},
        {{PE::MoveToPosition{{0, 250'000'000}}}, "os-media-controls-seek-position", R"({"SeekPosition":250})"},
        {{PE::MoveToPosition{{0, 1'234'500}}}, "os-media-controls-seek-position", R"({"SeekPosition":1})"},
        {{PE::MoveToPosition{{UINT64_MAX / 1000, 0}}}, "os-media-controls-seek-position",
         R"({"SeekPosition":18446744073709551000})"},
        {{PE::VolumeRequest{1.7}}, "os-media-controls-set-volume", R"({"SetVolume":1.0})"},
        {{PE::VolumeRequest{-0.2}}, "os-media-controls-set-volume", R"({"SetVolume":0.0})"},
        {{PE::VolumeRequest{0.3}}, "os-media-controls-set-volume", R"({"SetVolume":0.3})"},
        {{PE::VolumeRequest{std::nan("")}}, "os-media-controls-set-volume", R"({"SetVolume":null})"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(fake_->press(c.press));
        const auto events = app_->events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().name, c.event);
        EXPECT_EQ(events.back().payload.dump(), c.payload) << c.event;
    }
    // Together with the check of the last event in each round, this proves one event per press,
    // with no extra ones in between.
    EXPECT_EQ(app_->events().size(), std::size(cases));
}

TEST_F(MediaControls, AnEventThatCannotBeEmittedIsLoggedAndTheNextOneIsTried) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string prefix = "[quorvalune_desktop_lib::os_media_controls] Failed to emit OS Media Controls event: ";
    app_->fail_emits("no page is loaded");
    // The press still counts as delivered to the handler; the failure shows up only in the log.
    EXPECT_TRUE(fake_->press({PE::Play{}}));
    EXPECT_EQ(errors_.take(), std::vector<std::string>{prefix + "\"no page is loaded\""});
    app_->fail_emits(std::nullopt);
    EXPECT_TRUE(fake_->press({PE::Next{}}));
    // One event, not two: the press that failed was not kept and sent later.
    ASSERT_EQ(app_->events().size(), 1u);
    EXPECT_EQ(app_->events()[0].name, "os-media-controls-next");

    // This reference also keeps the fake behind fake_ alive for the press below. The controls hold
    // the application only weakly, so resetting app_ really ends it and the handler finds nothing
    // to emit to.
    auto keep = controls();  // the controls outlive the app
    app_.reset();
    EXPECT_TRUE(fake_->press({PE::Play{}}));
    EXPECT_EQ(errors_.take(), std::vector<std::string>{prefix + "\"the application has ended\""});
}

TEST_F(MediaControls, AFailedAttachIsLoggedAndTheCommandsStillWork) {
    ASSERT_NO_FATAL_FAILURE(start([](FakeMediaControls& f) { f.fail_next_attach({5, "denied"}); }));
    EXPECT_EQ(errors_.take(), std::vector<std::string>{"[quorvalune_desktop_lib::os_media_controls] Failed to attach OS "
                                                       "Media Controls event handler: Error(Error { code: 5, "
                                                       "message: \"denied\" })"});
    // With the attach refused, the fake has no handler to give the press to.
    EXPECT_FALSE(fake_->press({PE::Play{}}));
    // Only the presses are lost: the path from commands to controls does not depend on the
    // handler.
    EXPECT_EQ(call("set_now_playing_playback_status", {{"status", {{"play_status", 2}}}}), Json(nullptr));
}

TEST_F(MediaControls, ControlsThatCannotBeCreatedAreAFatalSetUpError) {
    // The first set-up succeeds and only supplies a running application. The failing factory is
    // then passed to a second, direct call, where the fatal flag can be seen.
    ASSERT_NO_FATAL_FAILURE(start());
    auto failed = setup_media_controls(app_, [] {
        return std::expected<std::unique_ptr<media_session::PlatformMediaControls>, PlatformMediaError>(
            std::unexpected(PlatformMediaError{-1, "no bus"}));
    });
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().fatal);
    EXPECT_EQ(failed.error().text, R"(Failed to create media controls: Error(Error { code: -1, message: "no bus" }))");
}

TEST_F(MediaControls, PlaybackStatusTable) {
    ASSERT_NO_FATAL_FAILURE(start());
    using P = PlatformPlayback;
    // Milliseconds are split into seconds and nanoseconds: 61234 becomes 61 s and 234'000'000 ns.
    // The largest value, 18446744073709551615, becomes 18446744073709551 s and 615'000'000 ns, so
    // the split must not multiply first. Status 4 counts as playing but drops its position, and a
    // missing, null or 1 status is stopped. The last row gives the fields by order in an array.
    const std::pair<Json, PlatformPlayback> cases[] = {
        {{{"play_status", 3}, {"position_ms", 61234}}, {P::Paused{MediaDuration{61, 234'000'000}}}},
        {{{"play_status", 2}}, {P::Playing{MediaDuration{}}}},
        {{{"play_status", 2}, {"position_ms", nullptr}}, {P::Playing{MediaDuration{}}}},
        {{{"play_status", 2}, {"position_ms", 999}}, {P::Playing{MediaDuration{0, 999'000'000}}}},
        {{{"play_status", 3}, {"position_ms", 1000}}, {P::Paused{MediaDuration{1, 0}}}},
        {{{"play_status", 4}, {"position_ms", 95000}}, {P::Playing{MediaDuration{}}}},
        {{{"position_ms", 5000}}, {P::Stopped{}}},
        {{{"play_status", nullptr}, {"position_ms", 5000}}, {P::Stopped{}}},
        {{{"play_status", 1}, {"position_ms", 5000}}, {P::Stopped{}}},
        {Json::array({2, UINT64_MAX}), {P::Playing{MediaDuration{UINT64_MAX / 1000, 615'000'000}}}},
    };
    for (const auto& [status, want] : cases) {
        EXPECT_EQ(call("set_now_playing_playback_status", {{"status", status}}), Json(nullptr)) << status.dump();
        EXPECT_EQ(fake_->playbacks().back(), want) << status.dump();
    }
    // The count is taken first, so the check at the end shows that a refused status did not reach
    // the controls.
    const auto before = fake_->playbacks().size();
    // The values just below and just above the accepted range of 1 to 4.
    for (int bad : {0, 5}) {
        auto answer = call("set_now_playing_playback_status", {{"status", {{"play_status", bad}}}});
        ASSERT_FALSE(answer);
        EXPECT_NE(answer.error().find("invalid value: " + std::to_string(bad) + ", expected one of: 1, 2, 3, 4"),
                  std::string::npos)
            << answer.error();
    }
    EXPECT_EQ(fake_->playbacks().size(), before);
}

TEST_F(MediaControls, VolumeIsAnsweredAndChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Levels outside 0..1 are answered like any other: the limit applied to volume requests from
    // the platform has no part here.
    for (double v : {0.3, 7.5, -1.0}) EXPECT_EQ(call("set_now_playing_volume", {{"volume", v}}), Json(nullptr));
    EXPECT_TRUE(fake_->playbacks().empty());
    EXPECT_TRUE(fake_->metadata_calls().empty());
}

TEST_F(MediaControls, BindingFailuresAndAPoisonedLockAreTheCommandsErrors) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Json playing = {{"status", {{"play_status", 2}}}};
    // An error that the controls return, unlike one they throw, leaves the lock usable: the
    // metadata call that follows gets as far as its own armed failure.
    fake_->fail_next_set_playback({1, "x"});
    EXPECT_EQ(call("set_now_playing_playback_status", playing).error(),
              R"(Failed to set now playing playback status: "Failed to set playback")");
    fake_->fail_next_set_metadata({1, "x"});
    EXPECT_EQ(call("set_now_playing_metadata", {{"metadata", {{"title", "T"}}}}).error(),
              R"(Failed to set now playing metadata: "Failed to set metadata")");

    // A call into the controls that throws poisons their lock for good.
    fake_->on_next_set([] { throw std::runtime_error("platform broke"); });
    // The exception passes through the method and becomes the command's own failure, hence the
    // different wording. The calls after it are refused at the lock without reaching the controls.
    EXPECT_EQ(call("set_now_playing_playback_status", playing).error(), "Failed to run command: platform broke");
    const std::string prefix = "Failed to set now playing playback status: ";
    const auto poisoned = call("set_now_playing_playback_status", playing).error();
    EXPECT_EQ(poisoned, prefix + R"("Failed to lock media controls")");
    // The 29 characters of the message and its two quotation marks.
    EXPECT_EQ(poisoned.size() - prefix.size(), 31u);
    EXPECT_EQ(call("set_now_playing_metadata", {{"metadata", {{"title", "T"}}}}).error(),
              R"(Failed to set now playing metadata: "Failed to lock media controls")");
    // Setting the volume does not need the controls, so the poisoned lock does not stop it.
    EXPECT_EQ(call("set_now_playing_volume", {{"volume", 0.5}}), Json(nullptr));
    EXPECT_TRUE(errors_.take().empty());  // the commands log nothing
}

TEST_F(MediaControls, MetadataWithoutArtworkLeavesTheCacheAlone) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(call("set_now_playing_metadata",
                   {{"metadata", {{"title", "T"}, {"artist", "Ar"}, {"album", "Al"}, {"duration", 1500}}}}),
              Json(nullptr));
    EXPECT_EQ(call("set_now_playing_metadata", {{"metadata", Json::object()}}), Json(nullptr));
    EXPECT_EQ(call("set_now_playing_metadata", {{"metadata", {{"duration", 0}}}}), Json(nullptr));
    // The platform record holds title, album, artist, cover and duration in that order, so album
    // and artist change places against the request. 1500 ms becomes 1 s and 500'000'000 ns, and a
    // missing duration gives the same zero as an explicit 0.
    const std::vector<PlatformMetadata> want = {
        {"T", "Al", "Ar", std::nullopt, MediaDuration{1, 500'000'000}},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, MediaDuration{}},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, MediaDuration{}},
    };
    EXPECT_EQ(fake_->metadata_calls(), want);
    EXPECT_FALSE(fake_->shown().title) << "nothing playing clears the overlay";
    EXPECT_TRUE(fs::is_empty(cache_dir_));
}

TEST_F(MediaControls, TheTextsComeFirstAndTheCoverFollowsOrIsLeftOutWithOneErrorRecord) {
    ArtworkServer server;
    ASSERT_NO_FATAL_FAILURE(start());

    const std::string url = server.url("/bytes/9");
    // The cache names a file by the key of its address, so the test can work out the path of the
    // cover before it is downloaded.
    const fs::path cached = cache_dir_ / image_cache::image_cache_key(url);
    const std::string cover = "file://" + cached.string();
    EXPECT_EQ(call("set_now_playing_metadata", {{"metadata", {{"title", "A"}, {"artwork", url}}}}), Json(nullptr));
    // One command makes two calls into the controls: the texts alone, then the whole record again
    // with the cover. The second must repeat the title, since what a record omits is cleared.
    std::vector<PlatformMetadata> want = {{"A", std::nullopt, std::nullopt, std::nullopt, MediaDuration{}},
                                          {"A", std::nullopt, std::nullopt, cover, MediaDuration{}}};
    EXPECT_EQ(fake_->metadata_calls(), want);
    EXPECT_TRUE(fs::is_regular_file(cached));
    EXPECT_TRUE(errors_.take().empty());

    // Cached: shown with the texts at once.
    EXPECT_EQ(call("set_now_playing_metadata", {{"metadata", {{"title", "A2"}, {"artwork", url}}}}), Json(nullptr));
    // Just one more record: a hit skips the step without a cover, so the overlay does not flicker
    // between the two.
    want.push_back({"A2", std::nullopt, std::nullopt, cover, MediaDuration{}});
    EXPECT_EQ(fake_->metadata_calls(), want);

    // A cover that cannot be had is cleared, not left from the last song.
    for (const std::string& artwork : {server.url("/status/404"), server.url("/status/200"), std::string()}) {
        // The command succeeds even so. A missing cover is not an error for the page, only a log
        // record.
        EXPECT_EQ(call("set_now_playing_metadata", {{"metadata", {{"title", "B"}, {"artwork", artwork}}}}),
                  Json(nullptr));
        const auto errors = errors_.take();
        ASSERT_EQ(errors.size(), 1u) << artwork;
        EXPECT_TRUE(errors[0].starts_with("[quorvalune_desktop_lib::os_media_controls] Error getting "
                                          "NowPlayingArtwork: "))
            << errors[0];
        // The last record has the new title and no cover, so the cover of the song before it is
        // gone.
        EXPECT_EQ(fake_->metadata_calls().back(),
                  (PlatformMetadata{"B", std::nullopt, std::nullopt, std::nullopt, MediaDuration{}}));
        EXPECT_FALSE(fake_->shown().cover) << artwork;
    }
}

TEST_F(MediaControls, ALateArtworkNeverOverwritesANewerSong) {
    ArtworkServer server;
    ASSERT_NO_FATAL_FAILURE(start());

    // The first song's artwork hangs; its texts are shown meanwhile, and
    // then the second song's.
    NowPlayingMetadata first;
    first.title = "First";
    first.artwork = server.url("/held/9");
    auto first_call = controls()->set_metadata(first);
    // Run on the pool and not waited for, because this call cannot end until the server lets its
    // download go.
    auto first_done = runtime::spawn(pool_, std::move(first_call));
    // Makes the order of the two songs certain: the first has taken its turn and shown its texts
    // before the second call begins. Otherwise the first could turn out to be the newer one.
    ASSERT_TRUE(eventually([&] { return fake_->shown().title == "First"; }));
    EXPECT_FALSE(first_done.is_finished());
    EXPECT_EQ(call("set_now_playing_metadata", {{"metadata", {{"title", "Second"}}}}), Json(nullptr));

    server.release_held();  // the first song's cover arrives now
    auto result = first_done.wait();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);  // the page is not told of the dropped cover
    // The texts of the first song and those of the second. A third record would be the late cover,
    // which must be dropped because a later turn has been shown.
    EXPECT_EQ(fake_->metadata_calls().size(), 2u);
    EXPECT_EQ(fake_->shown().title, "Second");
    EXPECT_FALSE(fake_->shown().cover);
}

TEST_F(MediaControls, StalledCoversHoldUpNoOtherSong) {
    ArtworkServer server;
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string cached_url = server.url("/bytes/9/cached");
    // Puts this cover into the cache before the downloads stall, so that the later request for it
    // is a hit.
    EXPECT_EQ(call("set_now_playing_metadata", {{"metadata", {{"title", "Cached"}, {"artwork", cached_url}}}}),
              Json(nullptr));

    // More stalled covers than any fixed number of download threads.
    constexpr int kStalled = 12;
    std::vector<runtime::JoinHandle<std::expected<void, std::string>>> stalled;
    for (int i = 0; i < kStalled; ++i) {
        NowPlayingMetadata m;
        m.title = "Stalled " + std::to_string(i);
        // Each address is different and so has its own cache key, which makes twelve separate
        // downloads instead of one shared by all.
        m.artwork = server.url("/held/9/" + std::to_string(i));
        auto task = controls()->set_metadata(m);
        stalled.push_back(runtime::spawn(pool_, std::move(task)));
    }
    // All twelve must be held at the server at once. The pool has only four threads, so this also
    // shows that a call waiting for its cover does not occupy a command thread.
    ASSERT_TRUE(eventually([&] { return server.held() == kStalled; })) << server.held() << " downloads under way";

    // A cached cover, and one that must be downloaded, are shown meanwhile.
    EXPECT_EQ(call("set_now_playing_metadata", {{"metadata", {{"title", "Hit"}, {"artwork", cached_url}}}}),
              Json(nullptr));
    EXPECT_EQ(fake_->shown().cover, "file://" + (cache_dir_ / image_cache::image_cache_key(cached_url)).string());
    const std::string fresh = server.url("/bytes/9/fresh");
    EXPECT_EQ(call("set_now_playing_metadata", {{"metadata", {{"title", "Miss"}, {"artwork", fresh}}}}),
              Json(nullptr));
    EXPECT_EQ(fake_->shown().title, "Miss");
    EXPECT_EQ(fake_->shown().cover, "file://" + (cache_dir_ / image_cache::image_cache_key(fresh)).string());
    // Both covers above were shown while none of the twelve had ended, so neither had to wait for
    // a stalled one.
    for (const auto& s : stalled) EXPECT_FALSE(s.is_finished());

    server.release_held();
    // Waiting for each call gives every late cover its chance to be shown. Only then does the
    // check below prove that all of them were dropped in favour of the newer song.
    for (auto& s : stalled) ASSERT_TRUE(s.wait());
    EXPECT_EQ(fake_->shown().title, "Miss");
}

TEST_F(MediaControls, ACachePathThatIsNoUnicodeFailsBeforeTheLock) {
    ArtworkServer server;
    // The byte 0xFF occurs nowhere in valid UTF-8, so the folder can exist on disk while its path
    // cannot be turned into a string for the controls.
    ASSERT_NO_FATAL_FAILURE(start(nullptr, "data-\xff"));
    EXPECT_EQ(call("set_now_playing_metadata", {{"metadata", {{"title", "T"}, {"artwork", server.url("/bytes/9")}}}})
                  .error(),
              R"(Failed to set now playing metadata: "Failed to convert artwork path to string")");
    // Not even the texts were shown: the path is converted before anything is passed on.
    EXPECT_TRUE(fake_->metadata_calls().empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(cache_dir_), fs::directory_iterator()), 1);  // cached all the same
}

}  // namespace
}  // namespace qv::os_media_controls
