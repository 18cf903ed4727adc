#include "platform/host/plugins/single_instance.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/host/host.hpp"
#include "platform/host/plugins/plugins.hpp"

namespace qv::host::plugins {
namespace {
namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qv-si-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        options_.dir = dir_;
        options_.handover_timeout = std::chrono::milliseconds(2000);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
    SingleInstance::Options options_;
};

std::shared_ptr<FakeApp> running_app(const SingleInstance::Options& options) {
    Builder builder;
    builder.plugin(make_single_instance_plugin({.instance = options, .argv = {"quorvalune"}, .on_handed_over = [] {
        FAIL() << "the first start runs";
    }}));
    builder.plugin(make_deep_link_plugin({"quorvalune"}));
    auto app = FakeApp::create(std::move(builder));
    EXPECT_TRUE(app.has_value());
    EXPECT_TRUE((*app)->start().has_value());
    return *app;
}

TEST_F(SingleInstanceTest, LaterStartsHandOverTheirLinkAndFocusTheWindow) {
    auto app = running_app(options_);
    auto window = app->fake_window("main");
    ASSERT_NE(window, nullptr);

    const std::vector<std::vector<std::string>> starts{
        {"quorvalune", "quorvalune://auth?code=1"},
        {"quorvalune", "quorvalune://auth?code=2", "--verbose"},  // two arguments: no link
        {"quorvalune"},
        {"quorvalune", "https://example.com/"},  // not the app's scheme
    };
    for (const auto& args : starts) {
        bool handed_over = false;
        auto later = SingleInstance::acquire(options_, args, {});
        ASSERT_TRUE(later.has_value()) << later.error();
        handed_over = *later == nullptr;
        EXPECT_TRUE(handed_over) << "a later start hands over and ends";
        EXPECT_EQ(app->pump(), 1u);
    }
    std::vector<EmittedEvent> links;
    for (auto& e : app->events()) {
        if (e.name == DeepLinks::kNewUrlEvent) links.push_back(e);
    }
    ASSERT_EQ(links.size(), 1u) << "one link, announced once";
    EXPECT_EQ(links[0].payload, Json::array({"quorvalune://auth?code=1"}));
    EXPECT_EQ(window->focus_requests(), 4);
    EXPECT_EQ(app->invoke("deep-link:get_current")->wait().value(), Json::array({"quorvalune://auth?code=1"}));
}

TEST_F(SingleInstanceTest, SecondStartThroughThePluginEndsAfterHandingOver) {
    auto app = running_app(options_);
    int handed_over = 0;
    Builder builder;
    builder.plugin(make_single_instance_plugin(
        {.instance = options_, .argv = {"quorvalune", "quorvalune://x"}, .on_handed_over = [&] { ++handed_over; }}));
    auto second = FakeApp::create(std::move(builder));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(handed_over, 1);
    EXPECT_EQ(app->pump(), 1u);
}

TEST_F(SingleInstanceTest, NextStartRunsWhenTheRunningInstanceHasEnded) {
    {
        auto first = SingleInstance::acquire(options_, {"q"}, {});
        ASSERT_TRUE(first.has_value() && *first);
    }
    auto second = SingleInstance::acquire(options_, {"q"}, {});
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_NE(second->get(), nullptr) << "the socket left behind is replaced";
}

TEST_F(SingleInstanceTest, FolderOpenToOthersIsRefused) {
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_all);
    EXPECT_FALSE(SingleInstance::acquire(options_, {"q"}, {}).has_value());
}

}  // namespace
}  // namespace qv::host::plugins
