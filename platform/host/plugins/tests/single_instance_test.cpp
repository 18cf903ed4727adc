/*
 * Runs several starts of one app inside a single process to check that the first keeps running
 * while later ones pass it their arguments over a Unix socket and end. SingleInstance::acquire()
 * has three outcomes here: a non-null instance for the start that runs, null for one that handed
 * over, and an error. Tests call it directly or through the plugin of a FakeApp, whose pump() has
 * to run before links and focus requests can be checked. The fixture gives each test its own
 * folder, and CapturedLog records what is logged meanwhile.
 */
#include "platform/host/plugins/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/host/host.hpp"
#include "platform/host/plugins/plugins.hpp"
#include "platform/log/log.hpp"

namespace qv::host::plugins {
namespace {
namespace fs = std::filesystem;

// Each test gets a folder of its own, named after the process id and the test, so that test
// processes running side by side never meet on one socket.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qv-si-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The folder is only removed, not created, so acquire() also has to cope with a missing
        // one.
        fs::remove_all(dir_);
        options_.dir = dir_;
        options_.handover_timeout = std::chrono::milliseconds(2000);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
    SingleInstance::Options options_;
};

// Creates and starts the app that plays the first start. Its on_handed_over callback fails the
// test, because this call must find no other instance on the same options. Later acquire() calls
// with those options then reach this app.
std::shared_ptr<FakeApp> running_app(const SingleInstance::Options& options) {
    Builder builder;
    builder.plugin(make_single_instance_plugin({.instance = options, .argv = {"quorvalune"}, .on_handed_over = [] {
        FAIL() << "the first start runs";
    }}));
    builder.plugin(make_deep_link_plugin({"quorvalune"}));
    builder.plugin(make_event_plugin());
    auto app = FakeApp::create(std::move(builder));
    EXPECT_TRUE(app.has_value());
    EXPECT_TRUE((*app)->start().has_value());
    return *app;
}

// A link counts only if it is the single argument after the program name and has the app's scheme.
// Of the four starts below just the first qualifies, yet all four must ask for the window's focus.
TEST_F(SingleInstanceTest, LaterStartsHandOverTheirLinkAndFocusTheWindow) {
    auto app = running_app(options_);
    auto window = app->fake_window("main");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(app->invoke("event:listen", {{"event", DeepLinks::kNewUrlEvent}})->wait());
    app->pump();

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
        // Null inside a successful result means that the arguments went to the running instance
        // and this start should end.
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

// Every record the log forwards while it lives.
class CapturedLog {
public:
    CapturedLog() {
        log::LogConfig config;
        config.console = log::Console::None;
        // mutex_ guards lines_ between this callback and lines().
        config.forward = [this](log::Level level, std::string_view, const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(level, line);
        };
        (void)log::init(std::move(config));
    }
    // A default configuration replaces the callback, which would otherwise refer to a destroyed
    // object.
    ~CapturedLog() { (void)log::init(log::LogConfig{}); }
    std::vector<std::pair<log::Level, std::string>> lines() {
        // Flushes before taking mutex_: records still on their way need that mutex in the
        // callback, so flushing under it could deadlock.
        log::flush();
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<log::Level, std::string>> lines_;
};

// A sign-in link can arrive while the page is still loading: it waits for
// the page to listen instead of being lost as an error.
TEST_F(SingleInstanceTest, LinksBeforeThePageListensAreKeptAndDeliveredOnceItListens) {
    // Declared before the app, so it is destroyed after it and also captures what the app logs
    // while starting and ending.
    CapturedLog log;
    auto app = running_app(options_);
    // Two more than are kept, so codes 1 and 2 must be dropped as the oldest.
    const std::size_t arriving = DeepLinks::kMaxKept + 2;
    for (std::size_t i = 1; i <= arriving; ++i) {
        auto later = SingleInstance::acquire(options_, {"quorvalune", "quorvalune://auth?code=" + std::to_string(i)}, {});
        ASSERT_TRUE(later.has_value()) << later.error();
        EXPECT_EQ(app->pump(), 1u);
    }
    auto links = [&] {
        std::vector<Json> out;
        for (auto& e : app->events())
            if (e.name == DeepLinks::kNewUrlEvent) out.push_back(e.payload);
        return out;
    };
    EXPECT_TRUE(links().empty()) << "nobody listens yet";

    auto id = app->invoke("event:listen", {{"event", DeepLinks::kNewUrlEvent}})->wait();
    ASSERT_TRUE(id.has_value());
    app->pump();
    std::vector<Json> expected;
    // arriving - kMaxKept + 1 is 3 here, so the expected codes run from 3 to arriving.
    for (std::size_t i = arriving - DeepLinks::kMaxKept + 1; i <= arriving; ++i)
        expected.push_back(Json::array({"quorvalune://auth?code=" + std::to_string(i)}));
    EXPECT_EQ(links(), expected) << "the newest few, in order, once";
    app->pump();
    EXPECT_EQ(links().size(), expected.size());

    // While the page listens a link goes out at once; after it stops, it is kept again.
    ASSERT_TRUE(SingleInstance::acquire(options_, {"quorvalune", "quorvalune://auth?code=now"}, {}).has_value());
    app->pump();
    EXPECT_EQ(links().back(), Json::array({"quorvalune://auth?code=now"}));
    ASSERT_TRUE(app->invoke("event:unlisten", {{"event", DeepLinks::kNewUrlEvent}, {"eventId", *id}})->wait());
    ASSERT_TRUE(SingleInstance::acquire(options_, {"quorvalune", "quorvalune://auth?code=later"}, {}).has_value());
    app->pump();
    // The extra one is "now". The link "later" came after the page stopped listening and must not
    // appear.
    EXPECT_EQ(links().size(), expected.size() + 1);

    int debug = 0;
    for (const auto& [level, line] : log.lines()) {
        EXPECT_EQ(level, log::Level::Debug) << line;
        EXPECT_EQ(line.find("code="), std::string::npos) << "links are not logged: " << line;
        debug += level == log::Level::Debug;
    }
    EXPECT_GE(debug, static_cast<int>(arriving));
}

// The running instance reads at most 64 KiB: a longer link is refused by the
// start that got it, with one log line and a message for the user.
TEST_F(SingleInstanceTest, TooLongLinkIsRefusedWhereItWasGiven) {
    auto app = running_app(options_);
    // Starts capturing only after the first app runs, because exactly one line is expected below.
    CapturedLog log;
    Builder builder;
    builder.plugin(make_single_instance_plugin({.instance = options_,
                                                .argv = {"quorvalune", "quorvalune://auth?code=" + std::string(70'000, 'c')},
                                                .on_handed_over = [] { FAIL() << "nothing is handed over"; }}));
    auto second = FakeApp::create(std::move(builder));
    ASSERT_FALSE(second.has_value());
    // Matches only the leading digits of the size: the link alone is 23 + 70'000 = 70'023 bytes.
    EXPECT_NE(second.error().message.find("Refused to hand over arguments of 70"), std::string::npos)
        << second.error().message;
    EXPECT_NE(second.error().message.find("at most 65536 bytes"), std::string::npos) << second.error().message;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, log::Level::Warn);
    EXPECT_LT(lines[0].second.size(), 400u) << "the link itself is not logged";
    EXPECT_EQ(app->pump(), 0u);
}

// Handing over is not an error for the plugin: create() succeeds, and on_handed_over, called once
// by then, is how the second start learns that it should end.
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
        // Non-null means that this start is the one that runs. It ends at the closing brace,
        // before the next acquire().
        ASSERT_TRUE(first.has_value() && *first);
    }
    auto second = SingleInstance::acquire(options_, {"q"}, {});
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_NE(second->get(), nullptr) << "the socket left behind is replaced";
}

// A raw connection to the running instance's socket.
int connect_to(const fs::path& dir) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / "instance.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    timeval limit{10, 0};  // a listener that has died fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

TEST_F(SingleInstanceTest, MalformedMessagesAreDroppedUnansweredAndTheListenerGoesOn) {
    std::vector<std::pair<std::vector<std::string>, std::string>> received;
    auto first = SingleInstance::acquire(options_, {"q"}, [&](std::vector<std::string> args, std::string cwd) {
        received.emplace_back(std::move(args), std::move(cwd));
    });
    ASSERT_TRUE(first.has_value() && *first);
    // 40'000 bytes pass the 64 KiB limit, so it is the depth of 20'000 levels that has to be
    // caught.
    const std::string deep = std::string(20'000, '[') + std::string(20'000, ']');  // within the size limit
    // In turn: a cwd of the wrong type twice, args that is no array, an argument that is no
    // string, a message that is no object, text that is no JSON, and a cwd nested too deeply.
    for (const std::string& message : std::vector<std::string>{R"({"args":["q"],"cwd":5})", R"({"args":["q"],"cwd":null})",
                                      R"({"args":"q"})", R"({"args":[1]})", R"(["q"])", "not json",
                                      R"({"args":["q"],"cwd":)" + deep + "}"}) {
        const int fd = connect_to(dir_);
        const std::string line = message + "\n";
        ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
        char reply[8];
        // recv() gives 0 when the other side has closed the connection; a reply would give a
        // positive count and the receive timeout -1.
        EXPECT_EQ(::recv(fd, reply, sizeof reply, 0), 0) << message.substr(0, 40);  // closed without "ok"
        ::close(fd);
    }
    auto later = SingleInstance::acquire(options_, {"q", "quorvalune://x"}, {});
    ASSERT_TRUE(later.has_value()) << later.error();
    EXPECT_EQ(*later, nullptr);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, (std::vector<std::string>{"q", "quorvalune://x"}));
}

TEST_F(SingleInstanceTest, TricklingClientIsCutOffAndALaterStartGetsThrough) {
    // The later start may wait 10 s while a client is served for at most 300 ms, so it can outlast
    // the trickling client.
    options_.serve_deadline = std::chrono::milliseconds(300);
    options_.handover_timeout = std::chrono::milliseconds(10'000);
    auto first = SingleInstance::acquire(options_, {"q"}, {});
    ASSERT_TRUE(first.has_value() && *first);
    // One byte every 50 ms, never a newline, until the instance hangs up.
    const int fd = connect_to(dir_);
    std::atomic<bool> cut_off{false};
    std::thread trickle([&] {
        while (::send(fd, "x", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cut_off = true;
    });
    auto later = SingleInstance::acquire(options_, {"q"}, {});
    ASSERT_TRUE(later.has_value()) << later.error();
    EXPECT_EQ(*later, nullptr);
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown() makes the next send() fail, so the loop ends even if it was still sending.
    // Joining before close() keeps the thread from using a closed descriptor.
    trickle.join();
    ::close(fd);
}

TEST(SingleInstanceDir, WithoutARuntimeFolderUsesOneInTheHomeFolder) {
    const auto dir = [](std::map<std::string, std::string> vars) {
        // The lookup is passed in as a function, so the test controls the variables without
        // touching the real environment.
        return SingleInstance::default_dir([&](const char* name) -> std::optional<std::string> {
            if (auto it = vars.find(name); it != vars.end()) return it->second;
            return std::nullopt;
        });
    };
    EXPECT_EQ(dir({{"XDG_RUNTIME_DIR", "/run/user/7"}, {"HOME", "/home/u"}}), fs::path("/run/user/7/quorvalune"));
    EXPECT_EQ(dir({{"HOME", "/home/u"}}), fs::path("/home/u/.cache/quorvalune-run"));
    EXPECT_EQ(dir({{"XDG_RUNTIME_DIR", "relative"}, {"HOME", "/home/u"}}), fs::path("/home/u/.cache/quorvalune-run"));
}

TEST_F(SingleInstanceTest, FolderOpenToOthersIsRefused) {
    fs::create_directories(dir_);
    // permissions() replaces the mode, so it becomes 0707 whatever the umask was.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_all);
    EXPECT_FALSE(SingleInstance::acquire(options_, {"q"}, {}).has_value());
}

}  // namespace
}  // namespace qv::host::plugins
