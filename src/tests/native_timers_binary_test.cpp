// The plug-in inside the real executable, driven over the headless protocol.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/tests/support/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

using qv::process_testing::ChildProcess;

// The executable with pipes on its standard input and output; its log goes
// to a folder of the test's own.
qv::process_testing::ChildOptions headless(const fs::path& dir) {
    auto env = qv::process_testing::inherited_env({"XDG_", "QUORVALUNE_SENTRY_DSN="});
    for (const char* name : {"XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
        env.push_back(std::string(name) + "=" + (dir / name).string());
    }
    return {.argv = {std::string(QV_BUILD_DIR) + "/src/quorvalune", "--headless"},
            .env = std::move(env),
            .cwd = dir,
            .err = qv::process_testing::Output::inherit()};
}

void send(ChildProcess& app, const Json& line) { ASSERT_TRUE(app.send(line.dump() + "\n")); }

// The next output line, or nothing at the end of the output or after
// `limit` without one.
std::optional<Json> next(ChildProcess& app, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto line = app.read_line(ChildProcess::Clock::now() + limit);
    if (!line) return std::nullopt;
    return Json::parse(*line);
}

Json fired(std::uint64_t id, bool interval) {
    return {{"event", "native-timers:timer_fired"}, {"payload", {{"timerId", id}, {"isInterval", interval}}}};
}

TEST(HeadlessBinary, TimersFireToThePageUntilCleared) {
    const fs::path dir = fs::temp_directory_path() / ("qv-timers-headless-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<Json> lines;
    {
        ChildProcess app(headless(dir));
        send(app, {{"id", 1}, {"command", "native-timers:set_timeout"}, {"args", {{"payload", {{"timeoutId", 7}, {"timeout", 0}}}}}});
        send(app, {{"id", 2}, {"command", "native-timers:set_interval"}, {"args", {{"payload", {9, 1}}}}});
        // Read until the timeout and two ticks of the interval have arrived.
        int ticks = 0;
        bool timeout_fired = false;
        while (ticks < 2 || !timeout_fired) {
            auto line = next(app);
            ASSERT_TRUE(line) << "the timers stopped reaching the page";
            lines.push_back(*line);
            ticks += *line == fired(9, true);
            timeout_fired = timeout_fired || *line == fired(7, false);
        }
        send(app, {{"id", 3}, {"command", "native-timers:clear_interval"}, {"args", {{"payload", {9}}}}});
        app.close_input();
        while (auto line = next(app)) lines.push_back(*line);
        EXPECT_EQ(app.wait(), 0);
    }
    int timeout_events = 0;
    std::map<int, std::string> answers;  // calls run concurrently: any order
    for (const auto& line : lines) {
        if (line.contains("id")) answers[line["id"].get<int>()] = line.dump();
        timeout_events += line == fired(7, false);
    }
    EXPECT_EQ(timeout_events, 1);
    EXPECT_EQ(answers, (std::map<int, std::string>{{1, R"({"id":1,"ok":true,"value":{"timeoutId":7}})"},
                                                   {2, R"({"id":2,"ok":true,"value":{"intervalId":9}})"},
                                                   {3, R"({"id":3,"ok":true,"value":{}})"}}));
    fs::remove_all(dir);
}

}  // namespace
