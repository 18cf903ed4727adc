// The download manager: storage usage, clearing, deletions, the start-up
// check of the song files, and its loop over the download channel.
#include <thread>

#include "src/download_manager/tests/offline_test_support.hpp"

namespace qv::download_manager::testing {
namespace {

using Manager = OfflineTest;

// The unit is chosen before rounding: 1'048'575 bytes are still below 1 MB, so they are worded in
// KB, where 1023.999 rounds up to 1024.00. GB is the largest unit, so the biggest 64-bit value
// becomes 2^64 / 2^30 = 17179869184.00 GB.
TEST(StorageSize, IsWordedInPowersOf1024WithTwoDigits) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1'048'575, "1024.00 KB"},
        {1'048'576, "1.00 MB"},
        {1'572'864, "1.50 MB"},
        {1'073'741'824, "1.00 GB"},
        {std::numeric_limits<std::uint64_t>::max(), "17179869184.00 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(format_storage_size(bytes), text) << bytes;
}

// The two songs add up to 1000 + 24 = 1024 bytes. The link adds its own size, and the 100'000
// bytes behind it must not show up in the sum.
TEST_F(Manager, UsageCountsNestedFilesAndLinksWithoutFollowingThem) {
    write_file(songs() / "a.tirv", std::string(1000, 'a'));
    write_file(songs() / "deep" / "er" / "b.tirv", std::string(24, 'b'));
    write_file(root_ / "elsewhere" / "big", std::string(100'000, 'c'));
    fs::create_directory_symlink(root_ / "elsewhere", songs() / "link");
    // A symbolic link's own size is the length of the path it holds, which depends on where the
    // temporary folder lies.
    const auto link_size = fs::read_symlink(songs() / "link").string().size();
    EXPECT_EQ(compute_storage_usage(songs()), 1024 + link_size);
    EXPECT_EQ(compute_storage_usage(songs() / "a.tirv"), 1000u);
    // A missing folder counts as zero here, while directory_size below reports it as having no
    // value.
    EXPECT_EQ(compute_storage_usage(root_ / "missing"), 0u);
    EXPECT_FALSE(directory_size(root_ / "missing").has_value());
}

TEST_F(Manager, UsageAnswersTheSongsFolderOrItsAbsence) {
    {
        // The inner scope ends this loop and joins its thread before the app under it is reset.
        Loop loop(manager());
        EXPECT_EQ(loop.usage(), "0 bytes");  // no songs folder yet
        write_file(song_file("s"), std::string(2048, 'x'));
        store()->set_member(kSongsKey, "s", StoreValue::array({"p"}));
        EXPECT_EQ(loop.usage(), "2.00 KB");
    }
    // app() builds the app once and then ignores its argument, so the old one has to go before
    // manager(false) can build a host without a local data folder.
    app_.reset();
    handle_.reset();
    Loop without_local_data(manager(false));
    EXPECT_EQ(without_local_data.usage(), "");
}

// The clear command has no reply. Commands are handled in the order they were sent, so the usage
// answer right after it also shows that the clearing is over.
TEST_F(Manager, ClearEmptiesStoreAndFolderAndAFollowingUsageSeesIt) {
    seed_song("s", {"p"}, std::string(5000, 'x'));
    seed_playlist("p", {{"status", "downloaded"}});
    Loop loop(manager());
    loop.send(DownloadCommand::ClearStorage{});
    EXPECT_EQ(loop.usage(), "0 bytes");
    EXPECT_TRUE(fs::is_directory(songs()));
    EXPECT_TRUE(files_below(songs()).empty());
    EXPECT_EQ(store()->size(), 0u);
    // Automatic saving is off in these tests, so an empty object on disk proves that the clearing
    // itself saved the store.
    EXPECT_EQ(on_disk(), StoreValue::object());
}

// The record is set without writing a file, so the songs folder does not exist when the clearing
// starts; that must not stop it from emptying the store.
TEST_F(Manager, ClearWithoutASongsFolderStillEmptiesTheStore) {
    seed_playlist("p", {{"status", "downloaded"}});
    store()->set_member(kSongsKey, "gone", StoreValue::array({"p"}));
    clear_downloaded_storage(manager());
    EXPECT_EQ(store()->size(), 0u);
    EXPECT_EQ(on_disk(), StoreValue::object());
}

TEST_F(Manager, UsageReplyToAGoneRequesterIsLogged) {
    LogCapture log;
    Loop loop(manager());
    // Moving the receiving half into the inner scope below destroys it, so the reply has nobody to
    // go to when the command is handled.
    auto [reply, answer] = runtime::oneshot<std::string>();
    { auto dropped = std::move(answer); }
    loop.send(DownloadCommand::GetStorageUsage{std::move(reply)});
    // Closing joins the loop's thread, so the log line has been written by the time it is looked
    // for.
    loop.close();
    EXPECT_NE(log.text().find("Failed to send memory usage: channel closed"), std::string::npos);
}

TEST_F(Manager, DeletingOnePlaylistKeepsTheSongsAnotherHolds) {
    seed_song("only1", {"p1"});
    seed_song("shared", {"p1", "p2"});
    seed_song("only2", {"p2"});
    seed_playlist("p1", {{"name", "One"}, {"status", "downloaded"}});
    seed_playlist("p2", {{"name", "Two"}, {"status", "downloaded"}});
    Loop loop(manager());

    // The file of "only1" goes because p1 was its last holder; "shared" goes from ["p1", "p2"] to
    // ["p2"] and keeps its file.
    EXPECT_EQ(loop.remove("p1", {"only1", "shared"}, false), "");
    EXPECT_FALSE(fs::exists(song_file("only1")));
    EXPECT_TRUE(fs::exists(song_file("shared")));
    EXPECT_EQ(key(kSongsKey), StoreValue::parse(R"({"shared": ["p2"], "only2": ["p2"]})"));
    EXPECT_EQ(key(kPlaylistsKey), StoreValue::parse(R"({"p2": {"name": "Two", "status": "downloaded"}})"));

    // A partial deletion: the song that left the playlist goes, the entry stays downloaded.
    EXPECT_EQ(loop.remove("p2", {"only2"}, true), "");
    EXPECT_FALSE(fs::exists(song_file("only2")));
    EXPECT_TRUE(fs::exists(song_file("shared")));
    EXPECT_EQ(key(kPlaylistsKey)["p2"]["status"], "downloaded");
    EXPECT_EQ(on_disk()[std::string(kSongsKey)], StoreValue::parse(R"({"shared": ["p2"]})"));
}

TEST_F(Manager, DeletionEdgesAnswerEmptyAndLeaveNoPhantomEntry) {
    seed_song("handgone", {"p"});
    seed_playlist("p", {{"status", "downloaded"}});
    seed_song("kept", {"other"});
    LogCapture log;
    Loop loop(manager());
    // Two songs of five bytes each. Waiting for this answer matters: a start-up check still
    // running could find the file missing and drop the record before the deletion gets to it.
    EXPECT_EQ(loop.usage(), "10 bytes");  // the start-up check is over
    fs::remove(song_file("handgone"));  // by hand, while the player runs

    // A file that is already gone is logged but does not fail the deletion: the answer carries no
    // error and the entry still goes.
    EXPECT_EQ(loop.remove("p", {"handgone"}, false), "");
    EXPECT_NE(log.text().find("Audio not found."), std::string::npos);
    EXPECT_FALSE(key(kPlaylistsKey).contains("p"));

    // A playlist that was never downloaded, partial or not: no entry appears.
    EXPECT_EQ(loop.remove("never", {"kept", "../evil"}, true), "");
    EXPECT_EQ(loop.remove("never", {}, false), "");
    EXPECT_FALSE(key(kPlaylistsKey).contains("never"));
    EXPECT_NE(log.text().find("Playlist never has no download entry"), std::string::npos);
    EXPECT_TRUE(fs::exists(song_file("kept")));
    // Naming a song in the deletion of a playlist that does not hold it leaves the song's record
    // and file alone.
    EXPECT_EQ(key(kSongsKey), StoreValue::parse(R"({"kept": ["other"]})"));
}

TEST_F(Manager, AFileThatCannotBeDeletedIsReportedAndTheDeletionIsFinishedAtTheNextStart) {
    // The mount covers the local data folder alone. The store lies under the config folder, so it
    // can still be saved once the songs have become read-only.
    Tmpfs disk(local_dir(), 1 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "needs permission to mount a tmpfs";
    seed_song("a", {"p"});
    seed_song("b", {"p"});
    seed_song("c", {"p"});
    seed_playlist("p", {{"status", "downloaded"}});
    Loop loop(manager());
    ASSERT_TRUE(disk.remount_read_only());

    const auto answer = loop.remove("p", {"a", "b", "c"}, false);
    EXPECT_TRUE(answer.starts_with("Failed to delete audio file: ")) << answer;
    EXPECT_NE(answer.find("Read-only file system"), std::string::npos) << answer;
    // The failed song and the ones after it stay, each with its record; the
    // playlist is marked as being deleted, which the page never resumes.
    EXPECT_EQ(key(kSongsKey), StoreValue::parse(R"({"a": ["p"], "b": ["p"], "c": ["p"]})"));
    EXPECT_EQ(key(kPlaylistsKey)["p"]["status"], "deleting");
    EXPECT_EQ(on_disk()[std::string(kPlaylistsKey)]["p"]["status"], "deleting");
    for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(fs::exists(song_file(id))) << id;

    loop.close();
    ASSERT_TRUE(disk.remount_read_write());
    // A fresh loop stands for the next start. Closing it at once still lets the start-up work
    // finish, since close() joins the thread.
    Loop restarted(manager());
    restarted.close();
    EXPECT_TRUE(files_below(songs()).empty());
    EXPECT_EQ(on_disk()[std::string(kSongsKey)], StoreValue::object());
    EXPECT_EQ(on_disk()[std::string(kPlaylistsKey)], StoreValue::object());
}

// A deletion an earlier run began and could not end (killed, or a file that
// stayed) is finished at start-up; songs another playlist holds stay.
TEST_F(Manager, StartUpFinishesDeletionsAnEarlierRunBegan) {
    seed_song("only", {"gone"});
    seed_song("shared", {"gone", "kept"});
    seed_song("elsewhere", {"kept"});
    // Both holders are being deleted, so this file may go only after the second of them has left
    // the list.
    seed_song("two-gone", {"gone", "also-gone"});
    seed_playlist("gone", {{"name", "Old"}, {"status", "deleting"}});
    seed_playlist("also-gone", {{"status", "deleting"}});
    seed_playlist("kept", {{"name", "New"}, {"status", "downloaded"}});
    // The status "loading" marks an unfinished download, not a deletion, so this entry must stay
    // as it is.
    seed_playlist("resumed", {{"status", "loading"}});

    Loop loop(manager());
    loop.close();
    EXPECT_EQ(files_below(songs()), (std::set<std::string>{"shared.tirv", "elsewhere.tirv"}));
    EXPECT_EQ(on_disk()[std::string(kSongsKey)], StoreValue::parse(R"({"shared": ["kept"], "elsewhere": ["kept"]})"));
    EXPECT_EQ(on_disk()[std::string(kPlaylistsKey)], StoreValue::parse(R"({"kept": {"name": "New", "status": "downloaded"},
                                                                          "resumed": {"status": "loading"}})"));
}

TEST_F(Manager, StoreFailureEndsTheDeletionWithTheStoresText) {
    // Written before manager() builds the app, because building it already tries to open the
    // store.
    write_file(store_file(), "not json at all");
    Loop loop(manager());
    EXPECT_EQ(loop.remove("p", {"a"}, false), kStoreOpenError);
}

// Files and records are checked against each other in both directions: "orphan" is a file without
// a record, "vanished" a record without a file, and both go. A file without the .tirv ending, like
// notes.txt, is left alone unless it is a temporary one.
TEST_F(Manager, StartUpDropsUnfinishedFilesUnrecordedSongsAndRecordsWithoutFiles) {
    seed_song("whole", {"p"}, "whole song");
    write_file(songs() / "orphan.tirv", "renamed but never recorded");
    store()->set_member(kSongsKey, "vanished", StoreValue::array({"p"}));
    write_file(songs() / "~x.tirv.tmp-a1b2c3", "half");
    write_file(songs() / ".y.tirv.tmp-d4e5f6", "half, from an older version");
    // Ids that look like temporary names are songs like any other.
    seed_song(".a.tmp-b", {"p"}, "dotted");
    seed_song("a.tirv.tmp-abcdef", {"p"}, "suffixed");
    write_file(songs() / ".partial" / ".tmpQWERTY", "half a stream");
    write_file(songs() / "notes.txt", "not ours");
    seed_playlist("p", {{"status", "loading"}});

    Loop loop(manager());
    loop.close();
    EXPECT_EQ(files_below(songs()), (std::set<std::string>{"whole.tirv", "notes.txt", ".a.tmp-b.tirv",
                                                           "a.tirv.tmp-abcdef.tirv"}));
    EXPECT_EQ(on_disk()[std::string(kSongsKey)],
              StoreValue::parse(R"({"whole": ["p"], ".a.tmp-b": ["p"], "a.tirv.tmp-abcdef": ["p"]})"));
    // An unfinished download keeps its status, so the page can resume it.
    EXPECT_EQ(on_disk()[std::string(kPlaylistsKey)]["p"]["status"], "loading");
}

}  // namespace
}  // namespace qv::download_manager::testing
