// The plug-in inside the real executable, driven over the headless protocol.
#include <poll.h>
#include <sys/wait.h>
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

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The executable with pipes on its standard input and output; its log goes
// to a folder of the test's own.
class HeadlessProcess {
public:
    explicit HeadlessProcess(const fs::path& dir) {
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string s = *e;
            if (!s.starts_with("XDG_") && !s.starts_with("QUORVALUNE_SENTRY_DSN=")) env.push_back(s);
        }
        for (const char* name : {"XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            env.push_back(std::string(name) + "=" + (dir / name).string());
        }
        const std::string exe = std::string(QV_BUILD_DIR) + "/src/quorvalune";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            std::string flag = "--headless";
            char* argv[] = {const_cast<char*>(exe.c_str()), flag.data(), nullptr};
            std::vector<char*> envp;
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execve(exe.c_str(), argv, envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_child_ = in[1];
        from_child_ = out[0];
    }

    ~HeadlessProcess() {
        close_input();
        if (from_child_ >= 0) ::close(from_child_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

    void send(const Json& line) {
        const std::string text = line.dump() + "\n";
        ASSERT_EQ(::write(to_child_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    void close_input() {
        if (to_child_ >= 0) ::close(to_child_);
        to_child_ = -1;
    }

    // The next output line, or nothing at the end of the output or after
    // `limit` without one.
    std::optional<Json> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                Json line = Json::parse(buffer_.substr(0, nl));
                buffer_.erase(0, nl + 1);
                return line;
            }
            pollfd p{from_child_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
            char buf[4096];
            const ssize_t n = ::read(from_child_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    int exit_status() {
        int status = -1;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffer_;
};

Json fired(std::uint64_t id, bool interval) {
    return {{"event", "native-timers:timer_fired"}, {"payload", {{"timerId", id}, {"isInterval", interval}}}};
}

TEST(HeadlessBinary, TimersFireToThePageUntilCleared) {
    const fs::path dir = fs::temp_directory_path() / ("qv-timers-headless-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<Json> lines;
    {
        HeadlessProcess app(dir);
        app.send({{"id", 1}, {"command", "native-timers:set_timeout"}, {"args", {{"payload", {{"timeoutId", 7}, {"timeout", 0}}}}}});
        app.send({{"id", 2}, {"command", "native-timers:set_interval"}, {"args", {{"payload", {9, 1}}}}});
        // Read until the timeout and two ticks of the interval have arrived.
        int ticks = 0;
        bool timeout_fired = false;
        while (ticks < 2 || !timeout_fired) {
            auto line = app.next();
            ASSERT_TRUE(line) << "the timers stopped reaching the page";
            lines.push_back(*line);
            ticks += *line == fired(9, true);
            timeout_fired = timeout_fired || *line == fired(7, false);
        }
        app.send({{"id", 3}, {"command", "native-timers:clear_interval"}, {"args", {{"payload", {9}}}}});
        app.close_input();
        while (auto line = app.next()) lines.push_back(*line);
        EXPECT_EQ(app.exit_status(), 0);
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
