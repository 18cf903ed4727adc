/*
 * Checks which URLs the opener hands to its launcher, and that a PluginSet routes page commands of
 * the form "plugin:name|command" to the right plugin. The opener's launcher, the page sink and the
 * exit request are lambdas here, so the tests can count calls without opening or ending anything.
 */
#include "platform/host/plugins/plugins.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace qv::host::plugins {
namespace {

struct ScopeCase {
    const char* url;
    bool allowed;
};

class OpenerScope : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(OpenerScope, OpensOnlyTheGrantedKindsOfUrl) {
    std::vector<std::string> launched;
    // Records the URL and reports success, so a refusal can only come from the opener itself.
    Opener opener([&](const std::string& url) -> std::expected<void, std::string> {
        launched.push_back(url);
        return {};
    });
    const auto result = opener.handle("open_url", {{"url", GetParam().url}});
    EXPECT_EQ(result.has_value(), GetParam().allowed);
    EXPECT_EQ(launched.size(), GetParam().allowed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Urls, OpenerScope,
                         ::testing::Values(ScopeCase{"https://example.com/help", true},
                                           ScopeCase{"HTTP://example.com", true}, ScopeCase{"mailto:a@b.c", true},
                                           ScopeCase{"tel:+4912345", true}, ScopeCase{"file:///etc/passwd", false},
                                           ScopeCase{"javascript:alert(1)", false}, ScopeCase{"quorvalune://x", false},
                                           ScopeCase{"https:", false}, ScopeCase{"-n https://x", false},
                                           ScopeCase{"", false}));

TEST(PluginSet, RoutesPageCommandsToTheirPlugins) {
    const auto dir = std::filesystem::temp_directory_path() / ("qv-plugins-" + std::to_string(::getpid()));
    PluginSet plugins(PluginOptions{.store_dir = dir, .launcher = {}});
    EXPECT_EQ(plugins.call("plugin:app|version", nullptr).value(), Json("1.15.3"));
    EXPECT_EQ(plugins.call("plugin:app|name", nullptr).value(), Json("Quorvalune"));
    EXPECT_EQ(plugins.call("plugin:os|os_type", nullptr).value(), Json("linux"));
    EXPECT_EQ(plugins.call("plugin:updater|check", nullptr).value(), Json(nullptr));
    EXPECT_EQ(plugins.call("plugin:deep-link|get_current", nullptr).value(), Json(nullptr));
    // An unknown plugin and a command without the "plugin:" prefix are both refused.
    EXPECT_FALSE(plugins.call("plugin:nope|x", nullptr).has_value());
    EXPECT_FALSE(plugins.call("get_speakers", nullptr).has_value());

    std::vector<std::pair<std::string, Json>> delivered;
    plugins.events().set_page_sink([&](const std::string& e, const Json& p) { delivered.emplace_back(e, p); });
    int native = 0;
    plugins.events().subscribe("ping", [&](const Json& p) { native += p.get<int>(); });
    // One emit has to reach the native subscriber and the page sink, once each.
    ASSERT_TRUE(plugins.call("plugin:event|emit", {{"event", "ping"}, {"payload", 2}}));
    EXPECT_EQ(native, 2);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], (std::pair<std::string, Json>{"ping", 2}));

    int exits = 0;
    plugins.process().set_request_exit([&] { ++exits; });
    // Restart sets a flag and asks for an exit through the callback; it does not end the process
    // by itself.
    ASSERT_TRUE(plugins.call("plugin:process|restart", nullptr));
    EXPECT_TRUE(plugins.process().restart_requested());
    EXPECT_EQ(exits, 1);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::host::plugins
