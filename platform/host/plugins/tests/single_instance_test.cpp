#include "platform/host/plugins/single_instance.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "platform/host/plugins/event_bus.hpp"
#include "platform/host/plugins/small_plugins.hpp"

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

// The running instance's hand-over: arguments reach the deep-link plug-in,
// which announces a single link of the app's scheme to the page.
struct Primary {
    EventBus bus;
    DeepLink deep_link{"quorvalune", bus};
    std::mutex mutex;
    std::vector<Json> announced;
    std::vector<std::promise<std::vector<std::string>>> calls{8};
    std::size_t next = 0;

    SingleInstance::Handler handler() {
        return [this](std::vector<std::string> args, std::string) {
            deep_link.handle_arguments(args, true);
            std::lock_guard lock(mutex);
            calls[next++].set_value(std::move(args));
        };
    }
};

TEST_F(SingleInstanceTest, LaterStartsHandTheirArgumentsToTheRunningInstance) {
    Primary primary;
    primary.bus.set_page_sink([&](const std::string& event, const Json& payload) {
        std::lock_guard lock(primary.mutex);
        if (event == DeepLink::kNewUrlEvent) primary.announced.push_back(payload);
    });
    auto first = SingleInstance::acquire(options_, {"quorvalune"}, primary.handler());
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_NE(first->get(), nullptr);

    const std::vector<std::vector<std::string>> starts{
        {"quorvalune", "quorvalune://auth?code=1"},
        {"quorvalune", "quorvalune://auth?code=2", "--verbose"},  // two arguments: no link
        {"quorvalune"},
        {"quorvalune", "https://example.com/"},  // not the app's scheme
    };
    for (std::size_t i = 0; i < starts.size(); ++i) {
        auto later = SingleInstance::acquire(options_, starts[i], [](auto, auto) { FAIL() << "not the running one"; });
        ASSERT_TRUE(later.has_value()) << later.error();
        EXPECT_EQ(later->get(), nullptr) << "a later start hands over and ends";
        auto received = primary.calls[i].get_future();
        ASSERT_EQ(received.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(received.get(), starts[i]);
    }
    std::lock_guard lock(primary.mutex);
    ASSERT_EQ(primary.announced.size(), 1u) << "one link, announced once";
    EXPECT_EQ(primary.announced[0], Json({"quorvalune://auth?code=1"}));
    EXPECT_EQ(primary.deep_link.current(), std::vector<std::string>{"quorvalune://auth?code=1"});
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
    auto result = SingleInstance::acquire(options_, {"q"}, {});
    EXPECT_FALSE(result.has_value());
}

}  // namespace
}  // namespace qv::host::plugins
