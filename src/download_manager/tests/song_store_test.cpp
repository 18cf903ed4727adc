// The store of downloaded songs: its operations, its failures, and writers
// of the back end and the page that never lose each other's changes.
#include <thread>

#include "src/download_manager/tests/offline_test_support.hpp"

namespace qv::download_manager::testing {
namespace {

using SongStore = OfflineTest;

// One row of the table: the stored "songs" value, one call for song "s" and playlist "p", and the
// expected answer and value. In the rows below, the answer is true only where a removal takes away
// the song's last playlist and so its whole member.
struct SongUpdateCase {
    const char* name;
    const char* songs_before;  // JSON of "songs", or "" for no key
    bool remove;
    bool answer;
    const char* songs_after;
};

TEST_F(SongStore, UpdateSongPlaylistsFollowsItsTable) {
    const SongUpdateCase cases[] = {
        {"first add makes the member", "", false, false, R"({"s":["p"]})"},
        {"adding a held id changes nothing", R"({"s":["p"]})", false, false, R"({"s":["p"]})"},
        {"add appends", R"({"s":["q"]})", false, false, R"({"s":["q","p"]})"},
        {"removing one of two keeps one", R"({"s":["p","q"]})", true, false, R"({"s":["q"]})"},
        {"removing the last drops the member", R"({"s":["p"],"t":["p"]})", true, true, R"({"t":["p"]})"},
        {"removing from no member changes nothing", R"({"t":["q"]})", true, false, R"({"t":["q"]})"},
        {"non-strings are dropped on update", R"({"s":[1,null,"q","p"]})", false, false, R"({"s":["q","p"]})"},
        {"a non-object value is replaced", R"("text")", false, false, R"({"s":["p"]})"},
        {"a non-array member is replaced on add", R"({"s":"p"})", false, false, R"({"s":["p"]})"},
    };
    // The rows share one store, so each must put its own starting value in place first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.songs_before) {
            store()->set(kSongsKey, StoreValue::parse(c.songs_before));
        } else {
            // Without this, a row that needs the key absent would start from whatever an earlier
            // row left.
            store()->remove(kSongsKey);
        }
        auto answer = update_song_playlists(app(), "s", c.remove, "p");
        ASSERT_TRUE(answer.has_value()) << answer.error();
        // A true answer marks a song that no playlist holds any longer. Adding, removing one of
        // two playlists and removing from a song with no member all answer false.
        EXPECT_EQ(*answer, c.answer);
        EXPECT_EQ(key(kSongsKey), StoreValue::parse(c.songs_after));
        // Every operation saves.
        EXPECT_EQ(on_disk()[std::string(kSongsKey)], StoreValue::parse(c.songs_after));
    }
}

// Marking changes only "status" in an entry that is an object, so "id" and "name" written by the
// page survive. An entry that is plain text is replaced by an object, and a missing one is
// created.
TEST_F(SongStore, MarkingKeepsThePagesMembersAndReplacesLegacyEntries) {
    seed_playlist("page", {{"id", "page"}, {"name", "Morning"}, {"status", "invoked"}});
    seed_playlist("legacy", "an old text");
    ASSERT_TRUE(mark_playlist_loading(app(), "page"));
    ASSERT_TRUE(mark_playlist_downloaded(app(), "legacy"));
    ASSERT_TRUE(mark_playlist_loading(app(), "backup"));
    EXPECT_EQ(key(kPlaylistsKey), StoreValue::parse(R"({
        "page": {"id": "page", "name": "Morning", "status": "loading"},
        "legacy": {"status": "downloaded"},
        "backup": {"status": "loading"}})"));

    ASSERT_TRUE(remove_playlist_entry(app(), "page"));
    // Removing an entry that does not exist counts as success and leaves the others alone.
    ASSERT_TRUE(remove_playlist_entry(app(), "absent"));
    EXPECT_EQ(on_disk()[std::string(kPlaylistsKey)],
              StoreValue::parse(R"({"legacy": {"status": "downloaded"}, "backup": {"status": "loading"}})"));

    // A value that is not an object, here 42, becomes an empty object even when the removal finds
    // nothing to take out.
    store()->set(kPlaylistsKey, 42);
    ASSERT_TRUE(remove_playlist_entry(app(), "absent"));
    EXPECT_EQ(key(kPlaylistsKey), StoreValue::object());
}

TEST_F(SongStore, AStoreFileThatIsNotJsonFailsEveryOperationWithTheOpenError) {
    write_file(store_file(), "{ not json");
    // The capture must exist before the operations run, since the last check searches what they
    // log.
    LogCapture log;
    EXPECT_EQ(update_song_playlists(app(), "s", false, "p").error(), kStoreOpenError);
    EXPECT_EQ(mark_playlist_loading(app(), "p").error(), kStoreOpenError);
    EXPECT_EQ(remove_playlist_entry(app(), "p").error(), kStoreOpenError);
    EXPECT_EQ(read_file(store_file()), "{ not json");  // left for the user, never overwritten
    // Only the start of the message is compared, so the parser's own wording may vary.
    EXPECT_NE(log.text().find("Failed to open downloaded_songs.json: Failed to parse"), std::string::npos);
}

TEST_F(SongStore, SongPathsAreBuiltOnlyForSafeIdsAndWithALocalDataFolder) {
    // Dots, dashes and underscores are fine inside an id. The ids made up only of one or two dots
    // are refused below, as are separators and spaces.
    EXPECT_EQ(downloaded_song_path(fs::path("/d"), "s-1_a.b"), fs::path("/d/songs/s-1_a.b.tirv"));
    EXPECT_EQ(downloaded_song_path(std::nullopt, "s"), std::nullopt);
    for (const char* id : {"", ".", "..", "../x", "a/b", "a b", "a\\b"})
        EXPECT_EQ(downloaded_song_path(fs::path("/d"), id), std::nullopt) << id;
}

// Four back-end writers (songs and statuses) and four page writers (whole
// playlist entries, as the page's store commands write them) at once:
// every change survives, in memory and on disk.
TEST_F(SongStore, EightWritersOfTheBackEndAndThePageLoseNoUpdate) {
    // Each of the eight threads adds this many playlist entries, giving 8 * 40 = 320. The back-end
    // threads share their song ids, so only 40 songs result.
    constexpr int kRounds = 40;
    auto* state = app()->state().try_get<host::plugins::StoreState>();
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        // The index is captured by value because the loop changes it while the thread runs;
        // everything else outlives the threads, which are joined below.
        writers.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                const auto playlist = fmt::format("back-{}-{}", w, i);
                // All four back-end threads update the same "song-i", each adding its own "w" id,
                // so a lost read-modify-write would show up as a missing id.
                EXPECT_TRUE(update_song_playlists(app(), fmt::format("song-{}", i), false, fmt::format("w{}", w)));
                EXPECT_TRUE(mark_playlist_loading(app(), playlist));
                EXPECT_TRUE(mark_playlist_downloaded(app(), playlist));
            }
        });
        // The page side goes through the registry's commands rather than the back-end functions,
        // so both routes to the same playlists key are exercised against each other.
        writers.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                const StoreValue args = {{"path", kStoreName},
                                         {"key", kPlaylistsKey},
                                         {"member", fmt::format("page-{}-{}", w, i)},
                                         {"value", {{"name", "p"}, {"status", "invoked"}}}};
                EXPECT_TRUE(state->registry->handle("set_member", args));
                EXPECT_TRUE(state->registry->handle("save", {{"path", kStoreName}}));
            }
        });
    }
    for (auto& t : writers) t.join();
    ASSERT_TRUE(store()->save());

    // The same checks run on the value in memory and on the one in the file.
    for (const auto& seen : {key(kPlaylistsKey), on_disk()[std::string(kPlaylistsKey)]}) {
        ASSERT_EQ(seen.size(), 8u * kRounds);
        for (int w = 0; w < 4; ++w) {
            for (int i = 0; i < kRounds; ++i) {
                EXPECT_EQ(seen[fmt::format("back-{}-{}", w, i)]["status"], "downloaded");
                EXPECT_EQ(seen[fmt::format("page-{}-{}", w, i)]["status"], "invoked");
            }
        }
    }
    const auto songs = key(kSongsKey);
    ASSERT_EQ(songs.size(), static_cast<std::size_t>(kRounds));
    for (const auto& [id, playlists] : songs.items()) {
        // The order of the ids depends on how the threads interleave, so they are sorted first.
        // Comparing whole lists also catches a duplicate id.
        auto sorted = playlists.get<std::vector<std::string>>();
        std::ranges::sort(sorted);
        EXPECT_EQ(sorted, (std::vector<std::string>{"w0", "w1", "w2", "w3"})) << id;
    }
}

}  // namespace
}  // namespace qv::download_manager::testing
