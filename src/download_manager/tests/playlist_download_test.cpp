// Playlist downloads against a loopback server: whole songs land as files
// and records; every kind of failed song leaves neither.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "platform/http/test_server/test_server.hpp"
#include "src/download_manager/tests/offline_test_support.hpp"

namespace qv::download_manager::testing {
namespace {

using http::testing::Route;
using http::testing::TestServer;

// Announces `announced` bytes, sends `sent` of them and closes, for every
// request (Range or not).
class ShortBodyServer {
public:
    ShortBodyServer(std::size_t announced, std::size_t sent) : body_(pattern_body(sent)), announced_(announced) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ShortBodyServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/short.mp3", port_); }

private:
    void serve() {
        for (;;) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string request;
            char buf[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const auto n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            const auto reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                           announced_, body_);
            (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    std::string body_;
    std::size_t announced_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

class Download : public OfflineTest {
protected:
    Download() : server_(TestServer::start()) {}

    SongData song(std::string id, std::optional<std::string> url, std::optional<std::uint64_t> duration = 240) {
        return SongData{std::move(id), std::move(url), duration};
    }
    // A song served whole from the test server.
    SongData served(const std::string& id, std::size_t bytes) {
        bodies_[id] = pattern_body(bytes + id.size());
        server_->add("/" + id + ".mp3", Route{.body = bodies_[id]});
        return song(id, server_->url("/" + id + ".mp3?Expires=1&Signature=secret"));
    }
    void run(const std::string& playlist, std::vector<SongData> songs) {
        auto handle = start_playlist_download(manager(), playlist, std::move(songs));
        ASSERT_TRUE(handle.wait().has_value());
    }
    void expect_downloaded(const std::string& id, const std::string& playlist) {
        EXPECT_EQ(sha256(read_file(song_file(id))), sha256(bodies_[id])) << id;
        const auto held = key(kSongsKey)[id];
        EXPECT_TRUE(held.is_array() && std::ranges::find(held, StoreValue(playlist)) != held.end()) << id;
    }

    std::unique_ptr<TestServer> server_;
    std::map<std::string, std::string> bodies_;
};

TEST_F(Download, EverySongIsWrittenWholeAndRecordedAndThePlaylistEndsDownloaded) {
    write_file(song_file("kept"), "already here");  // read back from its file, no URL needed
    bodies_["kept"] = "already here";
    seed_playlist("p", {{"name", "Morning"}, {"status", "invoked"}});
    run("p", {served("a", 300'000), served("b", 1'000'000), song("kept", std::nullopt), served("c", 10)});

    for (const char* id : {"a", "b", "kept", "c"}) expect_downloaded(id, "p");
    EXPECT_EQ(key(kPlaylistsKey)["p"], StoreValue::parse(R"({"name": "Morning", "status": "downloaded"})"));
    EXPECT_EQ(on_disk()[std::string(kPlaylistsKey)]["p"]["status"], "downloaded");
    EXPECT_EQ(files_below(songs()), (std::set<std::string>{"a.tirv", "b.tirv", "kept.tirv", "c.tirv"}));
}

TEST_F(Download, AnEmptyListEndsDownloadedAtOnceAndBackupHoldsOnlyItsStatus) {
    run("empty", {});
    run("backup", {served("b1", 1000)});
    EXPECT_EQ(key(kPlaylistsKey), StoreValue::parse(R"({"empty": {"status": "downloaded"},
                                                         "backup": {"status": "downloaded"}})"));
    EXPECT_EQ(key(kSongsKey), StoreValue::parse(R"({"b1": ["backup"]})"));
}

struct BadSong {
    const char* name;
    const char* log;  // a line the failure writes
};

class BadSongDownload : public Download, public ::testing::WithParamInterface<BadSong> {};

// One bad song between two good ones: the good ones are written and
// recorded, the bad one leaves no file, no temporary file and no record,
// and the playlist's entry is removed.
TEST_P(BadSongDownload, LeavesNoFileNoRecordAndRemovesTheEntry) {
    settings_.monitor = kStallingMonitor;
    const std::string kind = GetParam().name;
    std::unique_ptr<ShortBodyServer> short_server;
    SongData bad = song("bad", std::nullopt);
    if (kind == "unsafe id") {
        bad = song("../bad", server_->url("/x.mp3"));
        server_->add("/x.mp3", Route{.body = pattern_body(1000)});
    } else if (kind == "404") {
        server_->add("/bad.mp3", Route{.body = "Not found", .status = 404});
        bad.signed_url = server_->url("/bad.mp3?Signature=secret");
    } else if (kind == "stall") {
        server_->add("/bad.mp3", Route{.body = pattern_body(2'000'000), .stall_after = 100'000});
        bad.signed_url = server_->url("/bad.mp3");
    } else if (kind == "stall at once") {
        server_->add("/bad.mp3", Route{.body = pattern_body(2'000'000), .stall_after = 0});
        bad.signed_url = server_->url("/bad.mp3");
    } else if (kind == "stall without duration") {
        server_->add("/bad.mp3", Route{.body = pattern_body(2'000'000), .stall_after = 100'000});
        bad.signed_url = server_->url("/bad.mp3");
        bad.duration = std::nullopt;
    } else if (kind == "short body") {
        short_server = std::make_unique<ShortBodyServer>(2'000'000, 150'000);
        bad.signed_url = short_server->url();
    }
    LogCapture log;
    run("p", {served("good1", 200'000), bad, served("good2", 200'000)});

    expect_downloaded("good1", "p");
    expect_downloaded("good2", "p");
    EXPECT_EQ(files_below(songs()), (std::set<std::string>{"good1.tirv", "good2.tirv"}));
    EXPECT_FALSE(fs::exists(local_dir() / "bad.tirv"));
    EXPECT_EQ(key(kSongsKey).size(), 2u);
    EXPECT_FALSE(key(kPlaylistsKey).contains("p"));
    EXPECT_FALSE(on_disk()[std::string(kPlaylistsKey)].contains("p"));
    const auto text = log.text();
    EXPECT_NE(text.find(GetParam().log), std::string::npos) << text;
    EXPECT_NE(text.find("Download Failed"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);  // signed URLs lose their query in the log
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BadSongDownload,
    ::testing::Values(BadSong{"unsafe id", "Could not open SongReader for song ../bad: Invalid song id"},
                      BadSong{"404", "Could not open SongReader for song bad: Failed to open HTTP stream"},
                      BadSong{"stall", "Load failed for song bad"},
                      BadSong{"stall at once", "Load failed for song bad"},
                      BadSong{"stall without duration", "Song bad stalled: no data for 600ms"},
                      BadSong{"short body", "Load failed for song bad"},
                      BadSong{"no address", "Could not open SongReader for song bad: Could not read song bad"}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::ranges::replace(name, ' ', '_');
        return name;
    });

TEST_F(Download, WithoutALocalDataFolderNoSongIsWritten) {
    LogCapture log;
    auto handle = start_playlist_download(manager(false), "p", {served("a", 1000)});
    ASSERT_TRUE(handle.wait().has_value());
    EXPECT_NE(log.text().find("Could not build song path"), std::string::npos);
    EXPECT_FALSE(key(kPlaylistsKey).contains("p"));
    EXPECT_FALSE(key(kSongsKey).contains("a"));
}

TEST_F(Download, AFullDiskFailsTheSongThatDoesNotFitAndLeavesNothingOfIt) {
    Tmpfs disk(local_dir(), 1 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "needs permission to mount a tmpfs";
    LogCapture log;
    run("p", {served("small", 100'000), served("huge", 3'000'000), served("small2", 100'000)});
    expect_downloaded("small", "p");
    expect_downloaded("small2", "p");
    EXPECT_EQ(files_below(songs()), (std::set<std::string>{"small.tirv", "small2.tirv"}));
    EXPECT_FALSE(key(kSongsKey).contains("huge"));
    EXPECT_FALSE(key(kPlaylistsKey).contains("p"));
    EXPECT_NE(log.text().find("No space left on device"), std::string::npos) << log.text();
}

TEST_F(Download, AnUnreadableStoreLeavesNoSongFileBehind) {
    write_file(store_file(), "[1, 2");
    LogCapture log;
    run("p", {served("a", 1000)});
    EXPECT_TRUE(files_below(songs()).empty());
    EXPECT_NE(log.text().find("Could not update downloaded songs data for song a: " + std::string(kStoreOpenError)),
              std::string::npos);
}

TEST_F(Download, TwoPlaylistsSharingASongDownloadSideBySide) {
    const auto shared = served("shared", 2'000'000);
    auto first = start_playlist_download(manager(), "p1", {served("a", 500'000), shared});
    auto second = start_playlist_download(manager(), "p2", {shared, served("b", 500'000)});
    ASSERT_TRUE(first.wait().has_value());
    ASSERT_TRUE(second.wait().has_value());
    expect_downloaded("shared", "p1");
    expect_downloaded("shared", "p2");
    expect_downloaded("a", "p1");
    expect_downloaded("b", "p2");
    EXPECT_EQ(key(kPlaylistsKey), StoreValue::parse(R"({"p1": {"status": "downloaded"},
                                                         "p2": {"status": "downloaded"}})"));
    EXPECT_EQ(files_below(songs()), (std::set<std::string>{"a.tirv", "b.tirv", "shared.tirv"}));
}

// A song that stalls (its limit passes only on the test's clock) while the
// manager serves usage and deletions and the page writes its entries.
TEST_F(Download, AStalledDownloadHoldsUpNeitherCommandsNorThePagesStoreWrites) {
    runtime::ManualClock clock;
    settings_.stream.clock = &clock;
    settings_.monitor = song::DownloadMonitorConfig{
        .check_interval = 10ms, .stall_timeout = 100ms, .min_progress = 50ms, .progress_threshold = 5ms};
    server_->add("/slow.mp3", Route{.body = pattern_body(2'000'000), .stall_after = 100'000});
    seed_song("other", {"p2"});
    seed_playlist("p2", {{"status", "downloaded"}});
    Loop loop(manager());
    loop.send(DownloadCommand::DownloadSongs{PlaylistData{"p1"}, {song("slow", server_->url("/slow.mp3"))}});
    auto stored = [&] {
        std::uint64_t bytes = 0;
        for (const auto& f : files_below(songs() / ".partial")) bytes += fs::file_size(songs() / ".partial" / f);
        return bytes;
    };
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         stored() < 100'000 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);  // until the stream holds all it will get
    ASSERT_EQ(stored(), 100'000u);

    EXPECT_EQ(loop.usage(), format_storage_size(100'000 + 5));
    EXPECT_EQ(loop.remove("p2", {"other"}, false), "");
    auto* state = app()->state().try_get<host::plugins::StoreState>();
    EXPECT_TRUE(state->registry->handle("set_member", {{"path", kStoreName}, {"key", kPlaylistsKey},
                                                       {"member", "p3"}, {"value", {{"status", "invoked"}}}}));
    EXPECT_EQ(key(kPlaylistsKey)["p1"]["status"], "loading");

    // The stall limit passes: the download ends without the song or its entry.
    for (int i = 0; i < 30; ++i) clock.advance(10ms);
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         key(kPlaylistsKey).contains("p1") && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(key(kPlaylistsKey), StoreValue::parse(R"({"p3": {"status": "invoked"}})"));
    EXPECT_EQ(key(kSongsKey), StoreValue::object());
    loop.close();
    EXPECT_TRUE(files_below(songs()).empty());
}

}  // namespace
}  // namespace qv::download_manager::testing
