/*
 * Exercises the host's core inside the test process through a fake app. A builder collects
 * handlers, plug-ins, managed values and callbacks, and creation turns it into an app. Starting
 * the app runs setup, invoking a command gives a pending answer to wait on, and pumping carries
 * out an exit requested from another thread. The path tests at the end need no app, as they pass
 * in their own environment lookup.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "platform/host/fake_host.hpp"

namespace qv::host {
namespace {

// For builders whose creation must succeed. A test that expects creation to fail calls
// FakeApp::create itself to look at the error.
std::shared_ptr<FakeApp> make(Builder b) {
    auto app = FakeApp::create(std::move(b));
    EXPECT_TRUE(app.has_value());
    return *app;
}

TEST(Responder, AnswersExactlyOnceAndRejectsWhenDropped) {
    std::vector<Answer> answers;
    {
        Responder r([&](Answer a) { answers.push_back(std::move(a)); });
        r.resolve(1);
        r.reject("late");
        // A responder tests false once it has answered. The late reject above is ignored, and so
        // is the destruction that follows.
        EXPECT_FALSE(r);
    }
    {
        // Destroyed without an answer, it rejects by itself, so a caller is not left waiting when
        // a handler loses its responder.
        Responder dropped([&](Answer a) { answers.push_back(std::move(a)); });
    }
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].value(), Json(1));
    EXPECT_EQ(answers[1].error(), "command ended without an answer");
}

TEST(FakeHost, HandlerTakesKnownCallsAndUnknownOnesAreRejected) {
    Builder b;
    b.invoke_handler([](const AppHandle&, Invoke& call) {
        if (call.command != "ping") return false;
        // The responder is moved and the body copied into the thread, because the handler returns
        // while the thread may still be running and must not leave it references into the call.
        std::thread([r = std::move(call.responder), body = std::get<Json>(call.body)]() mutable {
            r.resolve(body["params"]);
        }).detach();
        return true;
    });
    auto app = make(std::move(b));
    auto ok = app->invoke("ping", Json{{"params", "x"}});
    // Command names are case-sensitive: the handler declines "Ping", and the host supplies the
    // rejection.
    auto unknown = app->invoke("Ping");
    EXPECT_EQ(ok->wait().value(), Json("x"));
    EXPECT_EQ(unknown->wait().error(), "command Ping not found");
}

// A plug-in whose setup can be made to fail. A successful setup leaves two traces, the kept app
// and a managed int, which the tests use to see that it ran.
class EchoPlugin : public Plugin {
public:
    explicit EchoPlugin(std::string name, bool fail = false) : name_(std::move(name)), fail_(fail) {}
    std::string name() const override { return name_; }
    // The name is given without a prefix, while callers use the plug-in's name and a colon, as in
    // "timers:echo".
    std::vector<std::string> commands() const override { return {"echo"}; }
    std::expected<void, HostError> setup(const AppHandle& app) override {
        if (fail_) return std::unexpected(HostError{"boom"});
        app_ = app;
        app->state().manage<int>(7);
        return {};
    }
    void invoke(Invoke call) override {
        // The event is emitted before the answer, so a test that has waited for the answer can
        // rely on the event having been sent.
        app_.lock()->emit(name_ + ":echoed", std::get<Json>(call.body));
        call.responder.resolve(nullptr);
    }

private:
    std::string name_;
    bool fail_;
    // Weak, because the app takes over the plug-in, and a shared pointer back to it could keep
    // both alive for ever.
    std::weak_ptr<App> app_;
};

TEST(FakeHost, PluginsRouteByPrefixAndCanBeAddedWhileRunning) {
    auto app = make(Builder{});
    ASSERT_TRUE(app->start());
    EXPECT_EQ(app->invoke("timers:echo")->wait().error(), "command timers:echo not found");

    ASSERT_TRUE(app->register_plugin(std::make_unique<EchoPlugin>("timers")));
    EXPECT_TRUE(app->invoke("timers:echo", Json{{"a", 1}})->wait().has_value());
    auto event = app->wait_for_event("timers:echoed");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->payload, (Json{{"a", 1}}));
    ASSERT_NE(app->state().try_get<int>(), nullptr);

    // A second plug-in under a name already in use is refused.
    auto again = app->register_plugin(std::make_unique<EchoPlugin>("timers"));
    EXPECT_FALSE(again);
    auto failing = app->register_plugin(std::make_unique<EchoPlugin>("other", true));
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().message, "boom");
    // A plug-in whose setup failed is not left registered, so its commands stay unknown.
    EXPECT_EQ(app->invoke("other:echo")->wait().error(), "command other:echo not found");
}

TEST(FakeHost, BuilderPluginFailureStopsCreation) {
    Builder b;
    b.plugin(std::make_unique<EchoPlugin>("bad", true));
    auto app = FakeApp::create(std::move(b));
    ASSERT_FALSE(app);
    // Failing through the builder puts the plug-in's name before the message, whereas
    // register_plugin above passes on the bare "boom".
    EXPECT_EQ(app.error().message, "failed to set up plug-in bad: boom");
}

TEST(FakeHost, ManagedStateKeepsTheFirstValueOfEachType) {
    Builder b;
    b.manage<std::string>("first").manage<std::string>("second").manage<int>(3);
    auto app = make(std::move(b));
    EXPECT_EQ(*app->state().try_get<std::string>(), "first");
    // Managing a type that already has a value returns false and changes nothing, so the int is
    // still 3 below.
    EXPECT_FALSE(app->state().manage<int>(4));
    EXPECT_EQ(app->state().get<int>("n")->get(), 3);
    // The name passed to get serves the error text, while the lookup goes by type.
    auto missing = app->state().get<double>("sender");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "state not managed for `sender`");
}

TEST(FakeHost, ReadyRunsSetupAndExitDeliversBothEventsOnMain) {
    std::vector<RunEvent> seen;
    bool setup_saw_window = false;
    Builder b;
    b.on_run_event([&](const AppHandle&, RunEvent e) { seen.push_back(e); });
    b.setup([&](AppHandle app) -> std::expected<void, std::string> {
        setup_saw_window = app->get_window("main") != nullptr;
        return {};
    });
    auto app = make(std::move(b));
    ASSERT_TRUE(app->start());
    EXPECT_TRUE(setup_saw_window);
    // Joining the thread makes sure that the request has been made before the next check. The exit
    // code stays empty until pump() handles it on this thread.
    std::thread([&] { app->request_exit(3); }).join();
    EXPECT_FALSE(app->exit_code());
    app->pump();
    EXPECT_EQ(app->exit_code(), 3);
    EXPECT_EQ(seen, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
}

TEST(FakeHost, WindowFocusOnlyWhenVisibleAndNotMinimised) {
    auto app = make(Builder{});
    ASSERT_TRUE(app->start());
    EXPECT_EQ(app->get_window("other"), nullptr);
    auto main = app->fake_window("main");
    main->set_minimized(true);
    // Asking for focus succeeds even on a minimised window. The request just has no effect, so
    // callers cannot take success as proof of focus.
    ASSERT_TRUE(app->get_window("main")->set_focus());
    EXPECT_FALSE(main->focused());
    main->set_minimized(false);
    ASSERT_TRUE(app->get_window("main")->set_focus());
    EXPECT_TRUE(main->focused());
}

struct PathCase {
    PathKind kind;
    std::map<std::string, std::string> env;
    std::string expected;  // empty: an error
};

class AppPaths : public testing::TestWithParam<PathCase> {};

TEST_P(AppPaths, FollowXdgWithHomeFallback) {
    const auto& c = GetParam();
    // Separates an unset variable, which gives nullopt, from one set to an empty string. The table
    // has a case for each.
    auto env = [&](const char* name) -> std::optional<std::string> {
        if (auto it = c.env.find(name); it != c.env.end()) return it->second;
        return std::nullopt;
    };
    auto path = resolve_app_path(c.kind, "com.quorvalune", env);
    if (c.expected.empty()) {
        EXPECT_FALSE(path);
    } else {
        ASSERT_TRUE(path) << path.error().message;
        EXPECT_EQ(path->string(), c.expected);
    }
}

// An absolute XDG variable wins over HOME, so /s gives /s/com.quorvalune/logs. A relative one such
// as "rel" is passed over, and HOME /h gives /h/.local/share/com.quorvalune. With HOME empty or
// missing and no XDG variable, there is no path and an error results.
INSTANTIATE_TEST_SUITE_P(
    Table, AppPaths,
    testing::Values(
        PathCase{PathKind::Log, {{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}}, "/s/com.quorvalune/logs"},
        PathCase{PathKind::Log, {{"HOME", "/h"}}, "/h/.local/state/com.quorvalune/logs"},
        PathCase{PathKind::LocalData, {{"XDG_DATA_HOME", "/d"}}, "/d/com.quorvalune"},
        PathCase{PathKind::LocalData, {{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}}, "/h/.local/share/com.quorvalune"},
        PathCase{PathKind::RoamingData, {{"XDG_CONFIG_HOME", "/c"}}, "/c/com.quorvalune"},
        PathCase{PathKind::RoamingData, {{"HOME", "/h"}}, "/h/.config/com.quorvalune"},
        PathCase{PathKind::RoamingData, {{"HOME", ""}}, ""},
        PathCase{PathKind::LocalData, {}, ""}));

}  // namespace
}  // namespace qv::host
