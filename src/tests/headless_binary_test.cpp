// Drives the real executable in headless mode over its standard input and output.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <algorithm>
#include <map>
#include <optional>
#include <thread>
#include <sstream>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The executable started in `cwd` with pipes on its standard streams.
class Child {
public:
    // `extra_env`: NAME=value entries added to the inherited environment.
    Child(const fs::path& cwd, std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
        int in[2], out[2], err[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        EXPECT_EQ(::pipe(err), 0);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string s = *e;
            if (s.starts_with("XDG_STATE_HOME=") || s.starts_with("XDG_DATA_HOME=") || s.starts_with("XDG_CONFIG_HOME=") ||
                s.starts_with("QUORVALUNE_SENTRY_DSN=") || s.starts_with("PULSE_SERVER="))
                continue;
            env.push_back(s);
        }
        // No PulseAudio server: the player lists no shared-mode device (and
        // so no default one), whatever the machine has; JACK servers that
        // run may still be listed as driver devices.
        env.push_back("PULSE_SERVER=unix:" + (cwd / "no-sound-server").string());
        // The artwork cache goes under the working directory, never into the caller's data folder
        // (a value inherited from the environment would also win over the one in ".env").
        env.push_back("XDG_DATA_HOME=" + (cwd / "data").string());
        // So do the stores of the download manager (its roaming data folder).
        env.push_back("XDG_CONFIG_HOME=" + (cwd / "config").string());
        for (auto& e : extra_env) env.push_back(std::move(e));
        const std::string exe = std::string(QV_BUILD_DIR) + "/src/quorvalune";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            std::vector<char*> argv{const_cast<char*>(exe.c_str())};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execve(exe.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_reader_ = std::thread([this, fd = err[0]] {
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) err_.append(buf, static_cast<std::size_t>(n));
            ::close(fd);
        });
    }
    ~Child() {
        close_input();
        if (pid_ > 0) wait();
        if (out_ >= 0) ::close(out_);
    }
    void send(const std::string& text) {
        EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void close_input() {
        if (in_ >= 0) ::close(std::exchange(in_, -1));
    }
    // The next line of standard output; nullopt at its end.
    std::optional<std::string> read_line() {
        while (true) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                auto line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Waits for the exit; the raw wait status.
    int wait() {
        if (pid_ > 0) {
            ::waitpid(std::exchange(pid_, -1), &status_, 0);
            err_reader_.join();
        }
        return status_;
    }
    const std::string& err() const { return err_; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string buffer_;
    std::string err_;
    std::thread err_reader_;
};

struct ProcessRun {
    std::string out;
    std::string err;
    int status = -1;
};

// Runs the executable over all of `input` and collects its outputs.
ProcessRun run_binary(const fs::path& cwd, const std::string& input, std::vector<std::string> args,
                      std::vector<std::string> extra_env = {}) {
    Child child(cwd, std::move(args), std::move(extra_env));
    // Small input: fits the pipe buffer, so writing before reading cannot block.
    child.send(input);
    child.close_input();
    ProcessRun run;
    while (auto line = child.read_line()) run.out += *line + "\n";
    run.status = child.wait();
    run.err = child.err();
    return run;
}

TEST(HeadlessBinary, AnswersAllTwentyTwoCommandsWithDefaultsAndKeepsTheLogOffStdout) {
    const fs::path dir = fs::temp_directory_path() / ("qv-headless-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "work");
    // A ".env" above the working directory may set only the program's own
    // settings: a foreign variable in it is skipped with a warning.
    std::ofstream(dir / ".env") << "LD_PRELOAD=" << (dir / "nowhere.so").string() << "\n"
                                << "XDG_STATE_HOME=" << (dir / "elsewhere").string() << "\n";

    const Json zd = {{"zoneId", "z"}, {"deviceId", "d"}};
    auto with = [&](Json extra) {
        Json p = zd;
        for (auto& [k, v] : extra.items()) p[k] = v;
        return p;
    };
    const std::vector<std::pair<std::string, Json>> commands = {
        {"init_player", with({{"channels", {0, 1}}, {"isAdvancedMode", true}})},
        {"enable_channel", with({{"channel", 1}})},
        {"disable_channel", with({{"channel", 1}})},
        {"load", with({{"songId", "s"}, {"positionMs", 0}, {"autoplay", true}})},
        {"play", zd},
        {"pause", zd},
        {"stop", zd},
        {"seek", with({{"positionMs", 10}})},
        {"set_volume", with({{"volume", 0.5}})},
        {"get_volume", zd},
        {"set_channel_volume", with({{"channel", 0}, {"volume", 0.5}})},
        {"get_speakers", nullptr},
        {"get_default_speaker", nullptr},
        {"clear_zone_players", nullptr},
        {"set_sentry_user", {{"id", "u"}, {"email", "e"}, {"accountId", "a"}}},
        {"get_storage_usage", nullptr},
        {"download_songs", {{"playlist", {{"id", "p"}}}, {"songs", Json::array()}}},
        {"delete_songs", {{"playlist", {{"id", "p"}}}, {"songs", Json::array()}, {"isPartialDeletion", false}}},
        {"clear_storage", nullptr},
        {"set_now_playing_metadata", {{"metadata", Json::object()}}},
        {"set_now_playing_volume", {{"volume", 1}}},
        {"set_now_playing_playback_status", {{"status", Json::object()}}},
    };
    std::string input;
    int id = 0;
    for (const auto& [name, params] : commands) {
        Json line = {{"id", id++}, {"command", name}};
        if (!params.is_null()) line["args"] = {{"params", params}};
        input += line.dump() + "\n";
    }
    input += R"({"id":"bad","command":"seek","args":{"params":{"zoneId":"z","deviceId":"d","positionMs":-1}}})" "\n";
    input += R"({"id":"unknown","command":"Load"})" "\n";

    const ProcessRun run =
        run_binary(dir / "work", input, {"--headless"}, {"XDG_STATE_HOME=" + (dir / "state").string()});
    ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;

    std::map<std::string, Json> answers;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        Json j = Json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << "not a protocol line on stdout: " << line;
        ASSERT_TRUE(j.contains("id")) << line;
        answers[j["id"].is_string() ? j["id"].get<std::string>() : std::to_string(j["id"].get<int>())] = j;
    }
    ASSERT_EQ(answers.size(), commands.size() + 2);
    auto value = [&](int i) { return answers[std::to_string(i)]; };
    for (int i = 0; i < 22; ++i) {
        const auto& name = commands[static_cast<std::size_t>(i)].first;
        EXPECT_EQ(value(i)["ok"], true) << name << ": " << value(i).dump();
    }
    EXPECT_EQ(value(5)["value"].dump(), "0");            // pause
    EXPECT_EQ(value(9)["value"].dump(), "0.0");          // get_volume
    const Json speakers = value(11)["value"];             // get_speakers
    ASSERT_TRUE(speakers.is_array());
    for (const auto& speaker : speakers) EXPECT_EQ(speaker["device"]["host_id"], "ASIO") << speaker.dump();
    EXPECT_EQ(value(12)["value"]["device"]["id"], "");   // get_default_speaker
    EXPECT_EQ(value(12)["value"]["volume"].dump(), "0.0");
    EXPECT_EQ(value(15)["value"], "0 bytes");  // get_storage_usage: nothing downloaded
    EXPECT_EQ(answers["bad"]["error"],
              "invalid args `params` for command `seek`: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(answers["unknown"]["error"], "command Load not found");

    EXPECT_NE(run.err.find("warning: .env: skipped LD_PRELOAD in " + (dir / ".env").string()), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("warning: .env: skipped XDG_STATE_HOME"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    // The log went to the file and standard error.
    std::ifstream log_file(dir / "state" / "com.quorvalune" / "logs" / "Quorvalune.log");
    std::stringstream log_text;
    log_text << log_file.rdbuf();
    EXPECT_NE(log_text.str().find("[quorvalune_desktop_lib][DEBUG] ExitRequested event received"), std::string::npos)
        << log_text.str();
    EXPECT_NE(run.err.find("ExitRequested event received"), std::string::npos);
    fs::remove_all(dir);
}

TEST(HeadlessBinary, InvalidDsnStopsStartUp) {
    const fs::path dir = fs::temp_directory_path() / ("qv-headless-dsn-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / ".env") << "QUORVALUNE_SENTRY_DSN=https://not-a-dsn\n";
    const ProcessRun run = run_binary(dir, "", {"--headless"}, {"XDG_STATE_HOME=" + dir.string()});
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
    EXPECT_NE(run.err.find("Failed to start crash reporting: invalid DSN"), std::string::npos) << run.err;
    fs::remove_all(dir);
}

TEST(HeadlessBinary, ArtworkCacheThatCannotBeCreatedStopsSetUp) {
    const fs::path dir = fs::temp_directory_path() / ("qv-headless-cache-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "data" / "com.quorvalune");
    // A plain file where the cache folder must go.
    std::ofstream(dir / "data" / "com.quorvalune" / "image_cache") << "not a folder";
    const ProcessRun run = run_binary(dir, "", {"--headless"}, {"XDG_STATE_HOME=" + dir.string()});
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_NE(WEXITSTATUS(run.status), 0);
    EXPECT_NE(run.err.find("Failed to setup app: "), std::string::npos) << run.err;
    fs::remove_all(dir);
}

TEST(HeadlessBinary, SetUpCreatesTheArtworkCacheFolder) {
    const fs::path dir = fs::temp_directory_path() / ("qv-headless-cache-ok-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const ProcessRun run = run_binary(dir, R"({"id":1,"command":"get_speakers"})" "\n", {"--headless"},
                                      {"XDG_STATE_HOME=" + dir.string()});
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;
    EXPECT_TRUE(fs::is_directory(dir / "data" / "com.quorvalune" / "image_cache"));
    fs::remove_all(dir);
}

}  // namespace

namespace {

TEST(HeadlessBinary, PluginEventsShareTheAnswerChannel) {
    const fs::path dir = fs::temp_directory_path() / ("qv-headless-events-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    Child child(dir, {"--headless"}, {"XDG_STATE_HOME=" + dir.string()});
    child.send(R"({"id":1,"command":"native-timers:set_timeout","args":{"payload":{"timeoutId":9,"timeout":1}}})" "\n");
    std::vector<std::string> lines;
    while (lines.size() < 2) {
        auto line = child.read_line();
        ASSERT_TRUE(line) << child.err();
        lines.push_back(*line);
    }
    child.close_input();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines[0], R"({"event":"native-timers:timer_fired","payload":{"timerId":9,"isInterval":false}})");
    EXPECT_EQ(lines[1], R"({"id":1,"ok":true,"value":{"timeoutId":9}})");
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.err();
    fs::remove_all(dir);
}

}  // namespace
