/*
 * Exercises the JSON stores that the page reaches through StoreRegistry::handle() and the back end
 * through open(). Both paths meet in one store object per file name, so a change made on one side
 * is seen on the other. Changes stay in memory until save(), an auto-save timer or close() writes
 * them. Time comes from a ManualClock that drives the TimerQueue, so the tests step through
 * auto-save delays exactly and never sleep.
 */
#include "platform/host/plugins/store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/host/host.hpp"

namespace qv::host::plugins {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Provides an empty folder for each test, named after the process id and the test.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qv-store-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
    runtime::ManualClock clock_;
    // Built from clock_, which therefore has to be declared first.
    runtime::TimerQueue scheduler_{clock_, "store-test"};
};

TEST_F(StoreTest, PageAndBackEndShareOneInstancePerFileName) {
    StoreRegistry registry(dir_, scheduler_);
    // The page's "set" below changes the object that backend already points to, without a reload.
    auto backend = registry.open("downloaded_songs.json");
    ASSERT_TRUE(backend.has_value());
    ASSERT_TRUE(registry.handle("set", {{"path", "downloaded_songs.json"}, {"key", "songs"}, {"value", {{"s1", {"p1"}}}}}));
    EXPECT_EQ((*backend)->get("songs"), Json({{"s1", {"p1"}}}));
    (*backend)->set("playlists", Json::object());
    // Json objects keep their keys sorted, so "playlists" comes before "songs" although it was set
    // later.
    EXPECT_EQ(registry.handle("keys", {{"path", "downloaded_songs.json"}}).value(), Json({"playlists", "songs"}));
    EXPECT_EQ(registry.open("downloaded_songs.json").value().get(), backend->get());
    EXPECT_NE(registry.open("state-store.json").value().get(), backend->get());
}

TEST_F(StoreTest, PageCommandsReadAndWriteEntries) {
    StoreRegistry registry(dir_, scheduler_);
    const Json path = {{"path", "state-store.json"}};
    // Merges the command's own arguments into the store path that all calls here share.
    auto call = [&](std::string_view cmd, Json extra = Json::object()) {
        Json args = path;
        args.update(extra);
        return registry.handle(cmd, args);
    };
    // A missing key reads as null, not as an error; "has" tells it from a stored null.
    EXPECT_EQ(call("get", {{"key", "auth"}}).value(), Json(nullptr));
    EXPECT_EQ(call("has", {{"key", "auth"}}).value(), Json(false));
    ASSERT_TRUE(call("set", {{"key", "auth"}, {"value", {{"id", 7}}}}));
    EXPECT_EQ(call("get", {{"key", "auth"}}).value(), Json({{"id", 7}}));
    EXPECT_EQ(call("length").value(), Json(1));
    // Parsed from text because a brace list of key and value pairs would become an object instead
    // of an array of arrays.
    EXPECT_EQ(call("entries").value(), Json::parse(R"([["auth",{"id":7}]])"));
    EXPECT_EQ(call("delete", {{"key", "auth"}}).value(), Json(true));
    // The result tells whether there was something to delete.
    EXPECT_EQ(call("delete", {{"key", "auth"}}).value(), Json(false));
    ASSERT_TRUE(call("set", {{"key", "a"}, {"value", 1}}));
    ASSERT_TRUE(call("clear"));
    EXPECT_EQ(call("length").value(), Json(0));
    EXPECT_FALSE(call("get").has_value());  // no key
    EXPECT_FALSE(call("frobnicate").has_value());
}

TEST_F(StoreTest, StoreNamesThatAreNotOneSafeFileNameAreRefused) {
    StoreRegistry registry(dir_, scheduler_);
    for (const char* name : {"../escape.json", "a/b.json", "..", ".", "", "/etc/passwd"}) {
        EXPECT_FALSE(registry.open(name).has_value()) << name;
    }
    // A refused name must not have touched the parent folder either.
    EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape.json"));
}

TEST_F(StoreTest, SaveReplacesTheFileByRenameAndReloadReadsIt) {
    StoreRegistry registry(dir_, scheduler_);
    // nullopt turns auto-save off, so only save() writes here.
    auto store = registry.open("s.json", std::nullopt).value();
    store->set("k", 1);
    ASSERT_TRUE(store->save());
    // A hard link keeps the old inode: an in-place rewrite would change it,
    // a rename leaves it as it was.
    const fs::path old_link = dir_ / "old-link";
    fs::create_hard_link(dir_ / "s.json", old_link);
    store->set("k", 2);
    ASSERT_TRUE(store->save());
    EXPECT_EQ(Json::parse(read_file(old_link)), Json({{"k", 1}}));
    EXPECT_EQ(Json::parse(read_file(dir_ / "s.json")), Json({{"k", 2}}));
    // s.json and the hard link make two; a leftover temporary file would be the third.
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir_)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 2u) << "no temporary file is left behind";

    // The unsaved 3 is lost: reload() replaces the entries in memory with those of the file.
    store->set("k", 3);
    ASSERT_TRUE(store->reload());
    EXPECT_EQ(store->get("k"), Json(2));
}

TEST_F(StoreTest, FailedSaveIsReportedAndLeavesNoTemporaryFile) {
    StoreRegistry registry(dir_, scheduler_);
    auto store = registry.open("s.json", std::nullopt).value();
    fs::create_directories(dir_ / "s.json" / "in-the-way");  // rename onto it fails, also for root
    store->set("k", 1);
    EXPECT_FALSE(store->save().has_value());
    std::size_t entries = 0;
    // Counts whatever lies beside s.json, which is a folder in this test.
    for (const auto& e : fs::directory_iterator(dir_)) entries += e.path().filename() != "s.json" ? 1 : 0;
    EXPECT_EQ(entries, 0u);
}

TEST_F(StoreTest, CorruptFileIsReportedNotDiscarded) {
    std::ofstream(dir_ / "bad.json") << "{not json";
    StoreRegistry registry(dir_, scheduler_);
    EXPECT_FALSE(registry.open("bad.json").has_value());
    // A page command on the same name fails too, and neither attempt may alter the broken file.
    EXPECT_FALSE(registry.handle("get", {{"path", "bad.json"}, {"key", "k"}}).has_value());
    EXPECT_EQ(read_file(dir_ / "bad.json"), "{not json");
}

// With startEmptyIfUnparsable the store opens without entries and is marked unparsable. The broken
// file stays until a real change is saved, so merely loading it cannot destroy data that might
// still be recovered.
TEST_F(StoreTest, CorruptFileOpenedToStartEmptyIsKeptUntilAChangeIsSaved) {
    std::ofstream(dir_ / "bad.json") << "{not json";
    StoreRegistry registry(dir_, scheduler_);
    const Json load = {{"path", "bad.json"}, {"options", {{"autoSave", true}, {"startEmptyIfUnparsable", true}}}};
    ASSERT_TRUE(registry.handle("load", load).has_value());
    auto store = registry.find("bad.json");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->size(), 0u);
    EXPECT_TRUE(store->unparsable());
    // Reading and opening again change nothing on disk.
    EXPECT_EQ(registry.handle("get", {{"path", "bad.json"}, {"key", "k"}}).value(), Json(nullptr));
    EXPECT_TRUE(registry.handle("load", load).has_value());
    // No timer is pending, so no save can overwrite the broken file.
    EXPECT_EQ(scheduler_.pending(), 0u);
    clock_.advance(std::chrono::seconds(1));
    EXPECT_EQ(read_file(dir_ / "bad.json"), "{not json");

    ASSERT_TRUE(registry.handle("set", {{"path", "bad.json"}, {"key", "k"}, {"value", 1}}));
    clock_.advance(kDefaultAutoSaveDelay);
    EXPECT_EQ(Json::parse(read_file(dir_ / "bad.json")), Json({{"k", 1}}));
}

TEST_F(StoreTest, UnreadableFileIsStillRefused) {
    fs::create_directories(dir_ / "dir.json");  // a folder where the file should be
    StoreRegistry registry(dir_, scheduler_);
    // StartEmpty covers content that does not parse, not a path that cannot be read as a file.
    EXPECT_FALSE(registry.open("dir.json", kDefaultAutoSaveDelay, StoreRegistry::Unparsable::StartEmpty).has_value());
}

// The first change at 0 ms starts the 50 ms timer and the one at 30 ms does not restart it. At 49
// ms there is no file yet; at 50 ms one write holds both changes.
TEST_F(StoreTest, AutoSaveWritesOnceShortlyAfterABurstOfChanges) {
    StoreRegistry registry(dir_, scheduler_);
    auto store = registry.open("auto.json", std::chrono::milliseconds(50)).value();
    store->set("a", 1);
    clock_.advance(std::chrono::milliseconds(30));
    store->set("b", 2);
    EXPECT_EQ(scheduler_.pending(), 1u);
    clock_.advance(std::chrono::milliseconds(19));
    EXPECT_FALSE(fs::exists(dir_ / "auto.json")) << "the delay counts from the first change";
    clock_.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(Json::parse(read_file(dir_ / "auto.json")), Json({{"a", 1}, {"b", 2}}));
    EXPECT_EQ(scheduler_.pending(), 0u);

    store->set("a", 3);  // a change after the save schedules the next one
    clock_.advance(std::chrono::milliseconds(50));
    EXPECT_EQ(Json::parse(read_file(dir_ / "auto.json"))["a"], 3);

    // Loading a store that is already open changes its auto-save setting, also for holders of the
    // pointer opened earlier.
    ASSERT_TRUE(registry.handle("load", {{"path", "auto.json"}, {"options", {{"autoSave", false}}}}));
    store->set("a", 4);
    EXPECT_EQ(scheduler_.pending(), 0u);
}

TEST_F(StoreTest, SavingByHandCancelsThePendingAutoSave) {
    StoreRegistry registry(dir_, scheduler_);
    auto store = registry.open("auto.json", std::chrono::milliseconds(50)).value();
    store->set("a", 1);
    ASSERT_TRUE(store->save());
    EXPECT_EQ(scheduler_.pending(), 0u);
    // The folder may go once the owner's own save is done: nothing writes later.
    fs::remove_all(dir_);
    clock_.advance(std::chrono::seconds(1));
    EXPECT_FALSE(fs::exists(dir_));

    store->set("a", 2);  // the next change schedules again
    EXPECT_EQ(scheduler_.pending(), 1u);
}

// close() writes at once instead of waiting out the 50 ms, and it leaves no timer behind that
// could run after the registry is gone.
TEST_F(StoreTest, ClosingWritesPendingAutoSavesAndStopsScheduling) {
    auto registry = std::make_unique<StoreRegistry>(dir_, scheduler_);
    auto kept = registry->open("kept.json", std::chrono::milliseconds(50)).value();
    auto idle = registry->open("idle.json", std::chrono::milliseconds(50)).value();
    kept->set("a", 1);
    registry->close();
    EXPECT_EQ(Json::parse(read_file(dir_ / "kept.json")), Json({{"a", 1}}));
    EXPECT_FALSE(fs::exists(dir_ / "idle.json")) << "a store with nothing pending is not written";
    EXPECT_EQ(scheduler_.pending(), 0u);

    // A back end holding a store after its owner closed it saves by hand only.
    kept->set("a", 2);
    EXPECT_EQ(scheduler_.pending(), 0u);
    ASSERT_TRUE(kept->save());
    EXPECT_EQ(Json::parse(read_file(dir_ / "kept.json")), Json({{"a", 2}}));
}

// Gives arrays nested the given number of levels deep: nested(3) is "[[[]]]".
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST_F(StoreTest, SavesAreCompactAndDeepOrHugeValuesAreRefused) {
    StoreRegistry registry(dir_, scheduler_);
    const Json path = {{"path", "s.json"}};
    auto set = [&](Json value, const char* command = "set") {
        Json args = {{"path", "s.json"}, {"key", "k"}, {"member", "m"}, {"value", std::move(value)}};
        return registry.handle(command, args);
    };
    // 126 levels, as kMaxJsonDepth is 128. In the file the value sits inside the store's object,
    // and set_member puts it one object deeper, so 126 + 2 just reaches the limit for reading.
    const Json deepest = Json::parse(nested(kMaxJsonDepth - 2));
    ASSERT_TRUE(set(deepest));
    ASSERT_TRUE(registry.handle("save", path));
    // Compares the exact text, so a space or line break would fail it.
    EXPECT_EQ(read_file(dir_ / "s.json"), R"({"k":)" + nested(kMaxJsonDepth - 2) + "}");
    // ...and what was written is read back.
    StoreRegistry again(dir_, scheduler_);
    EXPECT_EQ(again.open("s.json").value()->get("k"), deepest);

    for (const char* command : {"set", "set_member"}) {
        auto too_deep = set(Json::parse(nested(kMaxJsonDepth - 1)), command);
        ASSERT_FALSE(too_deep) << command;
        EXPECT_EQ(too_deep.error(),
                  std::string("invalid args `value` for command `") + command + "`: the value is nested deeper than 126 levels");
        // With its two quotes the string takes kMaxStoreValueBytes + 2 bytes as JSON.
        auto too_big = set(std::string(kMaxStoreValueBytes, 'x'), command);
        ASSERT_FALSE(too_big) << command;
        EXPECT_NE(too_big.error().find("larger than"), std::string::npos);
    }
    EXPECT_EQ(registry.open("s.json").value()->get("k"), deepest) << "a refused value changes nothing";
}

TEST_F(StoreTest, DeeplyNestedFileIsRefused) {
    // 60'000 levels plus the object around them are far beyond the 128 that a file may have.
    std::ofstream(dir_ / "deep.json") << R"({"k":)" << nested(60'000) << "}";
    StoreRegistry registry(dir_, scheduler_);
    auto opened = registry.open("deep.json");
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("nested deeper than 128 levels"), std::string::npos) << opened.error();
}

// UINT64_MAX turned into a signed number would be -1, a delay already over. Clamped to
// kMaxAutoSaveDelay, the save is still pending after an hour and done once the clock has moved on
// by the full maximum.
TEST_F(StoreTest, AutoSaveDelayNearTheLimitIsClampedNotOverflowed) {
    StoreRegistry registry(dir_, scheduler_);
    ASSERT_TRUE(registry.handle("load", {{"path", "late.json"}, {"options", {{"autoSave", UINT64_MAX}}}}));
    ASSERT_TRUE(registry.handle("set", {{"path", "late.json"}, {"key", "a"}, {"value", 1}}));
    clock_.advance(std::chrono::hours(1));
    EXPECT_FALSE(fs::exists(dir_ / "late.json")) << "a huge delay is not \"save now\"";
    clock_.advance(kMaxAutoSaveDelay);
    EXPECT_TRUE(fs::exists(dir_ / "late.json"));
}

TEST_F(StoreTest, NamesTooLongForAFileAreRefusedWhenGiven) {
    StoreRegistry registry(dir_, scheduler_);
    EXPECT_TRUE(registry.open(std::string(kMaxStoreNameBytes, 'a')).has_value());
    // 250 bytes would fit the 255 that Linux allows for a file name, so it is the store's own,
    // lower limit that refuses it, before any save is tried.
    auto too_long = registry.handle("set", {{"path", std::string(250, 'a')}, {"key", "k"}, {"value", 1}});
    EXPECT_FALSE(too_long.has_value());
    auto longest = registry.open(std::string(kMaxStoreNameBytes, 'a')).value();
    longest->set("k", 1);
    EXPECT_TRUE(longest->save()) << "the longest name accepted can be saved";
}

TEST_F(StoreTest, ClosingWritesUnsavedChangesAlsoWithAutoSaveOff) {
    StoreRegistry registry(dir_, scheduler_);
    auto manual = registry.open("manual.json", std::nullopt).value();
    auto saved = registry.open("saved.json", std::nullopt).value();
    manual->set("a", 1);
    saved->set("a", 1);
    ASSERT_TRUE(saved->save());
    // Removed on purpose: if close() wrote this store again, the file would be back.
    fs::remove(dir_ / "saved.json");
    registry.close();
    EXPECT_EQ(Json::parse(read_file(dir_ / "manual.json")), Json({{"a", 1}}));
    EXPECT_FALSE(fs::exists(dir_ / "saved.json")) << "a store with nothing unsaved is not written again";
}

// update() has to read, change and write back as one step. With separate get() and set() calls two
// threads could read the same count and one increment would be lost; here 8 * 500 = 4000 must
// remain.
TEST_F(StoreTest, AtomicUpdatesFromEightThreadsLoseNothing) {
    StoreRegistry registry(dir_, scheduler_);
    auto store = registry.open("downloaded_songs.json", std::nullopt).value();
    constexpr int kThreads = 8, kRounds = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // An absent entry arrives as nullopt, so the first round stores 1.
                store->update("count", [](std::optional<Json>& v) { v = v ? v->get<int>() + 1 : 1; });
                // The page's way: one member of "playlists" at a time.
                ASSERT_TRUE(registry.handle("set_member", {{"path", "downloaded_songs.json"},
                                                           {"key", "playlists"},
                                                           {"member", "p" + std::to_string(t) + "-" + std::to_string(i)},
                                                           {"value", {{"status", "invoked"}}}}));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(store->get("count"), Json(kThreads * kRounds));
    // Thread and round number make the 4000 member names distinct, so a smaller size means a lost
    // write.
    EXPECT_EQ(store->get("playlists")->size(), static_cast<std::size_t>(kThreads * kRounds));

    ASSERT_TRUE(registry.handle("delete_member",
                                {{"path", "downloaded_songs.json"}, {"key", "playlists"}, {"member", "p0-0"}}));
    EXPECT_FALSE(store->get("playlists")->contains("p0-0"));
}

}  // namespace
}  // namespace qv::host::plugins
