// One contract over both backends (a private JACK server with the dummy
// driver, and a virtual driver), then what only JACK does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_driver/audio_driver.hpp"
#include "platform/audio_driver/testing/jack_kit.hpp"
#include "platform/log/log.hpp"

namespace qv::audio_driver {
namespace {

namespace kit = testing;

// What the driver's thread handed to the callbacks.
struct Seen {
    std::mutex mutex;
    std::vector<std::int32_t> indices;
    std::vector<std::uint32_t> flags;
    std::atomic<int> switches{0};
};
Seen* g_seen = nullptr;

DriverTime* record_switch(DriverTime* time, std::int32_t index, std::int32_t) noexcept {
    if (!g_seen) return time;
    {
        std::lock_guard lock(g_seen->mutex);
        if (g_seen->indices.size() < 4096) {
            g_seen->indices.push_back(index);
            g_seen->flags.push_back(time ? time->time_info.flags : 0);
        }
    }
    ++g_seen->switches;
    return time;
}
void record_plain_switch(std::int32_t index, std::int32_t direct) noexcept {
    DriverTime t{};
    record_switch(&t, index, direct);
}
void ignore_rate(double) noexcept {}
std::int32_t answer_message(std::int32_t selector, std::int32_t, void*, double*) noexcept {
    return selector == selector::SupportsTimeInfo ? 1 : 0;
}
const Callbacks kCallbacks{&record_plain_switch, &ignore_rate, &answer_message, &record_switch};

std::vector<std::string> names_of(DriverSystem& system, std::int32_t n = 100) {
    std::vector<std::array<char, kDriverNameSlot>> slots(static_cast<std::size_t>(n));
    std::vector<char*> pointers;
    for (auto& s : slots) pointers.push_back(s.data());
    const std::int32_t count = system.driver_names(pointers.data(), n);
    std::vector<std::string> names;
    for (std::int32_t i = 0; i < count; ++i) names.emplace_back(slots[static_cast<std::size_t>(i)].data());
    return names;
}

struct Leg {
    std::string label;
    bool jack = false;
};

class DriverContract : public ::testing::TestWithParam<Leg> {
protected:
    void SetUp() override {
        if (GetParam().jack) {
            server_ = std::make_unique<kit::PrivateJackServer>(48000, 128);
            if (!server_->ready()) GTEST_FAIL() << "jackd did not start";
            system_ = make_jack_drivers(JackOptions{{server_->name()}, "/dev/shm", "qv_contract", nullptr});
            name_ = jack_driver_name(server_->name());
        } else {
            virtual_ = make_virtual_drivers();
            VirtualDriverConfig config;
            config.name = "Virtual";
            config.preferred_buffer = 128;
            virtual_->add_driver(config);
            system_ = virtual_;
            name_ = "Virtual";
        }
        g_seen = &seen_;
    }
    void TearDown() override {
        if (system_) {
            system_->dispose_buffers();
            system_->exit();
            system_->remove_current_driver();
        }
        g_seen = nullptr;
    }
    // Lets the driver switch at least `n` more times.
    bool pump(int n) {
        const int target = seen_.switches.load() + n;
        if (virtual_) {
            for (int i = 0; i < n; ++i) virtual_->switch_buffers(next_index_++ & 1, Split64{0, 1});
            return true;
        }
        return kit::wait_until([&] { return seen_.switches.load() >= target; });
    }

    std::unique_ptr<kit::PrivateJackServer> server_;
    std::shared_ptr<VirtualDrivers> virtual_;
    std::shared_ptr<DriverSystem> system_;
    std::string name_;
    Seen seen_;
    int next_index_ = 0;
};

TEST_P(DriverContract, ListLoadQueryCreateStartSwitchStop) {
    EXPECT_EQ(names_of(*system_), std::vector<std::string>{name_});
    EXPECT_EQ(system_->get_channels(nullptr, nullptr), kAseNotPresent);  // nothing loaded yet
    EXPECT_FALSE(system_->load_driver("No such driver"));
    ASSERT_TRUE(system_->load_driver(name_.c_str()));
    DriverInfo info{};
    ASSERT_EQ(system_->init(&info), kAseOk);

    std::int32_t inputs = -1, outputs = -1;
    ASSERT_EQ(system_->get_channels(&inputs, &outputs), kAseOk);
    EXPECT_EQ(inputs, 0);
    EXPECT_GE(outputs, 1);
    std::int32_t min = 0, max = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(system_->get_buffer_size(&min, &max, &preferred, &granularity), kAseOk);
    EXPECT_EQ(preferred, 128);
    double rate = 0;
    ASSERT_EQ(system_->get_sample_rate(&rate), kAseOk);
    EXPECT_EQ(rate, 48000.0);
    EXPECT_EQ(system_->can_sample_rate(48000.0), kAseOk);
    ChannelInfo ci{};
    ASSERT_EQ(system_->get_channel_info(&ci), kAseOk);
    EXPECT_EQ(ci.type, sample_type::Float32LSB);
    ci.channel = outputs;
    EXPECT_EQ(system_->get_channel_info(&ci), kAseInvalidParameter);

    std::vector<BufferInfo> infos(static_cast<std::size_t>(outputs));
    for (std::int32_t c = 0; c < outputs; ++c) infos[static_cast<std::size_t>(c)] = {0, c, {nullptr, nullptr}};
    ASSERT_EQ(system_->create_buffers(infos.data(), outputs, preferred, &kCallbacks), kAseOk);
    for (const auto& b : infos) {
        ASSERT_NE(b.buffers[0], nullptr);
        ASSERT_NE(b.buffers[1], nullptr);
        EXPECT_NE(b.buffers[0], b.buffers[1]);
    }
    ASSERT_EQ(system_->start(), kAseOk);
    ASSERT_TRUE(pump(6));
    {
        std::lock_guard lock(seen_.mutex);
        ASSERT_GE(seen_.indices.size(), 6u);
        for (std::size_t i = 1; i < seen_.indices.size(); ++i) EXPECT_NE(seen_.indices[i], seen_.indices[i - 1]) << i;
        EXPECT_NE(seen_.flags.back() & kSystemTimeValid, 0u);
    }
    ASSERT_EQ(system_->stop(), kAseOk);
    const int after_stop = seen_.switches.load();
    if (virtual_) {
        EXPECT_TRUE(virtual_->switch_buffers(0));  // the virtual driver switches on demand only
    } else {
        EXPECT_EQ(seen_.switches.load(), after_stop);
    }
    ASSERT_EQ(system_->dispose_buffers(), kAseOk);
    EXPECT_EQ(system_->exit(), kAseOk);
}

INSTANTIATE_TEST_SUITE_P(Backends, DriverContract, ::testing::Values(Leg{"jack", true}, Leg{"virtual", false}),
                         [](const auto& info) { return info.param.label; });

TEST(DriverNames, LongNamesAreCutToTheirSlot) {
    char slot[kDriverNameSlot];
    copy_driver_name("exactly thirty-one characters!!", slot);
    EXPECT_STREQ(slot, "exactly thirty-one characters!!");
    copy_driver_name("thirty-two characters, one more", slot);
    EXPECT_STREQ(slot, "thirty-two characters, one more");
    copy_driver_name("a name of thirty-two characters!", slot);
    EXPECT_STREQ(slot, "a name of thirty-two charact...");
}

// --- JACK only

class JackDriver : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<kit::PrivateJackServer>(44100, 256);
        if (!server_->ready()) GTEST_FAIL() << "jackd did not start";
        system_ = make_jack_drivers(JackOptions{{server_->name()}, "/dev/shm", "qv_driver_test", nullptr});
        // A freshly started jackd on a heavily loaded machine can answer its
        // first probe and still refuse the next client for a moment; keep
        // asking until a deadline rather than failing on the first refusal.
        const std::string driver = jack_driver_name(server_->name());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool loaded = system_->load_driver(driver.c_str());
        while (!loaded && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            loaded = system_->load_driver(driver.c_str());
        }
        ASSERT_TRUE(loaded);
        DriverInfo info{};
        ASSERT_EQ(system_->init(&info), kAseOk);
    }
    void TearDown() override { system_.reset(); }
    std::unique_ptr<kit::PrivateJackServer> server_;
    std::shared_ptr<DriverSystem> system_;
};

TEST_F(JackDriver, TheServerSetsRateAndBufferSize) {
    EXPECT_EQ(system_->can_sample_rate(48000.0), kAseNoClock);
    EXPECT_EQ(system_->set_sample_rate(48000.0), kAseInvalidMode);
    EXPECT_EQ(system_->set_sample_rate(44100.0), kAseOk);
    BufferInfo info{0, 0, {nullptr, nullptr}};
    EXPECT_EQ(system_->create_buffers(&info, 1, 512, &kCallbacks), kAseInvalidMode);
    EXPECT_EQ(system_->create_buffers(&info, 1, 256, &kCallbacks), kAseOk);
}

TEST_F(JackDriver, EveryServerWithASocketIsADriver) {
    auto scanning = make_jack_drivers(JackOptions{{}, "/dev/shm", "qv_scan", nullptr});
    const auto names = names_of(*scanning);
    EXPECT_NE(std::find(names.begin(), names.end(), jack_driver_name(server_->name())), names.end());
}

TEST_F(JackDriver, AServerThatGoesAwayLeavesADriverThatIsNotPresent) {
    BufferInfo info{0, 0, {nullptr, nullptr}};
    ASSERT_EQ(system_->create_buffers(&info, 1, 256, &kCallbacks), kAseOk);
    ASSERT_EQ(system_->start(), kAseOk);
    g_seen = nullptr;
    server_->kill();
    std::int32_t in = 0, out = 0;
    EXPECT_TRUE(kit::wait_until([&] { return system_->get_channels(&in, &out) == kAseNotPresent; }));
    EXPECT_EQ(system_->stop(), kAseNotPresent);
    system_->remove_current_driver();  // closing the client of a dead server returns
}


// --- JACK servers that stop answering

// Collects the lines of one level (warnings unless told) the JACK backend
// logs while it lives.
class Warnings {
public:
    explicit Warnings(log::Level wanted = log::Level::Warn) {
        log::LogConfig config;
        config.console = log::Console::None;
        config.forward = [this, wanted](log::Level level, std::string_view, const std::string& line) {
            if (level != wanted) return;
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
        (void)log::init(std::move(config));
    }
    ~Warnings() { (void)log::init({}); }
    // How many warnings name `word`.
    std::size_t naming(const std::string& word) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(
            lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(word) != std::string::npos; }));
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class JackStall : public ::testing::Test {
protected:
    void SetUp() override {
        healthy_ = std::make_unique<kit::PrivateJackServer>();
        stalled_ = std::make_unique<kit::PrivateJackServer>();
        if (!healthy_->ready() || !stalled_->ready()) GTEST_FAIL() << "jackd did not start";
        JackOptions options{{stalled_->name(), healthy_->name()}, "/dev/shm", "qv_stall_test", nullptr};
        options.reply_timeout = std::chrono::milliseconds(300);
        system_ = make_jack_drivers(options);
    }
    void TearDown() override { system_.reset(); }

    bool load(const kit::PrivateJackServer& server) {
        const std::string name = jack_driver_name(server.name());
        if (!system_->load_driver(name.c_str())) return false;
        DriverInfo info{};
        return system_->init(&info) == kAseOk;
    }
    // A running server can still be busy past the short reply timeout on a
    // loaded machine (other clients come and go): keep asking until a
    // deadline rather than failing on the first refusal.
    bool load_running(const kit::PrivateJackServer& server) {
        return kit::wait_until([&] { return load(server); });
    }

    Warnings errors_{log::Level::Error};
    std::unique_ptr<kit::PrivateJackServer> healthy_;
    std::unique_ptr<kit::PrivateJackServer> stalled_;
    std::shared_ptr<DriverSystem> system_;
};

// The sockets of this process connected to `server`'s request socket, and
// how many of them were cut (shut down: a peek reads end-of-file at once
// where a healthy, silent socket has nothing to read yet).
struct ServerSockets {
    int open = 0;
    int cut = 0;
};
ServerSockets sockets_to(const kit::PrivateJackServer& server) {
    const std::string path = "/dev/shm/jack_" + server.name() + "_" + std::to_string(::getuid()) + "_0";
    ServerSockets found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // Looked at through a duplicate: the descriptor stays libjack's.
        const int fd = ::fcntl(std::atoi(entry.path().filename().c_str()), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) continue;
        sockaddr_un address{};
        socklen_t length = sizeof(address);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sun_family == AF_UNIX &&
            std::string(address.sun_path) == path) {
            ++found.open;
            char byte = 0;
            if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ++found.cut;
        }
        ::close(fd);
    }
    return found;
}

TEST_F(JackStall, AStoppedServerLeavesJackOutWithOneErrorUntilItRunsAndNothingOfLibjackIsCut) {
    stalled_->stop();
    {
        // Should a load wait on the stopped server regardless, the server is
        // continued after a long while, and the test fails.
        kit::ResumeLater rescue(*stalled_, std::chrono::seconds(60));
        EXPECT_FALSE(load(*stalled_));
        // The open waits inside libjack, which serialises every open of the
        // process: JACK is left out at once, the running server too.
        EXPECT_FALSE(load(*stalled_));
        EXPECT_FALSE(load(*healthy_));
        // The abandoned open still waits on its socket to the server, which
        // nobody cut.
        const ServerSockets sockets = sockets_to(*stalled_);
        EXPECT_GE(sockets.open, 1);
        EXPECT_EQ(sockets.cut, 0);
        rescue.cancel();
        ASSERT_FALSE(rescue.fired()) << "a load waited for the stopped server";
    }
    EXPECT_EQ(errors_.naming(stalled_->name()), 1u);

    // Once the server runs again the open returns and JACK is tried again.
    stalled_->resume();
    EXPECT_TRUE(load_running(*healthy_));
    system_->remove_current_driver();
    EXPECT_TRUE(load_running(*stalled_));
}

TEST_F(JackStall, ADriverWhoseServerStopsIsNotPresentAndReleasesWithoutWaiting) {
    ASSERT_TRUE(load_running(*stalled_));
    BufferInfo info{0, 0, {nullptr, nullptr}};
    ASSERT_EQ(system_->create_buffers(&info, 1, 256, &kCallbacks), kAseOk);
    stalled_->stop();
    {
        kit::ResumeLater rescue(*stalled_, std::chrono::seconds(60));
        // Connecting the ports asks the server.
        EXPECT_EQ(system_->start(), kAseNotPresent);
        std::int32_t in = 0, out = 0;
        EXPECT_EQ(system_->get_channels(&in, &out), kAseNotPresent);
        system_->remove_current_driver();
        // The connect still waits on the JACK worker: JACK is left out.
        EXPECT_FALSE(load(*healthy_));
        rescue.cancel();
        ASSERT_FALSE(rescue.fired()) << "a call waited for the stopped server";
    }
    stalled_->resume();
    EXPECT_TRUE(load_running(*healthy_));
    system_->remove_current_driver();
    EXPECT_TRUE(load_running(*stalled_));
}

TEST(JackSignals, SigpipeKeepsItsDispositionAndAServerKilledMidPlayEndsNothing) {
    // The signal's own disposition, whatever an earlier test left.
    struct sigaction before {};
    before.sa_handler = SIG_DFL;
    ::sigemptyset(&before.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &before, nullptr), 0);
    kit::PrivateJackServer server;
    if (!server.ready()) GTEST_FAIL() << "jackd did not start";
    auto system = make_jack_drivers(JackOptions{{server.name()}, "/dev/shm", "qv_signal_test", nullptr});
    const std::string driver = jack_driver_name(server.name());
    ASSERT_TRUE(kit::wait_until([&] { return system->load_driver(driver.c_str()); }));
    DriverInfo info{};
    ASSERT_EQ(system->init(&info), kAseOk);
    BufferInfo buffers{0, 0, {nullptr, nullptr}};
    std::int32_t min = 0, max = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(system->get_buffer_size(&min, &max, &preferred, &granularity), kAseOk);
    ASSERT_EQ(system->create_buffers(&buffers, 1, preferred, &kCallbacks), kAseOk);
    ASSERT_EQ(system->start(), kAseOk);
    struct sigaction during {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &during), 0);
    EXPECT_EQ(during.sa_handler, before.sa_handler) << "SIGPIPE's disposition changed for the whole process";
    // The client's writes to the dead server fail where libjack makes them,
    // without ending the process.
    server.kill();
    std::int32_t in = 0, out = 0;
    EXPECT_TRUE(kit::wait_until([&] { return system->get_channels(&in, &out) == kAseNotPresent; }));
    system->remove_current_driver();
    system.reset();
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &during), 0);
    EXPECT_EQ(during.sa_handler, before.sa_handler);
}

// A JACK program stopped or killed inside JACK's registry lock or metadata
// database leaves every later client open of the machine waiting: the
// backend gives up on the open, leaves JACK out at once from then on, and
// tries again once the abandoned open has returned.
TEST(JackBlocked, AnOpenThatDoesNotReturnLeavesJackOutUntilItDoes) {
    kit::PrivateJackServer server;
    if (!server.ready()) GTEST_FAIL() << "jackd did not start";
    Warnings errors(log::Level::Error);
    JackOptions options{{server.name()}, "/dev/shm", "qv_blocked_test", nullptr};
    options.reply_timeout = std::chrono::milliseconds(200);
    auto system = make_jack_drivers(options);
    const std::string driver = jack_driver_name(server.name());
    {
        kit::MetadataHold hold;
        ASSERT_TRUE(hold.held());
        // Should a load wait regardless, the hold is let go after a long
        // while, and the test fails instead of hanging.
        std::atomic<bool> rescued{false};
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::thread rescue([&] {
            std::unique_lock lock(mutex);
            if (done.wait_for(lock, std::chrono::seconds(30), [&] { return finished; })) return;
            rescued = true;
            hold.release();
        });
        EXPECT_FALSE(system->load_driver(driver.c_str()));
        EXPECT_FALSE(system->load_driver(driver.c_str()));
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        done.notify_one();
        rescue.join();
        ASSERT_FALSE(rescued.load()) << "a load waited for the blocked open";
        EXPECT_EQ(errors.naming(server.name()), 1u);
    }
    EXPECT_TRUE(kit::wait_until([&] { return system->load_driver(driver.c_str()); }));
    DriverInfo info{};
    EXPECT_EQ(system->init(&info), kAseOk);
    system->remove_current_driver();
}

TEST(JackDriverList, SocketsLeftByKilledServersAreNotListed) {
    kit::PrivateJackServer killed, running;
    if (!killed.ready() || !running.ready()) GTEST_FAIL() << "jackd did not start";
    killed.kill();
    auto scanning = make_jack_drivers(JackOptions{{}, "/dev/shm", "qv_scan", nullptr});
    const auto names = names_of(*scanning);
    EXPECT_EQ(std::find(names.begin(), names.end(), jack_driver_name(killed.name())), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), jack_driver_name(running.name())), names.end());
}

}  // namespace
}  // namespace qv::audio_driver
