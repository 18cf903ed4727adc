// Playlist downloads against a loopback server: whole songs land as files
// and records; every kind of failed song leaves neither.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "platform/http/test_server/test_server.hpp"
#include "platform/runtime/testing/time_scale.hpp"
#include "src/download_manager/tests/offline_test_support.hpp"

namespace qv::download_manager::testing {
namespace {

using http::testing::Route;
using http::testing::TestServer;

// Announces `announced` bytes, sends `sent` of them and closes, for every
// request (Range or not).
class ShortBodyServer {
public:
    // Port 0 in the zeroed address lets the system pick a free port, and getsockname reads it
    // back. The thread starts last, when the socket is already listening and fd_ and port_ are
    // set.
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
    // The order matters: shutdown wakes the accept call the thread is blocked in, the join waits
    // for serve() to return, and the descriptor is closed after that, so its number cannot be
    // reused while the thread still works with it.
    ~ShortBodyServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/short.mp3", port_); }

private:
    // Serves one client at a time until accept fails, which is how the destructor ends it.
    void serve() {
        for (;;) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string request;
            char buf[1024];
            // The request may arrive in pieces, so it is read up to the blank line that ends its
            // header. Closing a socket with unread input can reset the connection, and the client
            // might then lose the bytes sent to it.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const auto n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            // The header promises more than the body holds: with 2'000'000 announced and 150'000
            // sent, the connection ends 1'850'000 bytes early. MSG_NOSIGNAL below keeps a client
            // that has already left from ending the test with SIGPIPE.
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

// Adds a loopback server to the offline fixture. The bodies it serves are remembered by song id,
// so that the files written can be compared with them afterwards.
class Download : public OfflineTest {
protected:
    Download() : server_(TestServer::start()) {}

    // Without a URL the song has no address to download from. The deletion tests pass {} for it,
    // since a deletion goes by the id.
    SongData song(std::string id, std::optional<std::string> url, std::optional<std::uint64_t> duration = 240) {
        return SongData{std::move(id), std::move(url), duration};
    }
    // A song served whole from the test server.
    SongData served(const std::string& id, std::size_t bytes) {
        // The id's length is added to the size, so "good1" with 200'000 becomes 200'005 bytes, and
        // songs whose ids differ in length get bodies of different sizes. Fill bodies_ for a song
        // before checking it, or it is compared with an empty body.
        bodies_[id] = pattern_body(bytes + id.size());
        server_->add("/" + id + ".mp3", Route{.body = bodies_[id]});
        // The word "secret" in the query is a marker: a test below searches the log for it.
        return song(id, server_->url("/" + id + ".mp3?Expires=1&Signature=secret"));
    }
    // A value from wait() says that the download task ran to its end, not that its songs
    // succeeded; runs with failing songs pass here too.
    void run(const std::string& playlist, std::vector<SongData> songs) {
        auto handle = start_playlist_download(manager(), playlist, std::move(songs));
        ASSERT_TRUE(handle.wait().has_value());
    }
    void expect_downloaded(const std::string& id, const std::string& playlist) {
        // Comparing digests keeps a failure readable, where comparing the contents would print
        // whole songs.
        EXPECT_EQ(sha256(read_file(song_file(id))), sha256(bodies_[id])) << id;
        // Other playlists may hold the song as well, so the playlist is looked for in the list
        // instead of comparing the whole list.
        const auto held = key(kSongsKey)[id];
        EXPECT_TRUE(held.is_array() && std::ranges::find(held, StoreValue(playlist)) != held.end()) << id;
    }

    std::unique_ptr<TestServer> server_;
    std::map<std::string, std::string> bodies_;
};

TEST_F(Download, EverySongIsWrittenWholeAndRecordedAndThePlaylistEndsDownloaded) {
    write_file(song_file("kept"), "already here");  // read back from its file, no URL needed
    bodies_["kept"] = "already here";
    // The name must survive the change of status from "invoked" to "downloaded", because marking a
    // playlist updates its entry and does not replace it.
    seed_playlist("p", {{"name", "Morning"}, {"status", "invoked"}});
    run("p", {served("a", 300'000), served("b", 1'000'000), song("kept", std::nullopt), served("c", 10)});

    for (const char* id : {"a", "b", "kept", "c"}) expect_downloaded(id, "p");
    EXPECT_EQ(key(kPlaylistsKey)["p"], StoreValue::parse(R"({"name": "Morning", "status": "downloaded"})"));
    EXPECT_EQ(on_disk()[std::string(kPlaylistsKey)]["p"]["status"], "downloaded");
    // Comparing the whole set also shows that no temporary or partial file stayed behind.
    EXPECT_EQ(files_below(songs()), (std::set<std::string>{"a.tirv", "b.tirv", "kept.tirv", "c.tirv"}));
}

// Ids that look like the temporary names of unfinished songs outlive a restart.
TEST_F(Download, SongsWhoseIdsLookTemporaryAreKeptAtTheNextStart) {
    run("p", {served(".a.tmp-b", 1000), served(".c.tirv.tmp-XYZ123", 1000), served("_.tmp-", 1000)});
    ASSERT_EQ(key(kPlaylistsKey)["p"]["status"], "downloaded");
    // The start-up check removes unfinished files by their names, so this is where ids shaped like
    // temporary names would be lost.
    Loop restarted(manager());
    restarted.close();
    for (const char* id : {".a.tmp-b", ".c.tirv.tmp-XYZ123", "_.tmp-"}) expect_downloaded(id, "p");
    EXPECT_EQ(files_below(songs()), (std::set<std::string>{".a.tmp-b.tirv", ".c.tirv.tmp-XYZ123.tirv", "_.tmp-.tirv"}));
}

// Neither playlist has an entry beforehand. Marking creates it with nothing but the status, unlike
// a seeded entry, which keeps its name.
TEST_F(Download, AnEmptyListEndsDownloadedAtOnceAndBackupHoldsOnlyItsStatus) {
    run("empty", {});
    run("backup", {served("b1", 1000)});
    EXPECT_EQ(key(kPlaylistsKey), StoreValue::parse(R"({"empty": {"status": "downloaded"},
                                                         "backup": {"status": "downloaded"}})"));
    EXPECT_EQ(key(kSongsKey), StoreValue::parse(R"({"b1": ["backup"]})"));
}

// The name picks the branch that sets the song up in the test body and also becomes the test's
// suffix. A new kind therefore needs both a branch there and a row in the list of values.
struct BadSong {
    const char* name;
    const char* log;  // a line the failure writes
};

// WithParamInterface is used because Download is already a gtest fixture; TestWithParam would
// bring in a second Test base.
class BadSongDownload : public Download, public ::testing::WithParamInterface<BadSong> {};

// One bad song between two good ones: the good ones are written and
// recorded, the bad one leaves no file, no temporary file and no record,
// and the playlist's entry is removed.
TEST_P(BadSongDownload, LeavesNoFileNoRecordAndRemovesTheEntry) {
    // The fixture's own stall limit is one hour, which would leave the stalling cases hanging;
    // this one gives up after 300 ms.
    settings_.monitor = kStallingMonitor;
    const std::string kind = GetParam().name;
    std::unique_ptr<ShortBodyServer> short_server;
    // Without a URL this is already the "no address" case, which is why that name has no branch
    // below.
    SongData bad = song("bad", std::nullopt);
    if (kind == "unsafe id") {
        // The address works and serves a whole body, so the id alone can be the reason for the
        // failure.
        bad = song("../bad", server_->url("/x.mp3"));
        server_->add("/x.mp3", Route{.body = pattern_body(1000)});
    } else if (kind == "404") {
        server_->add("/bad.mp3", Route{.body = "Not found", .status = 404});
        bad.signed_url = server_->url("/bad.mp3?Signature=secret");
    } else if (kind == "stall") {
        server_->add("/bad.mp3", Route{.body = pattern_body(2'000'000), .stall_after = 100'000});
        bad.signed_url = server_->url("/bad.mp3");
    } else if (kind == "stall at once") {
        // No byte of the body arrives at all, so the stall has to be noticed without any first
        // progress.
        server_->add("/bad.mp3", Route{.body = pattern_body(2'000'000), .stall_after = 0});
        bad.signed_url = server_->url("/bad.mp3");
    } else if (kind == "stall without duration") {
        server_->add("/bad.mp3", Route{.body = pattern_body(2'000'000), .stall_after = 100'000});
        bad.signed_url = server_->url("/bad.mp3");
        // The same stall as above, but for a song of unknown length, which is given more time
        // before it counts as stalled.
        bad.duration = std::nullopt;
    } else if (kind == "short body") {
        short_server = std::make_unique<ShortBodyServer>(2'000'000, 150'000);
        bad.signed_url = short_server->url();
    }
    LogCapture log;
    // The bad song is in the middle, so "good2" shows that the download goes on after a failure.
    run("p", {served("good1", 200'000), bad, served("good2", 200'000)});

    expect_downloaded("good1", "p");
    expect_downloaded("good2", "p");
    EXPECT_EQ(files_below(songs()), (std::set<std::string>{"good1.tirv", "good2.tirv"}));
    // From the songs folder, "../bad" would lead to this path one level up, which the listing of
    // the songs folder cannot show.
    EXPECT_FALSE(fs::exists(local_dir() / "bad.tirv"));
    EXPECT_EQ(key(kSongsKey).size(), 2u);
    // One failed song is enough to take the playlist's entry away, although the records of the
    // good songs stay.
    EXPECT_FALSE(key(kPlaylistsKey).contains("p"));
    EXPECT_FALSE(on_disk()[std::string(kPlaylistsKey)].contains("p"));
    const auto text = log.text();
    EXPECT_NE(text.find(GetParam().log), std::string::npos) << text;
    EXPECT_NE(text.find("Download Failed"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);  // signed URLs lose their query in the log
}

// Each row pairs a kind with a text its failure must log. The song without a duration is reported
// after 600ms, twice the 300 ms set in kStallingMonitor.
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
        // Test names may not hold spaces, so "stall at once" becomes "stall_at_once".
        std::ranges::replace(name, ' ', '_');
        return name;
    });

TEST_F(Download, WithoutALocalDataFolderNoSongIsWritten) {
    LogCapture log;
    // This must be the first use of the app in the test: app() looks at its argument when it
    // builds the app and returns that same app from then on.
    auto handle = start_playlist_download(manager(false), "p", {served("a", 1000)});
    ASSERT_TRUE(handle.wait().has_value());
    EXPECT_NE(log.text().find("Could not build song path"), std::string::npos);
    EXPECT_FALSE(key(kPlaylistsKey).contains("p"));
    EXPECT_FALSE(key(kSongsKey).contains("a"));
}

TEST_F(Download, AFullDiskFailsTheSongThatDoesNotFitAndLeavesNothingOfIt) {
    // The disk holds 1 << 20 = 1'048'576 bytes. Each small song takes about 100'000 of them, while
    // "huge" with its 3'000'004 cannot fit. The store lies outside this mount and can still be
    // saved.
    Tmpfs disk(local_dir(), 1 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "needs permission to mount a tmpfs";
    LogCapture log;
    run("p", {served("small", 100'000), served("huge", 3'000'000), served("small2", 100'000)});
    expect_downloaded("small", "p");
    // This song comes after the one that filled the disk, so it fits only if the remains of "huge"
    // were removed first.
    expect_downloaded("small2", "p");
    EXPECT_EQ(files_below(songs()), (std::set<std::string>{"small.tirv", "small2.tirv"}));
    EXPECT_FALSE(key(kSongsKey).contains("huge"));
    EXPECT_FALSE(key(kPlaylistsKey).contains("p"));
    EXPECT_NE(log.text().find("No space left on device"), std::string::npos) << log.text();
}

TEST_F(Download, AnUnreadableStoreLeavesNoSongFileBehind) {
    // An array that is cut short cannot be parsed, so the store fails to open. The song itself
    // downloads, but without a record its file must not stay.
    write_file(store_file(), "[1, 2");
    LogCapture log;
    run("p", {served("a", 1000)});
    EXPECT_TRUE(files_below(songs()).empty());
    EXPECT_NE(log.text().find("Could not update downloaded songs data for song a: " + std::string(kStoreOpenError)),
              std::string::npos);
}

// The shared song comes last in one list and first in the other. Whichever download gets to it
// first, its record must end up with both playlists and the folder with one whole file.
TEST_F(Download, TwoPlaylistsSharingASongDownloadSideBySide) {
    const auto shared = served("shared", 2'000'000);
    // Each call of manager() makes a new manager over the same app, so the two downloads meet in
    // one store and one songs folder.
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

// ------------------------------------------------ deletions and clearing

class DeletionDuringDownload : public Download {
protected:
    // A song the server sends slowly enough to be caught mid-way.
    SongData slow(const std::string& id, std::size_t bytes = 400'000) {
        bodies_[id] = pattern_body(bytes);
        // At 200'000 bytes a second the default 400'000 bytes take about two seconds, which leaves
        // time to act in the middle of the song.
        server_->add("/" + id + ".mp3", Route{.body = bodies_[id], .bytes_per_second = 200'000});
        return song(id, server_->url("/" + id + ".mp3"));
    }
    // Sums the stream files of the downloads under way. A file may vanish between the listing and
    // the size query, and then it is left out.
    std::uint64_t buffered() const {
        std::uint64_t bytes = 0;
        for (const auto& f : files_below(songs() / ".partial")) {
            std::error_code ec;
            const auto size = fs::file_size(songs() / ".partial" / f, ec);
            if (!ec) bytes += size;
        }
        return bytes;
    }
    // Until the streams under way hold at least `bytes`.
    void wait_for_bytes(std::uint64_t bytes = 1) {
        // The wait has a limit, so a download that does not get going fails the assertion below
        // instead of hanging the test.
        for (const auto until = std::chrono::steady_clock::now() + test_time::scaled(10s);
             buffered() < bytes && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(buffered(), bytes);
    }
    // The ending belongs to the prefix so that "s1" does not match a request for "s10"; a query
    // after it does not matter.
    bool requested(const std::string& id) const {
        return std::ranges::any_of(server_->requests(),
                                   [&](const auto& r) { return r.target.starts_with("/" + id + ".mp3"); });
    }
    // The songs of "songs" that hold the playlist.
    std::set<std::string> songs_of(const std::string& playlist) {
        std::set<std::string> out;
        // Kept in a variable because items() refers to the value it is called on, and key()
        // returns a temporary.
        const auto recorded = key(kSongsKey);
        for (const auto& [id, held] : recorded.items())
            if (std::ranges::find(held, StoreValue(playlist)) != held.end()) out.insert(id);
        return out;
    }
};

TEST_F(DeletionDuringDownload, AWholeDeletionCancelsTheRunningAndQueuedSongsAndNothingComesBack) {
    const auto m = manager();
    seed_song("shared", {"other"}, "held by another playlist");
    seed_playlist("p", {{"name", "Evening"}, {"status", "invoked"}});
    // Four states are covered: "first" is small and soon done, "running" is slow, "queued" has to
    // wait its turn, and "shared" is already on disk for another playlist.
    auto handle = start_playlist_download(m, "p", {served("first", 1000), slow("running"), slow("queued"),
                                                   song("shared", std::nullopt)});
    // At 200'000 bytes a second this point comes after about 50 ms of a song that takes two
    // seconds.
    wait_for_bytes(10'000);  // "running" is under way
    const auto deleted = delete_playlist_songs(m, "p", {song("first", {}), song("running", {}), song("queued", {}),
                                                        song("shared", {})}, false);
    ASSERT_TRUE(deleted) << deleted.error();
    // Checked before the download has been waited for: the entry has to be gone as soon as the
    // deletion returns.
    EXPECT_FALSE(key(kPlaylistsKey).contains("p"));
    ASSERT_TRUE(handle.wait().has_value());

    // Checked again after the download's end, because its last status must not bring the entry
    // back.
    EXPECT_FALSE(key(kPlaylistsKey).contains("p"));
    EXPECT_FALSE(on_disk()[std::string(kPlaylistsKey)].contains("p"));
    EXPECT_EQ(key(kSongsKey), StoreValue::parse(R"({"shared": ["other"]})"));
    EXPECT_EQ(files_below(songs()), (std::set<std::string>{"shared.tirv"}));
    // The song was cancelled before its turn, so the server was not even asked for it.
    EXPECT_FALSE(requested("queued"));
}

TEST_F(DeletionDuringDownload, APartialDeletionSkipsItsSongsAndTheRestEndsDownloaded) {
    const auto m = manager();
    auto handle = start_playlist_download(m, "p", {slow("gone-running"), slow("a"), served("gone-queued", 1000),
                                                   served("c", 1000)});
    wait_for_bytes(10'000);  // "gone-running" is under way
    // The deletion names the waiting song before the running one, the reverse of the download's
    // order.
    const auto deleted = delete_playlist_songs(m, "p", {song("gone-queued", {}), song("gone-running", {})}, true);
    ASSERT_TRUE(deleted) << deleted.error();
    // The download still runs, so the status stays its own.
    EXPECT_EQ(key(kPlaylistsKey)["p"]["status"], "loading");
    ASSERT_TRUE(handle.wait().has_value());

    expect_downloaded("a", "p");
    expect_downloaded("c", "p");
    // The two deleted songs must not hold the playlist, even though one was partly downloaded when
    // it was taken out.
    EXPECT_EQ(songs_of("p"), (std::set<std::string>{"a", "c"}));
    EXPECT_EQ(key(kPlaylistsKey)["p"]["status"], "downloaded");
    EXPECT_EQ(files_below(songs()), (std::set<std::string>{"a.tirv", "c.tirv"}));
    EXPECT_FALSE(requested("gone-queued"));
}

// Thirty playlists download side by side, sharing some songs, while half of
// them are deleted (or everything is cleared) at every stage of their
// downloads. Afterwards the store and the folder agree: a deleted playlist
// has no entry and holds no song, every other one is downloaded whole, each
// song file has a record and each record its file, and nothing partial is
// left; a restart changes nothing.
struct RaceCase {
    const char* name;
    // False deletes playlists one by one while others are still being started; true starts them
    // all and then clears everything at once.
    bool clear;
};

class DeletionRace : public DeletionDuringDownload, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(DeletionRace, LeavesStoreAndFilesInLine) {
    constexpr int kPlaylists = 30;
    const auto m = manager();
    std::vector<std::vector<SongData>> lists(kPlaylists);
    for (int i = 0; i < kPlaylists; ++i) {
        const auto own = fmt::format("s{}", i);
        // Sizes run from 50'000 bytes for s0 to 253'000 for s29. At 400'000 bytes a second that is
        // between an eighth and about two thirds of a second, so the downloads do not move in
        // step.
        bodies_[own] = pattern_body(50'000 + 7'000 * static_cast<std::size_t>(i));
        server_->add("/" + own + ".mp3", Route{.body = bodies_[own], .bytes_per_second = 400'000});
        lists[i].push_back(song(own, server_->url("/" + own + ".mp3")));
        // Every third playlist shares a song with the next one.
        if (i % 3 == 0) lists[i].push_back(served(fmt::format("shared{}", i), 30'000));
        // Playlist 1 gets "shared0" from playlist 0, playlist 4 gets "shared3" from playlist 3,
        // and so on. The route was added in the round before, so only its address is needed here.
        if (i % 3 == 1) lists[i].push_back(song(fmt::format("shared{}", i - 1), server_->url(fmt::format("/shared{}.mp3", i - 1))));
        // A quick song at the end gives each download a change of song after its slow one.
        lists[i].push_back(served(fmt::format("t{}", i), 20'000));
    }
    std::vector<runtime::JoinHandle<void>> handles;
    std::set<std::string> deleted;
    for (int i = 0; i < kPlaylists; ++i) {
        const auto id = fmt::format("p{}", i);
        seed_playlist(id, {{"name", id}, {"status", "invoked"}});
        handles.push_back(start_playlist_download(m, id, lists[i]));
        // Deletions at every stage: before a byte came, mid-song, between songs.
        if (!GetParam().clear && i % 2 == 1) {
            // Round 1 deletes p0, round 3 deletes p1, and round 29 deletes p14, fifteen in all.
            // The gap between a playlist's start and its deletion grows with each of these rounds,
            // so later victims have got further.
            const auto victim = fmt::format("p{}", i / 2);
            deleted.insert(victim);
            std::vector<SongData> ids;
            for (const auto& s : lists[i / 2]) ids.push_back(song(s.id, {}));
            const auto removed = delete_playlist_songs(m, victim, ids, false);
            EXPECT_TRUE(removed) << victim << ": " << removed.error();
        }
        // Pauses of 0, 10, 20 and 30 ms in turn vary the distance between the starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 4 * 10));
    }
    if (GetParam().clear) {
        // At least one stream must hold data, so that the clearing meets a download that is really
        // under way.
        wait_for_bytes();
        clear_downloaded_storage(m);
    }
    // Deleted and cleared downloads are waited for as well, since one that is still running could
    // write after the check.
    for (auto& h : handles) ASSERT_TRUE(h.wait().has_value());

    // Run twice, on the store the downloads left and again after a restart.
    const auto check = [&] {
        auto playlists = key(kPlaylistsKey);
        const auto recorded = key(kSongsKey);
        std::set<std::string> files;
        for (const auto& f : files_below(songs())) files.insert(f);
        std::set<std::string> expected_files;
        for (const auto& [id, held] : recorded.items()) {
            expected_files.insert(id + ".tirv");
            // A song without holders must lose its record, so a stored list is not empty.
            EXPECT_FALSE(held.empty()) << id;
            EXPECT_EQ(sha256(read_file(song_file(id))), sha256(bodies_[id])) << id;
            for (const auto& p : held) EXPECT_FALSE(deleted.contains(p.get<std::string>())) << id << " in " << p;
        }
        // Equal sets prove both directions: no file without a record and no record without a file.
        EXPECT_EQ(files, expected_files);  // nothing partial, nothing unrecorded
        if (GetParam().clear) {
            EXPECT_TRUE(recorded.empty()) << recorded.dump();
            EXPECT_TRUE(playlists.empty()) << playlists.dump();
            return;
        }
        for (int i = 0; i < kPlaylists; ++i) {
            const auto id = fmt::format("p{}", i);
            if (deleted.contains(id)) {
                EXPECT_FALSE(playlists.contains(id)) << id;
                EXPECT_TRUE(songs_of(id).empty()) << id;
                continue;
            }
            // The whole entry is compared, so the name must have survived and the status must not
            // have stayed at an earlier stage.
            EXPECT_EQ(playlists[id], StoreValue({{"name", id}, {"status", "downloaded"}})) << id;
            std::set<std::string> want;
            for (const auto& s : lists[i]) want.insert(s.id);
            // A missing song fails here as well as one too many.
            EXPECT_EQ(songs_of(id), want) << id;
        }
    };
    check();
    // Nothing saves on its own in these tests, so equality shows that the last change to each key
    // was saved.
    EXPECT_EQ(on_disk()[std::string(kPlaylistsKey)], key(kPlaylistsKey));
    EXPECT_EQ(on_disk()[std::string(kSongsKey)], key(kSongsKey));
    // The start-up check drops whatever does not match, so the second check passes only if it
    // found nothing to repair.
    Loop restarted(m);
    restarted.close();
    check();
}

INSTANTIATE_TEST_SUITE_P(Races, DeletionRace,
                         ::testing::Values(RaceCase{"deleting_half", false}, RaceCase{"clearing", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A song that stalls (its limit passes only on the test's clock) while the
// manager serves usage and deletions and the page writes its entries.
TEST_F(Download, AStalledDownloadHoldsUpNeitherCommandsNorThePagesStoreWrites) {
    // Time for the stall limit stands still until the test advances this clock. It is declared
    // before the loop, so it outlives the loop that uses it through a pointer.
    runtime::ManualClock clock;
    settings_.stream.clock = &clock;
    settings_.monitor = song::DownloadMonitorConfig{
        .check_interval = 10ms, .stall_timeout = 100ms, .min_progress = 50ms, .progress_threshold = 5ms};
    server_->add("/slow.mp3", Route{.body = pattern_body(2'000'000), .stall_after = 100'000});
    seed_song("other", {"p2"});
    seed_playlist("p2", {{"status", "downloaded"}});
    Loop loop(manager());
    // This command carries no reply, so the test has to follow the download through the files and
    // the store.
    loop.send(DownloadCommand::DownloadSongs{PlaylistData{"p1"}, {song("slow", server_->url("/slow.mp3"))}});
    auto stored = [&] {
        std::uint64_t bytes = 0;
        for (const auto& f : files_below(songs() / ".partial")) bytes += fs::file_size(songs() / ".partial" / f);
        return bytes;
    };
    // The song's own file, copied from the stream a chunk at a time under a
    // temporary name beside its place.
    auto copied = [&] {
        std::uint64_t bytes = 0;
        for (const auto& entry : fs::directory_iterator(songs()))
            if (entry.is_regular_file() && entry.path().filename().string().starts_with("~"))
                bytes += entry.file_size();
        return bytes;
    };
    // Both the stream's file and the copy must have reached the 100'000 bytes sent before the
    // stall; otherwise the usage below would still be changing.
    for (const auto until = std::chrono::steady_clock::now() + test_time::scaled(10s);
         (stored() < 100'000 || copied() < 100'000) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);  // until the stream holds all it will get
    ASSERT_EQ(stored(), 100'000u);
    ASSERT_EQ(copied(), 100'000u);

    // The sum is the stream's file, its copy and the five bytes of "other": 200'005 bytes, or
    // 195.32 KB. The answer arrives while the song is stalled, so the download does not block the
    // loop.
    EXPECT_EQ(loop.usage(), format_storage_size(2 * 100'000 + 5));
    EXPECT_EQ(loop.remove("p2", {"other"}, false), "");
    auto* state = app()->state().try_get<host::plugins::StoreState>();
    // This takes the registry's command entry instead of the test's own helper, and it must get
    // through while the download is running.
    EXPECT_TRUE(state->registry->handle("set_member", {{"path", kStoreName}, {"key", kPlaylistsKey},
                                                       {"member", "p3"}, {"value", {{"status", "invoked"}}}}));
    // Deleting p2 and writing p3 went to the same key of the store and must not have touched the
    // running playlist's entry.
    EXPECT_EQ(key(kPlaylistsKey)["p1"]["status"], "loading");

    // The stall limit passes: the download ends without the song or its
    // entry (waited for on disk: the download's last step is that save).
    for (int i = 0; i < 30; ++i) clock.advance(10ms);
    for (const auto until = std::chrono::steady_clock::now() + test_time::scaled(10s);
         on_disk()[std::string(kPlaylistsKey)].contains("p1") && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    // Entry p2 was deleted and p1 went with its failed song, so the entry written in the meantime
    // is the one left.
    EXPECT_EQ(key(kPlaylistsKey), StoreValue::parse(R"({"p3": {"status": "invoked"}})"));
    EXPECT_EQ(key(kSongsKey), StoreValue::object());
    loop.close();
    // Looked at after the loop has closed: the stream's file and the half-written copy must both
    // be gone.
    EXPECT_TRUE(files_below(songs()).empty());
}

}  // namespace
}  // namespace qv::download_manager::testing
