// The running player (headless) on the session bus that the test harness
// starts, driven by playerctl as a desktop's media keys would drive it; and
// the player started with no session bus at all.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/test_server/test_server.hpp"
#include "src/image_cache/image_cache.hpp"
#include "platform/runtime/testing/time_scale.hpp"
#include "src/tests/support/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
const auto kLimit = qv::test_time::scaled(std::chrono::seconds(10));  // bounds every wait

// The executable in headless mode, with pipes on its standard streams.
class Player {
public:
    // Without an address the child keeps the session bus of the test's own environment; with one,
    // it sees only that address.
    Player(const fs::path& dir, std::optional<std::string> bus_address = std::nullopt)
        : process_(options(dir, bus_address)) {}
    pid_t pid() const { return process_.pid(); }

    // dump() without an indent puts no line breaks in the text, so each command stays on one line,
    // as the protocol needs.
    void send(const Json& line) { EXPECT_TRUE(process_.send(line.dump() + "\n")); }
    void close_input() { process_.close_input(); }
    // The first output line that satisfies `match`; lines passed over are
    // kept for later calls. Nullopt at the end of the output or after the limit.
    template <class Match>
    std::optional<Json> next(Match match) {
        // Lines kept from earlier calls are tried first, oldest first, and a match is removed so
        // it is returned only once. If answer(2) reads past the answer to 1, a later answer(1)
        // finds it here without reading.
        for (auto it = seen_.begin(); it != seen_.end(); ++it) {
            if (!match(*it)) continue;
            Json found = std::move(*it);
            seen_.erase(it);
            return found;
        }
        // One deadline covers the whole call, so a stream of lines that do not match cannot extend
        // the wait.
        const auto deadline = Clock::now() + kLimit;
        while (auto text = process_.read_line(deadline)) {
            Json line = Json::parse(*text, nullptr, false);
            if (line.is_discarded()) continue;
            if (match(line)) return line;
            seen_.push_back(std::move(line));
        }
        return std::nullopt;
    }
    std::optional<Json> event(const std::string& name) {
        // Answers have no "event" member; the default "" makes them fail the match instead of
        // raising an error.
        return next([&](const Json& j) { return j.value("event", "") == name; });
    }
    std::optional<Json> answer(int id) {
        // The member is tested first because reading a missing key of a const JSON object is not
        // allowed.
        return next([&](const Json& j) { return j.contains("id") && j["id"] == id; });
    }
    // Waits until standard error holds `text`.
    bool err_has(const std::string& text) { return process_.wait_for_err(text, Clock::now() + kLimit); }
    std::string err() const { return process_.err(); }
    int wait() { return process_.wait(); }

private:
    // Static because it runs while `process_` is still being constructed, before there is a
    // complete object to use.
    static qv::process_testing::ChildOptions options(const fs::path& dir, const std::optional<std::string>& bus_address) {
        auto env = qv::process_testing::inherited_env({"XDG_STATE_HOME=", "XDG_DATA_HOME=", "QUORVALUNE_SENTRY_DSN="});
        if (bus_address) {
            // The inherited address is taken out before the new one is added, so the list holds a
            // single entry and the child cannot pick the old one.
            std::erase_if(env, [](const std::string& e) { return e.starts_with("DBUS_SESSION_BUS_ADDRESS="); });
            env.push_back("DBUS_SESSION_BUS_ADDRESS=" + *bus_address);
        }
        env.push_back("XDG_STATE_HOME=" + (dir / "state").string());
        // The first test looks for the downloaded cover under this folder.
        env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
        return {.argv = {std::string(QV_BUILD_DIR) + "/src/quorvalune", "--headless"}, .env = std::move(env), .cwd = dir};
    }

    qv::process_testing::ChildProcess process_;
    // Output lines that next() has read but no caller has asked for yet, in the order they
    // arrived.
    std::vector<Json> seen_;
};

// Runs a command; its standard output without the final line break.
std::string run(const std::string& command) {
    std::string out;
    // Standard error is joined to the output, so an empty result also means that the command
    // printed no error. The tests rely on this for playerctl commands that should succeed
    // silently.
    if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The MPRIS player name (as playerctl names it) that process `pid` owns,
// waiting for it within the limit; "" when none appears.
std::string player_of(pid_t pid) {
    // This is the test's own connection to the bus, used only to ask the bus about names; the
    // reference is released at the end.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return "";
    const std::string prefix = "org.mpris.MediaPlayer2.";
    std::string found;
    const auto deadline = Clock::now() + kLimit;
    while (found.empty() && Clock::now() < deadline) {
        GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ListNames", nullptr,
                                                      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                      nullptr);
        // The format "(as)" allocates a new iterator, which is freed after the loop in every
        // round.
        GVariantIter* it = nullptr;
        g_variant_get(names, "(as)", &it);
        const gchar* name = nullptr;
        // "&s" borrows the text from `names` without copying it, so `name` is valid only until
        // `names` is released; `found` keeps a copy.
        while (g_variant_iter_next(it, "&s", &name)) {
            // Matches by beginning only, so a name with a suffix after it is accepted too. Several
            // players may be running, so the owner's process id decides below.
            if (!std::string_view(name).starts_with(prefix + "quorvalune")) continue;
            GVariant* owner = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            // Stays 0 when the owner cannot be read, for example because the name vanished after
            // it was listed. No child has process id 0, so such a name is passed over.
            guint32 owner_pid = 0;
            if (owner) {
                g_variant_get(owner, "(u)", &owner_pid);
                g_variant_unref(owner);
            }
            // Cuts off the common prefix: "org.mpris.MediaPlayer2.quorvalune" gives "quorvalune",
            // the form that playerctl's -p option takes.
            if (owner_pid == static_cast<guint32>(pid)) found = std::string(name).substr(prefix.size());
        }
        g_variant_iter_free(it);
        g_variant_unref(names);
        if (found.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polls a starting process
    }
    g_object_unref(bus);
    return found;
}

// Gives each test an empty folder of its own. TearDown also runs after a failed ASSERT or a skip,
// so the tests need not clean up themselves.
class MediaKeys : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qv-media-keys-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// Checks both directions: playerctl commands must come out as events on standard output, and
// metadata and status sent in must be readable through playerctl.
TEST_F(MediaKeys, PlayerctlDrivesTheRunningPlayer) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) GTEST_SKIP() << "no D-Bus session bus";
    if (run("command -v playerctl").empty()) GTEST_SKIP() << "no playerctl";
    // Serves the cover picture from this process, so the test needs no outside network. It must
    // outlive the metadata command that makes the player fetch the picture.
    auto server = qv::http::testing::TestServer::start();
    server->add("/cover.png", {.body = "png bytes", .content_type = "image/png"});

    Player player(dir_);
    // Waits until the player is on the bus; a playerctl call made earlier would find no player.
    const std::string name = player_of(player.pid());
    ASSERT_FALSE(name.empty()) << player.err();
    // The line breaks added on both sides make this a match of a whole line, so a longer name that
    // merely contains this one does not count.
    EXPECT_NE(("\n" + run("playerctl -l") + "\n").find("\n" + name + "\n"), std::string::npos);
    const std::string ctl = "playerctl -p " + name + " ";

    // A playerctl command, the event it must cause and the exact JSON text of the payload.
    // playerctl takes positions in seconds and the events carry milliseconds: "position 30" gives
    // 30000, and "position 10+" is a relative move of 10000.
    struct Case {
        const char* command;
        const char* event;
        const char* payload;
    } cases[] = {
        {"play-pause", "os-media-controls-toggle-play-pause", R"("TogglePlayPause")"},
        {"next", "os-media-controls-next", R"("Next")"},
        {"previous", "os-media-controls-previous", R"("Previous")"},
        {"position 30", "os-media-controls-seek-position", R"({"SeekPosition":30000})"},
        {"position 10+", "os-media-controls-seek-forward", R"({"SeekForward":10000})"},
        {"volume 0.5", "os-media-controls-set-volume", R"({"SetVolume":0.5})"},
    };
    for (const auto& c : cases) {
        // playerctl prints nothing when it succeeds, so any text here is an error message.
        EXPECT_EQ(run(ctl + c.command), "") << c.command;
        auto event = player.event(c.event);
        ASSERT_TRUE(event) << c.command << "\n" << player.err();
        EXPECT_EQ((*event)["payload"].dump(), c.payload) << c.command;
    }

    const std::string cover = server->url("/cover.png");
    player.send({{"id", 1},
                 {"command", "set_now_playing_metadata"},
                 {"args",
                  {{"params",
                    {{"metadata",
                      {{"title", "Morning Song"},
                       {"artist", "The Band"},
                       {"album", "First Light"},
                       {"artwork", cover},
                       {"duration", 185000}}}}}}}});
    // The answer is awaited before playerctl is asked, so the query cannot run ahead of the
    // change.
    auto answer = player.answer(1);
    ASSERT_TRUE(answer) << player.err();
    EXPECT_EQ(answer->dump(), R"({"id":1,"ok":true,"value":null})");
    player.send({{"id", 2},
                 {"command", "set_now_playing_playback_status"},
                 {"args", {{"params", {{"status", {{"play_status", 2}, {"position_ms", 1000}}}}}}}});
    answer = player.answer(2);
    ASSERT_TRUE(answer) << player.err();
    EXPECT_EQ(answer->dump(), R"({"id":2,"ok":true,"value":null})");
    // The file name is worked out with the player's own key function from the cover's address, so
    // the test follows any change to the naming.
    const fs::path cached = dir_ / "data" / "com.quorvalune" / "image_cache" / qv::image_cache::image_cache_key(cover);
    // Returns a newly allocated string that must be released with g_free, after the comparison has
    // copied it.
    gchar* url = g_filename_to_uri(cached.c_str(), nullptr, nullptr);
    // The duration is sent as 185000 milliseconds and read back as 185000000, because MPRIS counts
    // in microseconds. The artwork address must be that of the cached file, not the http address
    // that was sent.
    EXPECT_EQ(run(ctl + "metadata --format '{{xesam:title}}|{{xesam:artist}}|{{xesam:album}}|{{mpris:length}}|"
                        "{{mpris:artUrl}}'"),
              "Morning Song|The Band|First Light|185000000|" + std::string(url));
    g_free(url);
    EXPECT_TRUE(fs::is_regular_file(cached));
    // Status 2, sent above, is what playerctl shows as "Playing".
    EXPECT_EQ(run(ctl + "status"), "Playing");

    player.close_input();
    const int status = player.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << player.err();
}

TEST_F(MediaKeys, WithoutASessionBusThePlayerLogsOneLineAndStillAnswers) {
    // Nothing listens at this path, since the folder was just emptied, so connecting to the bus
    // must fail.
    Player player(dir_, "unix:path=" + (dir_ / "no-bus").string());
    // Waits for the failure before sending anything, so the commands below run with the media
    // controls known to be unavailable.
    ASSERT_TRUE(player.err_has("Failed to connect OS Media Controls to the D-Bus session bus: ")) << player.err();
    // The position is left out here, and all but the title in the next command: partial values
    // must be accepted even without a bus.
    player.send({{"id", 1},
                 {"command", "set_now_playing_playback_status"},
                 {"args", {{"params", {{"status", {{"play_status", 2}}}}}}}});
    player.send({{"id", 2},
                 {"command", "set_now_playing_metadata"},
                 {"args", {{"params", {{"metadata", {{"title", "T"}}}}}}}});
    player.send({{"id", 3}, {"command", "get_speakers"}});
    // The answers may arrive in any order, since next() keeps those that come early.
    for (int id : {1, 2, 3}) {
        auto answer = player.answer(id);
        ASSERT_TRUE(answer) << player.err();
        EXPECT_EQ((*answer)["ok"], true) << answer->dump();
    }
    player.close_input();
    const int status = player.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << player.err();
    // Copied after the process has ended, so error lines written during the exit are counted too.
    const std::string err = player.err();
    // One error line in all. The player also lists the machine's JACK
    // servers, and a private server that another test is tearing down at
    // that moment may refuse it with a line of its own: those are not counted.
    const std::string jack = "[quorvalune_desktop_lib::audio_driver::jack][ERROR]";
    std::size_t errors = 0;
    for (std::size_t at = err.find("[ERROR]"); at != std::string::npos; at = err.find("[ERROR]", at + 1)) {
        // `jack` itself ends in "[ERROR]", so the comparison covers the characters that end where
        // this tag ends. `jack` has 51 characters: a tag at offset 44 ends at 51 and is compared
        // from 0. The size check keeps the unsigned subtraction from wrapping for a tag nearer the
        // start.
        const std::size_t tag_end = at + std::string("[ERROR]").size();
        const bool from_jack = tag_end >= jack.size() && err.compare(tag_end - jack.size(), jack.size(), jack) == 0;
        if (!from_jack) ++errors;
    }
    // The single error allowed is the failed bus connection awaited above; the commands sent
    // afterwards must not add another.
    EXPECT_EQ(errors, 1u) << err;
}

}  // namespace
