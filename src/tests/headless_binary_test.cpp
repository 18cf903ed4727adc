// Drives the real executable in headless mode over its standard input and output.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <algorithm>
#include <map>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "src/tests/support/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The executable started in `cwd` with pipes on its standard streams.
// `extra_env`: NAME=value entries added to the inherited environment.
qv::process_testing::ChildOptions headless(const fs::path& cwd, std::vector<std::string> args,
                                   std::vector<std::string> extra_env = {}) {
    // Besides the three variables set again below, the list names the state folder and the crash
    // reporting address, which a test passes through `extra_env` when it needs them.
    auto env = qv::process_testing::inherited_env({"XDG_STATE_HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=",
                                           "QUORVALUNE_SENTRY_DSN=", "PULSE_SERVER="});
    // No PulseAudio server: the player lists no shared-mode device (and
    // so no default one), whatever the machine has; JACK servers that
    // run may still be listed as driver devices.
    env.push_back("PULSE_SERVER=unix:" + (cwd / "no-sound-server").string());
    // The artwork cache goes under the working directory, never into the caller's data folder
    // (a value inherited from the environment would also win over the one in ".env").
    env.push_back("XDG_DATA_HOME=" + (cwd / "data").string());
    // So do the stores of the download manager (its roaming data folder).
    env.push_back("XDG_CONFIG_HOME=" + (cwd / "config").string());
    // Entries are appended, not merged by name, so a name already pushed above would be in the
    // list twice. Callers pass only the state folder and QUORVALUNE_ settings here.
    for (auto& e : extra_env) env.push_back(std::move(e));
    // The program path becomes argv[0], so callers give only the real arguments. QV_BUILD_DIR
    // comes from the build and must be a string.
    args.insert(args.begin(), std::string(QV_BUILD_DIR) + "/src/quorvalune");
    return {.argv = std::move(args), .env = std::move(env), .cwd = cwd};
}

// `status` is the raw wait status, not an exit code: check WIFEXITED first, then read the code
// with WEXITSTATUS.
struct ProcessRun {
    std::string out;
    std::string err;
    int status = -1;
};

// Runs the executable over all of `input` and collects its outputs.
ProcessRun run_binary(const fs::path& cwd, const std::string& input, std::vector<std::string> args,
                      std::vector<std::string> extra_env = {}) {
    // The child runs from here on. The steps below depend on their order: send, close the input,
    // drain the output, wait, then take standard error.
    qv::process_testing::ChildProcess child(headless(cwd, std::move(args), std::move(extra_env)));
    // Small input: fits the pipe buffer, so writing before reading cannot block.
    EXPECT_TRUE(child.send(input));
    // The end of the input is what lets the program finish. The loop below reads until the output
    // ends, so with the input still open both sides would wait for each other.
    child.close_input();
    ProcessRun run;
    while (auto line = child.read_line()) run.out += *line + "\n";
    // Waiting comes before standard error is copied, because the tests also look for lines written
    // during the exit, such as the ExitRequested one.
    run.status = child.wait();
    run.err = child.err();
    return run;
}

// Sends 22 valid commands and two bad ones in a single run, then checks the answers by id, the
// warnings about the settings file, and where the log went.
TEST(HeadlessBinary, AnswersAllTwentyTwoCommandsWithDefaultsAndKeepsTheLogOffStdout) {
    // The process id keeps test programs that run at the same time apart. A failed ASSERT returns
    // before the folder is removed at the end, so whatever an earlier process with the same id
    // left is cleared first.
    const fs::path dir = fs::temp_directory_path() / ("qv-headless-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "work");
    // A ".env" above the working directory may set only the program's own
    // settings: a foreign variable in it is skipped with a warning.
    std::ofstream(dir / ".env") << "LD_PRELOAD=" << (dir / "nowhere.so").string() << "\n"
                                << "XDG_STATE_HOME=" << (dir / "elsewhere").string() << "\n";

    // The zone and device that most player commands need; `with` adds the fields of one command to
    // a copy.
    const Json zd = {{"zoneId", "z"}, {"deviceId", "d"}};
    // Fields of `extra` are added after the two ids, and a field with the same name would replace
    // the id's value. `zd` itself stays unchanged, so it can also be sent alone, as for "play".
    auto with = [&](Json extra) {
        Json p = zd;
        for (auto& [k, v] : extra.items()) p[k] = v;
        return p;
    };
    // The position in this list is the request id, and the checks below use fixed positions: 5
    // pause, 9 get_volume, 11 get_speakers, 12 get_default_speaker, 15 get_storage_usage. A
    // command inserted in the middle shifts them; `nullptr` marks a command without parameters.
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
        // A command without parameters is sent with no "args" member at all, rather than with an
        // empty or null one.
        if (!params.is_null()) line["args"] = {{"params", params}};
        input += line.dump() + "\n";
    }
    // The two bad lines have text ids, so they cannot collide with the numbers 0 to 21. The first
    // has a negative value where only an unsigned one fits; the second differs from a real command
    // only in its capital letter.
    input += R"({"id":"bad","command":"seek","args":{"params":{"zoneId":"z","deviceId":"d","positionMs":-1}}})" "\n";
    input += R"({"id":"unknown","command":"Load"})" "\n";

    // The state folder comes from the real environment, while the file one level up names another
    // one, "elsewhere". The checks below show which of the two was used.
    const ProcessRun run =
        run_binary(dir / "work", input, {"--headless"}, {"XDG_STATE_HOME=" + (dir / "state").string()});
    ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;

    // Keyed by the id as text, so number and text ids share one map and the answers may arrive in
    // any order.
    std::map<std::string, Json> answers;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        // With exceptions off, a line that is not JSON yields a discarded value, so a stray log
        // line on standard output fails with its text shown instead of a parse exception.
        Json j = Json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << "not a protocol line on stdout: " << line;
        ASSERT_TRUE(j.contains("id")) << line;
        answers[j["id"].is_string() ? j["id"].get<std::string>() : std::to_string(j["id"].get<int>())] = j;
    }
    // 22 commands and the two bad lines make 24 different ids. A missing answer makes the map
    // smaller, and stopping here keeps the lookups below from inserting empty entries.
    ASSERT_EQ(answers.size(), commands.size() + 2);
    // Returns a copy, so indexing a member that is absent gives null in the copy and a failed
    // comparison, and leaves `answers` as it was.
    auto value = [&](int i) { return answers[std::to_string(i)]; };
    for (int i = 0; i < 22; ++i) {
        const auto& name = commands[static_cast<std::size_t>(i)].first;
        EXPECT_EQ(value(i)["ok"], true) << name << ": " << value(i).dump();
    }
    // Compared as text because the JSON library treats 0 and 0.0 as equal numbers. The dump tells
    // them apart: pause must answer an integer, get_volume a floating-point number.
    EXPECT_EQ(value(5)["value"].dump(), "0");            // pause
    EXPECT_EQ(value(9)["value"].dump(), "0.0");          // get_volume
    const Json speakers = value(11)["value"];             // get_speakers
    ASSERT_TRUE(speakers.is_array());
    // The list may be empty, and then the loop checks nothing. With no sound server to reach, only
    // driver devices can appear, and those carry this host id.
    for (const auto& speaker : speakers) EXPECT_EQ(speaker["device"]["host_id"], "ASIO") << speaker.dump();
    // Having no default device is not an error: the answer is still a speaker, with an empty id
    // and volume 0.0.
    EXPECT_EQ(value(12)["value"]["device"]["id"], "");   // get_default_speaker
    EXPECT_EQ(value(12)["value"]["volume"].dump(), "0.0");
    EXPECT_EQ(value(15)["value"], "0 bytes");  // get_storage_usage: nothing downloaded
    // The whole text is compared, so the wording is part of the protocol: it names the argument,
    // the command, the value received and the type expected.
    EXPECT_EQ(answers["bad"]["error"],
              "invalid args `params` for command `seek`: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(answers["unknown"]["error"], "command Load not found");

    // The path in the warning is that of the parent folder, which shows that the search for the
    // file goes above the working directory.
    EXPECT_NE(run.err.find("warning: .env: skipped LD_PRELOAD in " + (dir / ".env").string()), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("warning: .env: skipped XDG_STATE_HOME"), std::string::npos) << run.err;
    // If the skipped state folder had been used after all, the log would have created it.
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    // The log went to the file and standard error.
    std::ifstream log_file(dir / "state" / "com.quorvalune" / "logs" / "Quorvalune.log");
    // If the log file does not exist, this text stays empty and the search below fails, printing
    // nothing for the log.
    std::stringstream log_text;
    log_text << log_file.rdbuf();
    // This line is written on the way out, so finding it shows that the file still received the
    // log at the end of the run.
    EXPECT_NE(log_text.str().find("[quorvalune_desktop_lib][DEBUG] ExitRequested event received"), std::string::npos)
        << log_text.str();
    EXPECT_NE(run.err.find("ExitRequested event received"), std::string::npos);
    fs::remove_all(dir);
}

TEST(HeadlessBinary, InvalidDsnStopsStartUp) {
    const fs::path dir = fs::temp_directory_path() / ("qv-headless-dsn-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The address is given in the real environment. The same value in a ".env" file is skipped and
    // start-up goes on, as the next test shows.
    const ProcessRun run =
        run_binary(dir, "", {"--headless"}, {"XDG_STATE_HOME=" + dir.string(), "QUORVALUNE_SENTRY_DSN=https://not-a-dsn"});
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
    EXPECT_NE(run.err.find("Failed to start crash reporting: invalid DSN"), std::string::npos) << run.err;
    fs::remove_all(dir);
}

// A ".env" someone left in a parent folder cannot choose where updates come
// from, which key they are checked with, which service the page signs in to or
// where crash reports go; what it does set is logged by name, never by value.
TEST(HeadlessBinary, SettingsFileCannotSetDeploymentAddresses) {
    const fs::path dir = fs::temp_directory_path() / ("qv-headless-deploy-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string update_address = "http://127.0.0.1:9/latest.json";
    // The first five names must be refused and the last one accepted. The bad crash reporting
    // address serves as a probe: had it been taken, start-up would have stopped with code 1
    // instead of 0.
    std::ofstream(dir / ".env") << "QUORVALUNE_UPDATER_ENDPOINT=" << update_address << "\n"
                                << "QUORVALUNE_UPDATER_PUBKEY=dW50cnVzdGVk\n"
                                << "QUORVALUNE_SERVICE_URL=http://127.0.0.1:9/\n"
                                << "QUORVALUNE_SERVICE_ORIGINS=http://127.0.0.1:9\n"
                                << "QUORVALUNE_SENTRY_DSN=https://not-a-dsn\n"
                                << "QUORVALUNE_EXAMPLE=value-not-for-the-log\n";
    const std::string check = R"({"id":1,"command":"updater:check"})" "\n";
    const ProcessRun run = run_binary(dir, check, {"--headless"}, {"XDG_STATE_HOME=" + (dir / "state").string()});
    ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;
    // Only the first output line is parsed. A null value means that no update was found and no
    // error arose; in a debug build, taking the http address from the file would have given an
    // error instead.
    EXPECT_EQ(Json::parse(run.out.substr(0, run.out.find('\n'))), Json::parse(R"({"id":1,"ok":true,"value":null})"))
        << run.out;
    for (const char* name : {"QUORVALUNE_UPDATER_ENDPOINT", "QUORVALUNE_UPDATER_PUBKEY", "QUORVALUNE_SERVICE_URL",
                             "QUORVALUNE_SERVICE_ORIGINS", "QUORVALUNE_SENTRY_DSN"})
        EXPECT_NE(run.err.find(std::string("warning: .env: skipped ") + name), std::string::npos) << name << run.err;
    std::ifstream log_file(dir / "state" / "com.quorvalune" / "logs" / "Quorvalune.log");
    std::stringstream log_text;
    log_text << log_file.rdbuf();
    const std::string taken = "[INFO] Setting QUORVALUNE_EXAMPLE taken from " + (dir / ".env").string();
    const auto first = log_text.str().find(taken);
    EXPECT_NE(first, std::string::npos) << "log: " << log_text.str() << "\nerr: " << run.err;
    // The search resumes one character after the first match, so a hit means the line was logged
    // twice. If there was no first match, npos + 1 wraps to 0 and the whole log is searched again,
    // with the same result.
    EXPECT_EQ(log_text.str().find(taken, first + 1), std::string::npos) << "logged once";
    EXPECT_EQ(log_text.str().find("value-not-for-the-log"), std::string::npos) << log_text.str();

    // The real environment overrides the built-in update address only in a
    // debug build.
    fs::remove(dir / ".env");
    const ProcessRun from_env = run_binary(dir, check, {"--headless"},
                                           {"XDG_STATE_HOME=" + dir.string(), "QUORVALUNE_UPDATER_ENDPOINT=" + update_address,
                                            "QUORVALUNE_UPDATER_PUBKEY=dW50cnVzdGVk"});
    const Json answer = Json::parse(from_env.out.substr(0, from_env.out.find('\n')));
#ifdef NDEBUG
    // The test's own NDEBUG picks the expectation, so the test and the executable must be built in
    // the same mode.
    EXPECT_EQ(answer, Json::parse(R"({"id":1,"ok":true,"value":null})")) << from_env.out;
#else
    // The debug build takes the address but refuses it because it is plain http, and the error
    // text proves that the override was read.
    EXPECT_EQ(answer["ok"], false) << from_env.out;
    EXPECT_NE(answer.dump().find("not an https address"), std::string::npos) << from_env.out;
#endif
    fs::remove_all(dir);
}

// The session ending, ^C or a closed terminal right after an answered
// "set" keeps the change, as closing the window does.
TEST(HeadlessBinary, ExitSignalsSavePendingStores) {
    // Each signal gets a new process. The folder name is the same in every round, so it is emptied
    // before the child starts; otherwise a saved file from the round before could pass for a new
    // one.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        const fs::path dir = fs::temp_directory_path() / ("qv-headless-signal-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The child is driven directly instead of through run_binary, which closes the input. Here
        // the input stays open, so the signal is what ends the program.
        qv::process_testing::ChildProcess child(headless(dir, {"--headless"}, {"XDG_STATE_HOME=" + dir.string()}));
        // Automatic saving waits a minute: only the exit can have written the value.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Reads on until the line with this id, dropping others, all within the one deadline. The
        // id is matched as text, so 1 would also match 10; the ids used here are 1 and 2. A failed
        // answer is recorded but still counts as received.
        const auto answer = [&](int id) {
            while (auto line = child.read_line(deadline)) {
                if (line->find("\"id\":" + std::to_string(id)) == std::string::npos) continue;
                EXPECT_NE(line->find("\"ok\":true"), std::string::npos) << *line;
                return true;
            }
            return false;
        };
        ASSERT_TRUE(child.send(R"({"id":1,"command":"store:load","args":{"path":"s.json","options":{"autoSave":60000}}})"
                               "\n"));
        ASSERT_TRUE(answer(1)) << child.err();
        ASSERT_TRUE(child.send(R"({"id":2,"command":"store:set","args":{"path":"s.json","key":"k","value":"kept"}})"
                               "\n"));
        // The signal must not overtake the change: only an answered "set" is known to be pending
        // in the store.
        ASSERT_TRUE(answer(2)) << child.err();
        child.kill(signal);
        const int status = child.wait();
        // The signal must be handled and lead to a normal exit with code 0. Its default action
        // would end the process at once, and WIFEXITED would then be false.
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        std::optional<fs::path> saved;
        // The file is found by name, so the test does not depend on which subfolder the store
        // uses.
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            if (entry.path().filename() == "s.json") saved = entry.path();
        ASSERT_TRUE(saved) << child.err();
        std::ifstream in(*saved);
        // Compared as parsed JSON, so spacing in the saved file does not matter.
        EXPECT_EQ(Json::parse(in), Json::parse(R"({"k":"kept"})"));
        fs::remove_all(dir);
    }
}

TEST(HeadlessBinary, ArtworkCacheThatCannotBeCreatedStopsSetUp) {
    const fs::path dir = fs::temp_directory_path() / ("qv-headless-cache-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    // headless() points the data folder at "data" under the working directory, so this is where
    // the program looks for its cache.
    fs::create_directories(dir / "data" / "com.quorvalune");
    // A plain file where the cache folder must go.
    std::ofstream(dir / "data" / "com.quorvalune" / "image_cache") << "not a folder";
    const ProcessRun run = run_binary(dir, "", {"--headless"}, {"XDG_STATE_HOME=" + dir.string()});
    ASSERT_TRUE(WIFEXITED(run.status));
    // Any code but 0 will do; the message below is what ties the failure to set-up.
    EXPECT_NE(WEXITSTATUS(run.status), 0);
    EXPECT_NE(run.err.find("Failed to setup app: "), std::string::npos) << run.err;
    fs::remove_all(dir);
}

TEST(HeadlessBinary, SetUpCreatesTheArtworkCacheFolder) {
    const fs::path dir = fs::temp_directory_path() / ("qv-headless-cache-ok-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The counterpart of the test above: with nothing in the way, one harmless command is enough
    // to run set-up and leave the folder behind.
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
    qv::process_testing::ChildProcess child(headless(dir, {"--headless"}, {"XDG_STATE_HOME=" + dir.string()}));
    EXPECT_TRUE(child.send(
        R"({"id":1,"command":"native-timers:set_timeout","args":{"payload":{"timeoutId":9,"timeout":1}}})" "\n"));
    std::vector<std::string> lines;
    // Both lines are read while the input is still open. Closing it first could end the program
    // before the timer fires, and the event would be lost.
    while (lines.size() < 2) {
        auto line = child.read_line();
        ASSERT_TRUE(line) << child.err();
        lines.push_back(*line);
    }
    child.close_input();
    // The answer and the event may arrive in either order. Sorting as text puts the event first,
    // since "event" comes before "id".
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines[0], R"({"event":"native-timers:timer_fired","payload":{"timerId":9,"isInterval":false}})");
    EXPECT_EQ(lines[1], R"({"id":1,"ok":true,"value":{"timeoutId":9}})");
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.err();
    fs::remove_all(dir);
}

}  // namespace
