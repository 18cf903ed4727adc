/*
 * Drives the plug-ins through a FakeApp, the way a page would, by invoking named commands and
 * waiting for the answers. Launching a URL and restarting the process are replaced by lambdas that
 * record their arguments, so the tests can check the effect without causing it. The store tests
 * use real files in a temporary folder and check what is on disk after an exit and after the app
 * is destroyed.
 */
#include "platform/host/plugins/plugins.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/host/host.hpp"

namespace qv::host::plugins {
namespace {

struct ScopeCase {
    const char* url;
    bool allowed;
};
// GoogleTest finds this by argument-dependent lookup and shows the URL for a failing case instead
// of the struct's raw bytes.
void PrintTo(const ScopeCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class OpenerScope : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(OpenerScope, OpensOnlyTheGrantedKindsOfUrl) {
    std::vector<std::string> launched;
    Builder builder;
    builder.plugin(make_opener_plugin([&](const std::string& url) -> std::expected<void, std::string> {
        launched.push_back(url);
        return {};
    }));
    auto app = FakeApp::create(std::move(builder)).value();
    const auto answer = app->invoke("opener:open_url", {{"url", GetParam().url}})->wait();
    // The answer and the launcher are checked separately: a refused URL must give an error and
    // must also never have reached the launcher.
    EXPECT_EQ(answer.has_value(), GetParam().allowed);
    EXPECT_EQ(launched.size(), GetParam().allowed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Urls, OpenerScope,
                         ::testing::Values(ScopeCase{"https://example.com/help", true},
                                           ScopeCase{"HTTP://example.com", true}, ScopeCase{"mailto:a@b.c", true},
                                           ScopeCase{"tel:+4912345", true}, ScopeCase{"file:///etc/passwd", false},
                                           ScopeCase{"javascript:alert(1)", false}, ScopeCase{"quorvalune://x", false},
                                           ScopeCase{"https:", false}, ScopeCase{"-n https://x", false},
                                           ScopeCase{"", false}));

TEST(StorePlugin, ChangesAnsweredBeforeAnExitAreInTheFileWhenTheExitIsDelivered) {
    // The process id keeps parallel runs apart, and the removal below clears what an earlier run
    // with the same id may have left.
    const auto dir = std::filesystem::temp_directory_path() / ("qv-store-exit-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    runtime::ManualClock clock;  // never advanced: no automatic save comes due
    Builder builder;
    builder.plugin(make_store_plugin(dir, &clock));
    auto app = FakeApp::create(std::move(builder)).value();
    ASSERT_TRUE(app->start());
    // The two stores reach the file by different routes. This one has no timer, so its change is
    // noticed through the change counts alone; auto.json is opened by its first set with the
    // default delay and has a save pending.
    ASSERT_TRUE(app->invoke("store:load", {{"path", "manual.json"}, {"options", {{"autoSave", false}}}})->wait());
    ASSERT_TRUE(app->invoke("store:set", {{"path", "auto.json"}, {"key", "k"}, {"value", 1}})->wait());
    ASSERT_TRUE(app->invoke("store:set", {{"path", "manual.json"}, {"key", "k"}, {"value", 2}})->wait());
    app->request_exit(0);
    app->pump();
    ASSERT_EQ(app->exit_code(), 0);
    // The files are read while the app is still alive, so the plug-in's destructor cannot be what
    // wrote them.
    auto read = [&](const char* name) {
        std::ifstream in(dir / name);
        // Parsing without exceptions turns a missing or broken file into a discarded value, which
        // fails the comparison below instead of ending the test with a throw.
        return nlohmann::json::parse(in, nullptr, false);
    };
    EXPECT_EQ(read("auto.json"), nlohmann::json({{"k", 1}}));
    EXPECT_EQ(read("manual.json"), nlohmann::json({{"k", 2}}));
    std::filesystem::remove_all(dir);
}

TEST(Plugins, AnswerThePagesQuestions) {
    const auto dir = std::filesystem::temp_directory_path() / ("qv-plugins-" + std::to_string(::getpid()));
    // Receives the argument list the process plug-in would restart with.
    std::vector<std::vector<std::string>> restarts;
    Builder builder;
    builder.plugin(make_app_plugin())
        .plugin(make_os_plugin())
        .plugin(make_event_plugin())
        .plugin(make_deep_link_plugin({"quorvalune"}))
        .plugin(make_store_plugin(dir))
        .plugin(make_process_plugin({"quorvalune", "--flag"}, [&](const auto& argv) { restarts.push_back(argv); }));
    auto app = FakeApp::create(std::move(builder)).value();
    ASSERT_TRUE(app->start());

    EXPECT_EQ(app->invoke("app:version")->wait().value(), Json("1.15.3"));
    EXPECT_EQ(app->invoke("app:name")->wait().value(), Json("Quorvalune"));
    EXPECT_EQ(app->invoke("os:os_type")->wait().value(), Json("linux"));
    EXPECT_EQ(app->invoke("deep-link:get_current")->wait().value(), Json(nullptr));

    ASSERT_TRUE(app->invoke("event:emit", {{"event", "ping"}, {"payload", 2}})->wait());
    ASSERT_EQ(app->events().size(), 1u);
    EXPECT_EQ(app->events()[0].name, "ping");
    EXPECT_EQ(app->events()[0].payload, Json(2));
    // From here on an emit fails with this text, which must reach the caller unchanged; passing
    // nullopt later lifts it.
    app->fail_emits("no page is loaded to receive it");
    auto refused = app->invoke("event:emit", {{"event", "ping"}})->wait();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no page is loaded to receive it");
    app->fail_emits(std::nullopt);

    // The back end finds the page's store instance in managed state.
    ASSERT_TRUE(app->invoke("store:set", {{"path", "state-store.json"}, {"key", "k"}, {"value", 1}})->wait());
    auto* stores = app->state().try_get<StoreState>();
    ASSERT_NE(stores, nullptr);
    // Opening a name that is already open returns the shared instance without reading the file, so
    // the page's value is visible before the explicit save.
    EXPECT_EQ(stores->registry->open("state-store.json").value()->get("k"), nlohmann::json(1));
    ASSERT_TRUE(app->invoke("store:save", {{"path", "state-store.json"}})->wait());
    EXPECT_TRUE(std::filesystem::exists(dir / "state-store.json"));

    ASSERT_TRUE(app->invoke("process:restart")->wait());
    app->pump();
    EXPECT_EQ(app->exit_code(), 0);
    EXPECT_EQ(restarts, (std::vector<std::vector<std::string>>{{"quorvalune", "--flag"}}));

    // The app (and with it the store plug-in, which writes what is pending)
    // goes before its folder.
    ASSERT_TRUE(app->invoke("store:set", {{"path", "state-store.json"}, {"key", "k"}, {"value", 2}})->wait());
    // Runs the store plug-in's destructor, whose close() writes each store with a change not yet
    // in its file. No timer has to come due for the 2 to arrive.
    app.reset();
    std::ifstream in(dir / "state-store.json");
    EXPECT_EQ(nlohmann::json::parse(in), nlohmann::json({{"k", 2}})) << "the pending change was written on exit";
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::host::plugins
