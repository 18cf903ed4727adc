/*
 * Checks an on-disk image cache against temporary folders and loopback HTTP servers. Most cases
 * put files of chosen size and age in a folder, open a cache on it, look up a URL and then compare
 * the folder's listing with the cache's own total. Files written before the open are part of that
 * total, while changes made behind the cache's back later are not, and several cases build on that
 * difference. The concurrent cases join their threads before they look at results or files.
 */
#include "src/image_cache/image_cache.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/host/host.hpp"
#include "platform/http/test_server/test_server.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/image_cache/tests/artwork_server_support.hpp"

namespace qv::image_cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ArtworkServer;

// A folder of its own for one test, removed with its contents at the end. Two random numbers in
// the name keep test processes running side by side out of each other's files.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("qv-image-cache-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // Gives the owner's rights back first, since a folder without write permission could not
        // be emptied. The error_code forms keep a failed clean-up from throwing out of the
        // destructor.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Writes a file of `size` bytes whose last-write time is `age` before now.
void write_file(const fs::path& path, std::size_t size, std::chrono::seconds age = 0s) {
    // The stream is a temporary and closes at the end of this statement. Were it still open below,
    // its late flush would replace the chosen write time with the current one.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    // A directory iterator gives no fixed order, so the names are sorted to be comparable with an
    // expected list.
    std::sort(names.begin(), names.end());
    return names;
}

// Waits for a state another thread brings about; false when it has not come
// about long after it should have.
bool eventually(const std::function<bool()>& done) {
    // A steady clock keeps the 30 seconds true when the system time is changed during the wait.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A file that cannot be opened reads as an empty string, so callers check the size or the content
// and not just that the call came back.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The variants differ from the base by an upper-case scheme, a trailing slash, a leading space or
// a fragment. Each must give another key, which shows that the URL is hashed without being
// normalised first. A key is 64 lower-case hex digits, two for each of the 32 bytes of a SHA-256,
// whatever the URL's length.
TEST(ImageCacheKey, IsTheSha256OfTheUrlAsGiven) {
    EXPECT_EQ(image_cache_key(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(image_cache_key("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string base = "https://cdn.example.com/a.png?x=1";
    const std::vector<std::string> variants = {"HTTPS://cdn.example.com/a.png?x=1", base + "/", " " + base,
                                               "https://cdn.example.com/a.png?x=1#f", std::string(100000, 'u')};
    for (const auto& v : variants) {
        const std::string key = image_cache_key(v);
        EXPECT_NE(key, image_cache_key(base)) << v;
        EXPECT_EQ(key.size(), 64u);
        EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_EQ(image_cache_key(base), image_cache_key(base));
}

// display() puts a readable label before the text, while debug() names the kind and quotes the
// text with its inner quotes escaped.
TEST(ImageCacheError, DisplayAndDebugTexts) {
    using K = ImageCacheError::Kind;
    EXPECT_EQ((ImageCacheError{K::IoError, "denied"}).display(), "IO error: denied");
    EXPECT_EQ((ImageCacheError{K::NetworkError, "refused"}).display(), "Network error: refused");
    EXPECT_EQ((ImageCacheError{K::CacheFull, std::string(kCacheFullText)}).display(),
              "Cache full: Could not free enough space in cache");
    EXPECT_EQ((ImageCacheError{K::CacheDirError, "unknown path"}).display(), "Cache directory error: unknown path");
    EXPECT_EQ((ImageCacheError{K::ClientError, "no TLS"}).display(), "Client error: no TLS");
    EXPECT_EQ((ImageCacheError{K::CacheFull, "say \"hi\""}).debug(), R"(CacheFull("say \"hi\""))");
}

TEST(ImageCacheOpen, CreatesMissingParentsAndStartsEmpty) {
    TempDir tmp;
    auto cache = image_cache_with_max_size(tmp.path() / "a" / "b" / "image_cache");
    ASSERT_TRUE(cache) << cache.error().display();
    EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "b" / "image_cache"));
    EXPECT_EQ(cache->current_size(), 0u);
    // The limit used when none is given: 512 MiB, or 512 * 1024 * 1024 bytes. A limit of 0, below,
    // is kept as zero and not taken for a missing one.
    EXPECT_EQ(cache->max_size(), 536'870'912u);
    auto zero = image_cache_with_max_size(tmp.path() / "z", 0);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->max_size(), 0u);
}

// Only "one" and "two" count, 100 + 250 = 350. The 1000 bytes inside the sub-folder, the 77 of the
// unfinished download and the link without a target stay out of the total, and none of them makes
// the open fail.
TEST(ImageCacheOpen, CountsTheFilesAlreadyThereButNotSubFolders) {
    TempDir tmp;
    write_file(tmp.path() / "one", 100);
    write_file(tmp.path() / "two", 250);
    fs::create_directory(tmp.path() / "stray");
    write_file(tmp.path() / "stray" / "inner", 1000);
    write_file(tmp.path() / ".deadbeef-1-0.part", 77);  // a download in progress
    fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
    auto cache = image_cache_with_max_size(tmp.path());
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->current_size(), 350u);
}

// The process id in an unfinished download's name and the file's age decide. With the id of
// another running process, a file of 23 hours stays and one of 25 hours goes. With this process's
// own id even a new file goes, because a cache that is just opening has no download under way. A
// name without a readable id is left alone.
TEST(ImageCacheOpen, RemovesOnlyUnfinishedDownloadsThatNobodyWillFinish) {
    TempDir tmp;
    const std::string own = std::to_string(::getpid());
    const std::string other = std::to_string(::getppid());  // a running process
    struct Case {
        std::string name;
        std::chrono::seconds age;
        bool removed;
    } cases[] = {
        {".aa-" + other + "-0.part", 0s, false},         // another instance sharing the folder is writing it
        {".bb-" + other + "-3.part", 23h, false},
        {".cc-" + other + "-1.part", 25h, true},         // abandoned long ago
        {".dd-" + own + "-7.part", 0s, true},            // left by an earlier process with this id
        {".ee-notapid-0.part", 0s, false},
    };
    // Written before the cache is opened, as the clean-up takes place during the open.
    for (const auto& c : cases) write_file(tmp.path() / c.name, 10, c.age);
    auto cache = image_cache_with_max_size(tmp.path());
    ASSERT_TRUE(cache);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(tmp.path() / c.name), !c.removed) << c.name;
    // Three files of 10 bytes are kept, yet the total is 0: an unfinished download takes no part
    // in the accounting, kept or not.
    EXPECT_EQ(cache->current_size(), 0u);
}

// Pins the default limits. The cases that need a quick end pass limits of their own when they open
// the cache.
TEST(ImageCacheOpen, DownloadsConnectWithin2sAndAreGivenUpAfter10s) {
    TempDir tmp;
    auto cache = image_cache_new(tmp.path());
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->download_limits().connect_timeout, 2s);
    EXPECT_EQ(cache->download_limits().give_up_after, 10s);
}

// The folder cannot be created where a regular file has the name. The open has to report that as a
// value and not throw.
TEST(ImageCacheOpen, AFileAtTheDirectoryPathIsAnIoError) {
    TempDir tmp;
    write_file(tmp.path() / "image_cache", 3);
    auto cache = image_cache_with_max_size(tmp.path() / "image_cache");
    ASSERT_FALSE(cache);
    EXPECT_EQ(cache.error().kind, ImageCacheError::Kind::IoError);
    EXPECT_THAT(cache.error().display(), HasSubstr("IO error: "));
}

TEST(ImageCacheOpen, UnderTheLocalDataDirectory) {
    TempDir tmp;
    auto cache = image_cache_new(tmp.path() / "com.example.app");
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->cache_dir(), tmp.path() / "com.example.app" / "image_cache");
    // The directory argument may itself be an error. Its text is passed on as a CacheDirError, and
    // no folder is made.
    auto failed = image_cache_new(std::unexpected(std::string("unknown path")));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "Cache directory error: unknown path");
}

// The host reads its environment through the given function, so the test stays out of the user's
// real data folder. With no variables set at all, no data directory can be worked out, and the
// open fails with CacheDirError.
TEST(ImageCacheOpen, FromTheHostsLocalDataDirectory) {
    TempDir tmp;
    host::Builder builder;
    builder.env([&](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "XDG_DATA_HOME") return tmp.path().string();
        return std::nullopt;
    });
    auto app = host::FakeApp::create(std::move(builder));
    ASSERT_TRUE(app);
    auto cache = image_cache_new(**app);
    ASSERT_TRUE(cache) << cache.error().display();
    EXPECT_EQ(cache->cache_dir(), tmp.path() / (*app)->config().identifier / "image_cache");
    EXPECT_TRUE(fs::is_directory(cache->cache_dir()));

    host::Builder homeless;
    homeless.env([](const char*) -> std::optional<std::string> { return std::nullopt; });
    auto no_home = host::FakeApp::create(std::move(homeless));
    ASSERT_TRUE(no_home);
    auto failed = image_cache_new(**no_home);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ImageCacheError::Kind::CacheDirError);
}

// Gives each test a folder and a server of its own. Members are destroyed in reverse order, so the
// server has ended before the folder is removed.
class ImageCacheLookup : public ::testing::Test {
protected:
    // Call it after placing the files that should count, since the cache takes its total from the
    // folder at this moment. Without a limit the default one applies.
    ImageCache open(std::optional<std::uint64_t> limit = std::nullopt) {
        auto cache = image_cache_with_max_size(dir.path(), limit);
        EXPECT_TRUE(cache) << cache.error().display();
        return std::move(*cache);
    }

    TempDir dir;
    ArtworkServer server;
};

TEST_F(ImageCacheLookup, AMissDownloadsOnceAndLaterLookupsHit) {
    ImageCache cache = open();
    const std::string url = server.url("/bytes/1234");
    auto first = cache.get_image(url);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(*first, dir.path() / image_cache_key(url));
    EXPECT_EQ(read_all(*first).size(), 1234u);
    // The server's bodies start with "abc", so this shows that the body itself was stored, and not
    // just a file of the right length.
    EXPECT_EQ(read_all(*first).substr(0, 3), "abc");
    EXPECT_EQ(cache.current_size(), 1234u);

    auto second = cache.get_image(url);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    // Still one request after two lookups: the second was answered from the folder. The total is
    // unchanged too, so a hit is not counted again.
    EXPECT_EQ(server.requests("/bytes/1234"), 1);
    EXPECT_EQ(cache.current_size(), 1234u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{image_cache_key(url)});
}

// The awaited task gives the same path as a direct call, and a failed download comes back through
// it as an error value, not as an exception.
TEST_F(ImageCacheLookup, AsATaskOnTheBlockingPool) {
    ImageCache cache = open();
    runtime::BlockingPool pool("artwork-test", 4);
    const std::string url = server.url("/bytes/64");
    auto got = runtime::block_on(cache.get_image_async(pool, url));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, dir.path() / image_cache_key(url));
    auto failed = runtime::block_on(cache.get_image_async(pool, server.url("/status/404")));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ImageCacheError::Kind::NetworkError);
}

TEST_F(ImageCacheLookup, AHitIsAnsweredOnTheCallingTaskWithoutAPoolJob) {
    ImageCache cache = open();
    const std::string url = server.url("/bytes/10");
    // Written after the open, and still found: a lookup goes by the file in the folder, not by a
    // list made when the cache was opened.
    write_file(dir.path() / image_cache_key(url), 10);
    runtime::BlockingPool pool("artwork-test", 1);
    auto hit = runtime::block_on(cache.get_image_async(pool, url));
    ASSERT_TRUE(hit);
    // The pool starts its threads on demand, so a count of zero shows that no job was handed to
    // it. The miss below needs one job and brings the count to 1.
    EXPECT_EQ(pool.thread_count(), 0u);
    auto miss = runtime::block_on(cache.get_image_async(pool, server.url("/bytes/11")));
    ASSERT_TRUE(miss);
    EXPECT_EQ(pool.thread_count(), 1u);
}

// The file is empty although the URL would serve 10 bytes. A lookup goes by the name alone and
// does not check size or content, so the server sees no request.
TEST_F(ImageCacheLookup, AnExistingFileIsAHitWhateverItHolds) {
    const std::string url = server.url("/bytes/10");
    write_file(dir.path() / image_cache_key(url), 0);
    ImageCache cache = open();
    auto hit = cache.get_image(url);
    ASSERT_TRUE(hit);
    EXPECT_EQ(server.total_requests(), 0);
}

struct FailureCase {
    const char* name;
    std::string path;  // on the loopback server, or a whole URL when it has a scheme
    ImageCacheError::Kind kind;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name. Without it the
// report would show the parameter as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailedDownload : public ImageCacheLookup, public ::testing::WithParamInterface<FailureCase> {};

// The folder starts with 5 bytes and the limit is 100. Whatever the failure, "kept" must survive,
// the total must stay at 5 and no partial file may remain. This also holds for the body of 101
// bytes, which could not fit even in an empty cache, so nothing is evicted for it.
TEST_P(FailedDownload, LeavesNothingBehind) {
    write_file(dir.path() / "kept", 5);
    ImageCache cache = open(100);
    const auto& c = GetParam();
    const std::string url = c.path.starts_with("/") ? server.url(c.path) : c.path;
    auto got = cache.get_image(url);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind) << got.error().display();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kept"});
    EXPECT_EQ(cache.current_size(), 5u);
}

// A success status is not enough: 204 and 206 fail as well, and /status/200 fails because it
// answers with text and not with a picture. Case names become part of the test names, so they may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailedDownload,
    ::testing::Values(FailureCase{"not_found", "/status/404", ImageCacheError::Kind::NetworkError},
                      FailureCase{"server_error", "/status/500", ImageCacheError::Kind::NetworkError},
                      FailureCase{"no_content", "/status/204", ImageCacheError::Kind::NetworkError},
                      FailureCase{"partial_content", "/status/206", ImageCacheError::Kind::NetworkError},
                      FailureCase{"a_text_not_a_picture", "/status/200", ImageCacheError::Kind::NetworkError},
                      FailureCase{"not_a_url", "cover art", ImageCacheError::Kind::NetworkError},
                      FailureCase{"file_scheme", "file:///etc/passwd", ImageCacheError::Kind::NetworkError},
                      FailureCase{"refused", "http://127.0.0.1:1/a.png", ImageCacheError::Kind::NetworkError},
                      FailureCase{"larger_than_the_cache", "/bytes/101", ImageCacheError::Kind::CacheFull}),
    [](const auto& info) { return std::string(info.param.name); });

// 60 bytes on disk plus 40 new ones make exactly 100. The limit itself is allowed, so eviction
// starts one byte later.
TEST_F(ImageCacheLookup, FillingUpToTheLimitExactlyEvictsNothing) {
    write_file(dir.path() / "old", 60, 100s);
    ImageCache cache = open(100);
    ASSERT_TRUE(cache.get_image(server.url("/bytes/40")));
    EXPECT_TRUE(fs::exists(dir.path() / "old"));
    EXPECT_EQ(cache.current_size(), 100u);
}

TEST_F(ImageCacheLookup, OneByteOverEvictsOldestFirstUntilTheBodysLengthIsFreed) {
    // Needed 100: the three oldest (60, 30, 50) go, freeing 140; the fourth stays.
    write_file(dir.path() / "a60", 60, 400s);
    write_file(dir.path() / "b30", 30, 300s);
    write_file(dir.path() / "c50", 50, 200s);
    write_file(dir.path() / "d70", 70, 100s);
    fs::create_directory(dir.path() / "stray");  // ignored by eviction
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    // The files hold 210 bytes, and 100 more make 310, ten over the limit. Removing a60 alone
    // would be enough to fit, but the freed bytes are measured against the body: 60 and then 90
    // fall short of 100, 140 does not. What remains is 70 + 100 = 170.
    ImageCache cache = open(300);
    const std::string url = server.url("/bytes/100");
    auto got = cache.get_image(url);
    ASSERT_TRUE(got) << got.error().display();
    std::vector<std::string> expected{image_cache_key(url), "d70", "dangling", "stray"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected);
    EXPECT_EQ(cache.current_size(), 170u);
}

TEST_F(ImageCacheLookup, AFolderOverItsLimitIsBroughtUnderIt) {
    // 900 bytes in a cache of 300 (the limit was lowered, or files were
    // copied in): one new picture brings it under the limit at once.
    write_file(dir.path() / "a", 300, 300s);
    write_file(dir.path() / "b", 300, 200s);
    write_file(dir.path() / "c", 300, 100s);
    // Freeing just the body's 100 bytes would take one file and leave 600 + 100 = 700. Two files
    // gone still leave 300 + 100 = 400, so all three have to go.
    ImageCache cache = open(300);
    const std::string url = server.url("/bytes/100");
    ASSERT_TRUE(cache.get_image(url));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{image_cache_key(url)});
    EXPECT_EQ(cache.current_size(), 100u);
}

TEST_F(ImageCacheLookup, FilesOfEqualAgeGoInListingOrder) {
    // One time shared by the three files. write_file() reads the clock anew on each call, which
    // would give them slightly different ages.
    const auto when = fs::file_time_type::clock::now() - 100s;
    for (const char* name : {"p", "q", "r"}) {
        write_file(dir.path() / name, 40);
        fs::last_write_time(dir.path() / name, when);
    }
    std::vector<std::string> listing;
    // The order of a listing depends on the file system, so it is read from the folder and not
    // assumed to follow the names.
    for (const auto& e : fs::directory_iterator(dir.path())) {
        listing.push_back(e.path().filename().string());
    }
    // The three files fill the limit, 3 * 40 = 120. A new body of 40 needs exactly one of them
    // gone, which shows which file is taken first.
    ImageCache cache = open(120);
    ASSERT_TRUE(cache.get_image(server.url("/bytes/40")));
    EXPECT_FALSE(fs::exists(dir.path() / listing[0]));
    EXPECT_TRUE(fs::exists(dir.path() / listing[1]));
    EXPECT_TRUE(fs::exists(dir.path() / listing[2]));
}

// 30 + 80 is over 100, and the only file frees 30 of the 80 bytes asked for. That is no failure in
// itself: what counts is that 80 fits once the folder is empty.
TEST_F(ImageCacheLookup, ABodyLargerThanAllFilesIsStoredWhenItFitsOnceTheyAreGone) {
    write_file(dir.path() / "old", 30, 100s);
    ImageCache cache = open(100);
    const std::string url = server.url("/bytes/80");
    auto got = cache.get_image(url);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{image_cache_key(url)});
    EXPECT_EQ(cache.current_size(), 80u);
}

TEST_F(ImageCacheLookup, WhenEvictionCannotMakeRoomTheCacheIsFullAndKeepsWhatItRemoved) {
    // The total says 90 but 60 of those bytes were deleted behind the
    // cache's back: removing the rest still leaves no room for 80.
    write_file(dir.path() / "gone", 60, 200s);
    write_file(dir.path() / "left", 30, 100s);
    ImageCache cache = open(100);
    // Removed after the open, so the total stays at 90. The lookup evicts "left" and brings it to
    // 60, and 60 + 80 = 140 is still over 100. The file already evicted is not brought back, and
    // the 60 stays in the total.
    fs::remove(dir.path() / "gone");
    auto got = cache.get_image(server.url("/bytes/80"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "Cache full: Could not free enough space in cache");
    EXPECT_TRUE(names_in(dir.path()).empty());
    EXPECT_EQ(cache.current_size(), 60u);
}

TEST_F(ImageCacheLookup, OverlappingLookupsOfOneUrlDownloadOnceAndCountOnce) {
    constexpr int kLookups = 4;
    // Without sharing, all four requests would reach the gate together.
    server.set_gate(kLookups, 300ms);
    ImageCache cache = open();
    const std::string url = server.url("/gate/500");
    std::vector<std::expected<fs::path, ImageCacheError>> results(kLookups);
    {
        // The threads join at the end of this block, before the results are read. Each one writes
        // to its own element, so the vector needs no lock.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kLookups; ++i) {
            threads.emplace_back([&, i] { results[i] = cache.get_image(url); });
        }
    }
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(*r, dir.path() / image_cache_key(url));
    }
    EXPECT_EQ(server.requests("/gate/500"), 1);
    EXPECT_EQ(cache.current_size(), 500u);
}

// 40 distinct URLs of 150 bytes push 6000 bytes through a cache of 1000, so at most six pictures,
// 900 bytes, can stay. Downloads, evictions and additions overlap across four threads, and the
// total must still match the folder once they have ended.
TEST_F(ImageCacheLookup, ConcurrentLookupsOfManyUrlsKeepTheTotalWithinTheLimit) {
    ImageCache cache = open(1000);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 10; ++i) {
                    auto r = cache.get_image(server.url("/bytes/150/" + std::to_string(t) + "-" + std::to_string(i)));
                    EXPECT_TRUE(r) << r.error().display();
                }
            });
        }
    }
    std::uint64_t on_disk = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        on_disk += e.file_size();
    }
    EXPECT_EQ(cache.current_size(), on_disk);
    EXPECT_LE(on_disk, 1000u);
}

TEST_F(ImageCacheLookup, AFileStoredByAnotherProcessDuringTheDownloadIsKept) {
    ImageCache cache = open();
    const std::string url = server.url("/held/500");
    // Runs on another thread because the server holds the answer back until release_held(), which
    // this thread calls after it has put the other file in place.
    auto lookup = std::async(std::launch::async, [&] { return cache.get_image(url); });
    ASSERT_TRUE(eventually([&] { return server.held() == 1; }));
    // Another instance sharing the folder stores the picture meanwhile.
    write_file(dir.path() / image_cache_key(url), 300);
    server.release_held();
    auto got = lookup.get();
    ASSERT_TRUE(got) << got.error().display();
    // The sizes differ on purpose: 300 bytes mean that the other instance's file was kept, 500
    // would mean that the download had replaced it.
    EXPECT_EQ(fs::file_size(*got), 300u);
    EXPECT_EQ(cache.current_size(), 0u) << "counted by the instance that stored it";
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{image_cache_key(url)});
}

// A picture that has not arrived within the limit is given up, whatever the
// server does meanwhile; nothing is left behind.
TEST(ImageCacheLimits, APictureNotArrivedInTimeIsGivenUp) {
    auto server = http::testing::TestServer::start();
    server->add("/stalls", {.body = std::string(100, 'x'), .stall_after = 0});
    server->add("/stalls-midway", {.body = std::string(100, 'x'), .stall_after = 50});
    // 100 bytes at 10 per second take ten seconds, far over the limit of 300 ms. Data keeps
    // arriving, so a limit on silence alone would not end this one: the limit has to cover the
    // whole download.
    server->add("/trickles", {.body = std::string(100, 'x'), .bytes_per_second = 10});
    TempDir tmp;
    auto cache = image_cache_with_max_size(tmp.path(), std::nullopt, {.give_up_after = 300ms});
    ASSERT_TRUE(cache);
    for (const char* path : {"/stalls", "/stalls-midway", "/trickles"}) {
        // Run on another thread so that this one can watch the time and end the test when the
        // lookup hangs.
        auto lookup = std::async(std::launch::async, [&] { return cache->get_image(server->url(path)); });
        // Far beyond the limit: only a lookup that never gives up is still waiting.
        if (lookup.wait_for(30s) != std::future_status::ready) {
            server.reset();  // ends the stall, and with it the lookup
            FAIL() << path << " was never given up";
        }
        auto got = lookup.get();
        ASSERT_FALSE(got) << path;
        EXPECT_EQ(got.error().kind, ImageCacheError::Kind::NetworkError) << got.error().display();
        EXPECT_TRUE(names_in(tmp.path()).empty()) << path;
    }
}

TEST(ImageCacheLimits, AnEndlessBodyStopsAtTheCachesLimit) {
    auto server = http::testing::TestServer::start();
    server->add("/endless", {.body = std::string(4096, 'x'), .endless = true});
    TempDir tmp;
    // The time limit only ends the test should the size cap fail.
    auto cache = image_cache_with_max_size(tmp.path(), 10'000, {.give_up_after = 10s});
    ASSERT_TRUE(cache);
    // The kind tells which limit ended the download: the size cap gives CacheFull, while running
    // out of time would give NetworkError.
    auto got = cache->get_image(server->url("/endless"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ImageCacheError::Kind::CacheFull) << got.error().display();
    EXPECT_TRUE(names_in(tmp.path()).empty());
}

}  // namespace
}  // namespace qv::image_cache
