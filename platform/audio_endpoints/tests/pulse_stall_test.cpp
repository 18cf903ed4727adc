// A PulseAudio server that stops answering: the listing gives up within the
// configured timeout instead of libpulse's half minute, and finds the
// server's endpoints again once it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/audio_endpoints/audio_endpoints.hpp"
#include "platform/audio_endpoints/testing/pulse_server.hpp"

namespace qv::audio_endpoints {
namespace {

// Continues `server` after ten seconds unless cancelled first, so that a
// call waiting on the stopped server regardless (libpulse alone gives up
// only after half a minute) fails the test instead of hanging it.
class ResumeLater {
public:
    explicit ResumeLater(testing::PulseServer& server)
        : thread_([this, &server] {
              std::unique_lock lock(mutex_);
              if (wake_.wait_for(lock, std::chrono::seconds(10), [&] { return cancelled_; })) return;
              fired_ = true;
              server.resume();
          }) {}
    ~ResumeLater() { cancel(); }
    // True when the server had to be continued.
    bool cancel() {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool cancelled_ = false;
    bool fired_ = false;
    std::thread thread_;
};

bool lists(AudioEndpoints& engine, const std::string& name) {
    auto all = engine.enumerate();
    if (!all) return false;
    for (auto& e : *all)
        if (e->friendly_name() == name) return true;
    return false;
}

TEST(PulseStall, AStoppedServerFailsTheListingInTimeAndIsListedAgainOnceItRuns) {
    std::string why;
    auto server = testing::PulseServer::start({{.name = "stall_out", .description = "Stall Out", .channels = 2}}, "",
                                              why);
    if (!server && !testing::PulseServer::installed()) GTEST_SKIP() << why;
    ASSERT_TRUE(server) << why;
    auto engine = make_pulse_endpoints({.server = server->address(), .timeout_ms = 300});
    ASSERT_TRUE(lists(*engine, "Stall Out"));

    server->stop();
    {
        ResumeLater rescue(*server);
        // A request on the open connection, then connecting anew.
        EXPECT_FALSE(engine->enumerate().has_value());
        EXPECT_FALSE(engine->enumerate().has_value());
        EXPECT_EQ(engine->default_render_endpoint(), nullptr);
        ASSERT_FALSE(rescue.cancel()) << "a call waited for the stopped server";
    }
    server->resume();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool again = lists(*engine, "Stall Out");
    while (!again && std::chrono::steady_clock::now() < end) again = lists(*engine, "Stall Out");
    EXPECT_TRUE(again);
}

}  // namespace
}  // namespace qv::audio_endpoints
