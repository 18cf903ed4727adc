// End to end: the real executable in headless mode downloads playlists from
// the local music service (web/dev-service), reports the storage, deletes,
// survives SIGKILL in the middle of a download, and its files play without
// the service.
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <thread>

#include "platform/http/http.hpp"
#include "platform/runtime/testing/time_scale.hpp"
#include "src/download_manager/tests/offline_test_support.hpp"
#include "src/tests/support/child_process.hpp"

namespace qv::download_manager::testing {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const fs::path kRepo = fs::path(QV_TEST_DATA_DIR).parent_path().parent_path().parent_path();

using process_testing::ChildProcess;

// A child process with pipes on its standard input and output, its standard
// error appended to `err`; killed when destroyed.
std::unique_ptr<ChildProcess> start(std::vector<std::string> argv, const std::vector<std::string>& extra_env,
                                    const fs::path& cwd, const fs::path& err) {
    auto env = process_testing::inherited_env({"XDG_", "QUORVALUNE_"});
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    process_testing::ChildOptions options{.argv = std::move(argv), .env = std::move(env), .cwd = cwd,
                                          .err = process_testing::Output::file(err, true), .stop_signal = SIGKILL};
    return std::make_unique<ChildProcess>(std::move(options));
}

// Whether `done` holds within `limit` (scaled for this build), looked at every 20 ms.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + test_time::scaled(limit);
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Ends standard input and waits for a normal exit; the exit code.
int finish(ChildProcess& process) {
    process.close_input();
    const int status = process.wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Offline : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "the local music service needs node";
        root_ = fs::temp_directory_path() / fmt::format("qv-offline-e2e-{}", ::getpid());
        fs::remove_all(root_);
        fs::create_directories(root_ / "work");
        const auto address = root_ / "service.json";
        service_ = start(
            std::vector<std::string>{"/usr/bin/node", (kRepo / "web/dev-service/main.js").string(), "--quiet",
                                     "--address-file", address.string()},
            std::vector<std::string>{}, kRepo / "web", root_ / "service.log");
        // The service announces itself through the file.
        if (!eventually([&] { return read_file(address).find('\n') != std::string::npos; }, 60s))
            GTEST_FAIL() << "the local music service did not start";
        const auto text = read_file(address);
        url_ = Json::parse(text)["url"].get<std::string>();
        seed_ = Json::parse(read_file(kRepo / "web/dev-service/seed.json"));
    }
    void TearDown() override {
        service_.reset();
        if (HasFailure()) std::cerr << "player's log:\n" << read_file(root_ / "player.log");
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

    Json control(const std::string& path, const Json& body) {
        httplib::Client client(url_);
        auto res = client.Post(("/__control/" + path).c_str(), body.dump(), "application/json");
        EXPECT_TRUE(res && res->status == 200) << path;
        return res ? Json::parse(res->body, nullptr, false) : Json();
    }
    // The page's song record for a download: id, signed URL, duration.
    Json song(const std::string& id) {
        for (const auto& s : seed_["songs"])
            if (s["id"] == id)
                return {{"id", id},
                        {"signedUrl", control("sign-media", {{"songId", id}})["url"]},
                        {"duration", s["durationInSeconds"]}};
        ADD_FAILURE() << "no song " << id;
        return {};
    }
    // The song's bytes as the service serves them.
    std::string served(const Json& song) {
        const auto path = root_ / "reference";
        EXPECT_TRUE(http::download_to_file(song["signedUrl"].get<std::string>(), path).has_value());
        return read_file(path);
    }

    std::unique_ptr<ChildProcess> start_player() {
        return start(
            std::vector<std::string>{std::string(QV_BUILD_DIR) + "/src/quorvalune", "--headless"},
            std::vector<std::string>{"XDG_DATA_HOME=" + (root_ / "data").string(),
                                     "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                     "XDG_STATE_HOME=" + (root_ / "state").string()},
            root_ / "work", root_ / "player.log");
    }
    // Calls a command and waits for its answer.
    Json call(ChildProcess& player, const std::string& command, Json params = nullptr, bool plain_args = false) {
        Json line = {{"id", ++calls_}, {"command", command}};
        if (plain_args) {
            line["args"] = params;
        } else if (!params.is_null()) {
            line["args"] = {{"params", params}};
        }
        EXPECT_TRUE(player.send(line.dump() + "\n"));
        while (auto text = player.read_line()) {
            auto answer = Json::parse(*text, nullptr, false);
            if (answer.is_object() && answer.value("id", -1) == calls_) return answer;
        }
        ADD_FAILURE() << command << ": the player ended without an answer";
        return {};
    }
    // As the page starts a download: its entry "invoked" first, then the command.
    Json download(ChildProcess& player, const std::string& playlist, const std::vector<Json>& songs) {
        const Json entry = {{"path", kStoreName}, {"key", kPlaylistsKey}, {"member", playlist},
                            {"value", {{"id", playlist}, {"status", "invoked"}}}};
        EXPECT_EQ(call(player, "store:set_member", entry, true)["ok"], true);
        EXPECT_EQ(call(player, "store:save", {{"path", kStoreName}}, true)["ok"], true);
        return call(player, "download_songs", {{"playlist", {{"id", playlist}}}, {"songs", songs}});
    }

    fs::path local() const { return root_ / "data" / "com.quorvalune"; }
    fs::path song_file(const std::string& id) const { return local() / "songs" / (id + ".tirv"); }
    // The store as the player last saved it.
    Json store() const {
        auto parsed = Json::parse(read_file(root_ / "config" / "com.quorvalune" / std::string(kStoreName)), nullptr, false);
        return parsed.is_object() ? parsed : Json::object();
    }
    std::string status(const std::string& playlist) const {
        const auto s = store();
        if (!s.contains("playlists") || !s["playlists"].contains(playlist)) return "";
        return s["playlists"][playlist].value("status", "");
    }
    // Polls the saved store the way the page does, until the status is
    // neither "invoked" nor "loading".
    std::string wait_until_settled(const std::string& playlist) {
        std::string s;
        const auto settled = [&] {
            s = status(playlist);
            return s != "loading" && s != "invoked";
        };
        return eventually(settled, 60s) ? s : "loading";
    }
    // The bytes of songs on their way, buffered under ".partial".
    std::uintmax_t partial_bytes() const {
        std::uintmax_t total = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(local() / "songs" / ".partial", ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file(ec)) total += it->file_size(ec);
        return total;
    }

    // No record without a whole file, no file without a record, no
    // leftover temporary file.
    void expect_consistent(const std::map<std::string, std::string>& bodies) {
        const auto s = store();
        std::set<std::string> recorded;
        if (s.contains("songs"))
            for (const auto& [id, playlists] : s["songs"].items()) {
                recorded.insert(id);
                ASSERT_TRUE(bodies.contains(id)) << id;
                EXPECT_EQ(sha256(read_file(song_file(id))), sha256(bodies.at(id))) << id;
            }
        std::set<std::string> files;
        for (const auto& f : files_below(local() / "songs")) files.insert(fs::path(f).stem().string());
        EXPECT_EQ(files, recorded);
    }

    fs::path root_;
    std::string url_;
    Json seed_;
    std::unique_ptr<ChildProcess> service_;
    int calls_ = 0;
};

TEST_F(Offline, DownloadUsageDeletionAndPlaybackWithoutTheService) {
    std::vector<Json> morning, evening;
    std::map<std::string, std::string> bodies;
    for (const char* id : {"song-001", "song-003", "song-005", "song-006"}) morning.push_back(song(id));
    for (const char* id : {"song-006", "song-009"}) evening.push_back(song(id));
    for (const auto& list : {morning, evening})
        for (const auto& s : list) bodies[s["id"]] = served(s);

    auto player = start_player();
    EXPECT_EQ(download(*player, "playlist-morning", morning)["ok"], true);
    EXPECT_EQ(download(*player, "playlist-evening", evening)["ok"], true);
    ASSERT_EQ(wait_until_settled("playlist-morning"), "downloaded");
    ASSERT_EQ(wait_until_settled("playlist-evening"), "downloaded");
    std::uint64_t total = 0;
    for (const auto& [id, body] : bodies) {
        EXPECT_EQ(fs::file_size(song_file(id)), body.size()) << id;
        total += body.size();
    }
    expect_consistent(bodies);
    EXPECT_EQ(store()["songs"]["song-006"].size(), 2u);
    EXPECT_EQ(call(*player, "get_storage_usage")["value"], format_storage_size(total));

    // With the service gone every song still opens from its file and loads.
    service_.reset();
    for (const auto& s : morning) {
        auto [tx, rx] = runtime::unbounded_channel<song::SongReaderEvent>();
        const auto id = s["id"].get<std::string>();
        auto reader = song::song_reader_open(song::song_new(id, s["signedUrl"].get<std::string>(), local(), 10s), local(),
                                             std::nullopt, song::event_sender(std::move(tx)));
        ASSERT_TRUE(reader.has_value()) << id << ": " << reader.error().message;
        EXPECT_EQ(rx.try_recv(), song::SongReaderEvent{song::SongReaderEventType::Loaded}) << id;
        EXPECT_EQ(sha256(song::testing::read_all(**reader).value()), sha256(bodies[id])) << id;
    }

    // Deleting the morning keeps the song the evening also holds.
    Json ids = Json::array();
    for (const auto& s : morning) ids.push_back({{"id", s["id"]}});
    EXPECT_EQ(call(*player, "delete_songs", {{"playlist", {{"id", "playlist-morning"}}}, {"songs", ids},
                                             {"isPartialDeletion", false}})["ok"],
              true);
    EXPECT_EQ(files_below(local() / "songs"), (std::set<std::string>{"song-006.tirv", "song-009.tirv"}));
    EXPECT_EQ(status("playlist-morning"), "");
    bodies.erase("song-001");
    expect_consistent(bodies);
    EXPECT_EQ(finish(*player), 0);
}

TEST_F(Offline, AKilledDownloadLeavesAConsistentStoreAndTheResumeFinishesIt) {
    std::vector<Json> songs;
    std::map<std::string, std::string> bodies;
    for (const char* id : {"song-002", "song-009", "song-004"}) {
        songs.push_back(song(id));
        bodies[id] = served(songs.back());
    }
    // The second song trickles in, so the kill lands in the middle of it.
    control("media/song-009", {{"mode", "throttle"}, {"bytesPerSecond", 100'000}});

    {
        auto player = start_player();
        download(*player, "playlist-lunch", songs);
        ASSERT_TRUE(eventually([&] { return store().contains("songs") && store()["songs"].contains("song-002"); }, 30s));
        // Killed once song-009's first bytes have arrived.
        ASSERT_TRUE(eventually([&] { return partial_bytes() > 0; }, 30s));
        player->kill(SIGKILL);
        player->wait();
    }
    EXPECT_EQ(status("playlist-lunch"), "loading");
    EXPECT_FALSE(fs::exists(song_file("song-009")));
    EXPECT_FALSE(files_below(local() / "songs" / ".partial").empty());  // song-009 was on its way

    // The next start drops what the kill left; the page resumes "loading" entries.
    control("media/song-009", {{"mode", "normal"}});
    auto player = start_player();
    EXPECT_EQ(call(*player, "get_storage_usage")["ok"], true);
    expect_consistent(bodies);
    EXPECT_TRUE(files_below(local() / "songs" / ".partial").empty());
    const auto saved = store();
    for (const auto& [id, entry] : saved["playlists"].items())
        if (id != "backup" && entry.value("status", "") == "loading") download(*player, id, songs);
    ASSERT_EQ(wait_until_settled("playlist-lunch"), "downloaded");
    expect_consistent(bodies);
    EXPECT_EQ(store()["songs"].size(), 3u);
    EXPECT_EQ(finish(*player), 0);
}

}  // namespace
}  // namespace qv::download_manager::testing
