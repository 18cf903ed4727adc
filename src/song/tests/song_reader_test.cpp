/*
 * Opens songs from a temporary data folder and from a loopback HTTP server, then checks the bytes,
 * the load events and the log. The fixture builds the server, the folders and an event channel;
 * its open() gives the sender away, so a blocking receive returns none once whatever the open
 * created has let go of it. The tests use this to prove that no further event can come. Tests of
 * time limits put a manual clock into the stream config and advance it check by check, while the
 * server keeps to real time. The last test runs the open as a task on a blocking pool.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/http/test_server/test_server.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing/time_scale.hpp"
#include "src/song/song.hpp"
#include "src/song/tests/song_test_support.hpp"

namespace qv::song {
namespace {

using http::testing::Route;
using http::testing::TestServer;
using testing::LogCapture;
using testing::pattern_body;
using testing::read_all;
using testing::sha256;

// Quick checks on real time that never call a download stalled (a loaded
// machine's loopback server can send nothing for a while). The stall test
// runs the default delays on a manual clock instead.
constexpr DownloadMonitorConfig kSteadyMonitor{
    .check_interval = 10ms, .stall_timeout = 1h, .min_progress = 50ms, .progress_threshold = 5ms};

// Readers are locals of the test body, so they are destroyed before TearDown removes the folders
// and before the server and the log go.
class SongReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = TestServer::start();
        // A parameterised test's name holds a '/': flatten it so TearDown removes the whole folder.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::ranges::replace(name, '/', '_');
        root = std::filesystem::temp_directory_path() / fmt::format("qv-song-{}-{}", ::getpid(), name);
        // The process id in the name keeps parallel runs apart, but ids are reused: remove what an
        // earlier run may have left.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "data" / "songs");
        std::filesystem::create_directories(root / "tmp");
        auto [tx, rx] = runtime::unbounded_channel<SongReaderEvent>();
        // The sender waits here until open() moves it out. While a test holds it, next_event()
        // would block instead of returning none.
        sender = event_sender(std::move(tx));
        events = std::move(rx);
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    // The duration sets the byte rate the tests reckon with: 2,400,000 bytes over the default 240
    // s are 10,000 bytes a second of song.
    Song song(const std::string& id, std::optional<std::string> url, Duration duration = 240s) {
        return song_new(id, url, root / "data", duration);
    }
    // Call this once per test at most: it moves the fixture's sender into the reader. A test that
    // opens twice needs a channel of its own for each open. Changes to `stream` must be made
    // before the call.
    std::expected<std::unique_ptr<cadro::SongReader>, IoError> open(const Song& s,
                                                                     std::optional<DownloadMonitorConfig> monitor = kSteadyMonitor) {
        return song_reader_open(s, root / "tmp", monitor, std::move(sender), stream);
    }
    // The folder and the .tirv ending must match the path the reader derives from the data folder
    // and the id, or the tests would fall through to the URL.
    void write_local(const std::string& id, const std::string& body) {
        std::ofstream(root / "data" / "songs" / (id + ".tirv"), std::ios::binary) << body;
    }
    // The next event, or none once every sender is gone.
    std::optional<SongReaderEvent> next_event() { return events.blocking_recv(); }

    std::unique_ptr<TestServer> server;
    std::filesystem::path root;
    SongEventSender sender;
    runtime::Receiver<SongReaderEvent> events;
    // The short retry delay is real time unless a test also sets a clock.
    StreamConfig stream{.client = {}, .retry_delay = 50ms};
    LogCapture log;
};

// ------------------------------------------------------------- local files

TEST_F(SongReaderTest, LocalFileIsPreferredAndLoadedBeforeOpenReturns) {
    const auto body = pattern_body(10'000);
    write_local("s1", body);
    server->add("/s1", Route{.body = "remote"});
    auto reader = open(song("s1", server->url("/s1")));
    ASSERT_TRUE(reader.has_value()) << reader.error().message;
    // Received without blocking: for a local file the event must already be queued when the open
    // returns.
    EXPECT_EQ(events.try_recv().value(), SongReaderEvent{SongReaderEventType::Loaded});
    EXPECT_FALSE(next_event().has_value());  // the open released its sender
    EXPECT_EQ((*reader)->byte_len(), body.size());
    EXPECT_EQ(read_all(**reader).value(), body);
    std::vector<std::byte> buf(10);
    EXPECT_EQ((*reader)->read(buf).value(), 0u);  // at the end
    // The route exists and would have answered, so an empty request list shows that the URL was
    // left alone.
    EXPECT_TRUE(server->requests().empty());
    EXPECT_NE(log.text().find("Reading song s1 from disk"), std::string::npos);
}

TEST_F(SongReaderTest, LocalFileStaysReadableAfterItsDeletion) {
    const auto body = pattern_body(5000);
    write_local("s1", body);
    auto reader = open(song("s1", std::nullopt));
    ASSERT_TRUE(reader.has_value());
    std::filesystem::remove(root / "data" / "songs" / "s1.tirv");
    // Counted from the end: 5000 - 100 = 4900, which leaves the last 100 bytes to be read after
    // the file's name is gone.
    ASSERT_EQ((*reader)->seek(-100, cadro::SeekWhence::End).value(), 4900u);
    EXPECT_EQ(read_all(**reader).value(), body.substr(4900));
}

// Only a missing file leads on to the URL. A path that exists but cannot be read as a file ends
// the open with the system's message, although the URL would have worked.
TEST_F(SongReaderTest, DirectoryAtTheLocalPathFailsWithoutTryingTheUrl) {
    std::filesystem::create_directories(root / "data" / "songs" / "s1.tirv");
    server->add("/s1", Route{.body = "remote"});
    auto reader = open(song("s1", server->url("/s1")));
    ASSERT_FALSE(reader.has_value());
    EXPECT_NE(reader.error().message.find("Is a directory"), std::string::npos) << reader.error().message;
    EXPECT_FALSE(next_event().has_value());
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(SongReaderTest, NeitherFileNorUrl) {
    // A URL that does not parse counts as none here, so the message speaks of both sources and the
    // kind is NotFound.
    auto reader = open(song("s1", "::not a url::"));
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(reader.error().message, "Could not read song s1: no local file or signed URL available");
    EXPECT_FALSE(next_event().has_value());
}

// The id becomes part of a file name, so one that climbs out of the songs folder is refused before
// either source is tried: the valid URL gets no request.
TEST_F(SongReaderTest, UnsafeSongIdIsRefusedAndTouchesNoFile) {
    server->add("/x", Route{.body = "remote"});
    auto reader = open(song("../s1", server->url("/x")));
    ASSERT_FALSE(reader.has_value());
    EXPECT_NE(reader.error().message.find("Invalid song id"), std::string::npos);
    EXPECT_TRUE(server->requests().empty());
    EXPECT_FALSE(next_event().has_value());
}

TEST_F(SongReaderTest, DroppedReceiverIsLoggedAndTheLocalOpenStillSucceeds) {
    write_local("s1", "abc");
    // Assigning an empty receiver destroys the real one and closes the channel, so the Loaded
    // event has nowhere to go. That costs a log line, not the open.
    events = runtime::Receiver<SongReaderEvent>();
    auto reader = open(song("s1", std::nullopt));
    ASSERT_TRUE(reader.has_value());
    EXPECT_NE(log.text().find("Failed to send LOADED event: channel closed"), std::string::npos);
}

// Constructing a reader does no work: until open() has succeeded, both kinds answer read and seek
// with the same error. These readers are built directly, without song_reader_open.
TEST(SongReaders, UnopenedReadersAreNotInitialized) {
    const auto s = song_new("s1", "http://127.0.0.1:1/x", std::nullopt, std::nullopt);
    LocalSongReader local(s);
    RemoteSongReader remote(s, [](SongReaderEvent) -> std::expected<void, std::string> { return {}; }, std::nullopt,
                            DownloadMonitorConfig{});
    std::vector<std::byte> buf(4);
    // The casts give the braced list one element type, which it could not deduce from two
    // different pointer types.
    for (cadro::SongReader* r : {static_cast<cadro::SongReader*>(&local), static_cast<cadro::SongReader*>(&remote)}) {
        EXPECT_EQ(r->read(buf).error().message, "Reader not initialized");
        EXPECT_EQ(r->seek(0, cadro::SeekWhence::Start).error().message, "Reader not initialized");
    }
    RemoteSongReader no_url(song_new("s2", std::nullopt, std::nullopt, std::nullopt),
                            [](SongReaderEvent) -> std::expected<void, std::string> { return {}; }, std::nullopt,
                            DownloadMonitorConfig{});
    // Opened directly, the remote reader reports the missing URL itself, in other words than
    // song_reader_open uses when both sources are absent.
    auto opened = no_url.open();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(opened.error().message, "Signed Url could not be parsed for song s2");
}

// ------------------------------------------------------------ remote songs

class RemoteSong : public SongReaderTest, public ::testing::WithParamInterface<TestServer::Tls> {
protected:
    // The base has already started a plain server; a TLS run replaces it and gives the client that
    // server's CA file, without which its certificate would not verify. Routes must be added after
    // this, since they belong to the server object.
    void SetUp() override {
        SongReaderTest::SetUp();
        if (GetParam() == TestServer::Tls::On) {
            server = TestServer::start(TestServer::Tls::On);
            stream.client.ca_file = server->ca_file();
        }
    }
};

TEST_P(RemoteSong, ThrottledBodyReadsWholeWithTheSameDigestAndLoadsOnce) {
    const auto body = pattern_body(4'800'000);
    // 4,800,000 bytes at 40,000,000 a second take about 0.12 s, long enough for several of the 10
    // ms checks to log progress.
    server->add("/s1.mp3", Route{.body = body, .bytes_per_second = 40'000'000});
    auto reader = open(song("s1", server->url("/s1.mp3?Expires=1&Signature=abc")));
    ASSERT_TRUE(reader.has_value()) << reader.error().message;
    EXPECT_EQ((*reader)->byte_len(), body.size());
    auto all = read_all(**reader);
    ASSERT_TRUE(all.has_value()) << all.error().message;
    // Digests are compared so that a mismatch prints two short strings instead of megabytes of
    // body.
    EXPECT_EQ(sha256(*all), sha256(body));
    EXPECT_EQ(next_event(), SongReaderEvent{SongReaderEventType::Loaded});
    auto* remote = dynamic_cast<RemoteSongReader*>(reader->get());
    ASSERT_NE(remote, nullptr);
    {
        // Download state is read under the shared mutex. The block ends the lock before the reader
        // is reset, as its teardown works on the same download.
        auto shared = remote->song_download();
        std::lock_guard lock(shared->mutex);
        EXPECT_EQ(get_download_status(shared->download).value(), DownloadStatus::Completed);
        EXPECT_EQ(get_download_progress(shared->download).value(), 240s);
    }
    // The reader must go before the receive below, which would otherwise wait for an event that is
    // not coming.
    reader->reset();
    EXPECT_FALSE(next_event().has_value());  // one event, then the channel closes
    const auto text = log.text();
    // The query carries the signature that grants access to the song, so no log line may contain
    // it.
    EXPECT_EQ(text.find("Signature="), std::string::npos);
    EXPECT_NE(text.find("Opening HTTP stream for song s1 using url"), std::string::npos);
    EXPECT_NE(text.find("Download progress of track s1: "), std::string::npos);
    EXPECT_NE(text.find("Completed download of track s1"), std::string::npos);
}

// The lambda names the two instances Plain and Tls. The full test name then reads like Name/Tls,
// with the slash that SetUp flattens.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, RemoteSong, ::testing::Values(TestServer::Tls::Off, TestServer::Tls::On),
                         [](const auto& info) { return info.param == TestServer::Tls::On ? "Tls" : "Plain"; });

TEST_F(SongReaderTest, FirstReadWaitsForFiveSecondsOfAudio) {
    server->add("/s1", Route{.body = pattern_body(2'400'000), .bytes_per_second = 4'000'000});
    auto reader = open(song("s1", server->url("/s1"), 240s));  // prefetch: 50,000 bytes
    ASSERT_TRUE(reader.has_value());
    std::vector<std::byte> one(1);
    // A single byte is asked for, yet the read returns only after the prefetch: 2,400,000 bytes /
    // 240 s = 10,000 a second, times 5 s = 50,000 bytes.
    ASSERT_EQ((*reader)->read(one).value(), 1u);
    auto shared = dynamic_cast<RemoteSongReader&>(**reader).song_download();
    // Held to the end of the test. Locals are destroyed in reverse order, so the lock is released
    // before the reader goes.
    std::lock_guard lock(shared->mutex);
    EXPECT_GE(get_download_progress(shared->download).value(), 4999ms);  // 5 s, less float rounding
}

TEST_F(SongReaderTest, SeekAheadRestartsTheDownloadThere) {
    const auto body = pattern_body(3'000'000);
    server->add("/s1", Route{.body = body, .bytes_per_second = 2'000'000});
    auto reader = open(song("s1", server->url("/s1")));
    ASSERT_TRUE(reader.has_value());
    // At 2,000,000 bytes a second this position is about a second away, so waiting for it and
    // asking for it anew are clearly different paths.
    ASSERT_EQ((*reader)->seek(2'000'000, cadro::SeekWhence::Start).value(), 2'000'000u);
    std::vector<std::byte> buf(100);
    ASSERT_EQ((*reader)->read(buf).value(), 100u);
    // Comparing the content shows that the bytes of the second answer were stored at their own
    // offset, not at the start.
    EXPECT_EQ(std::memcmp(buf.data(), body.data() + 2'000'000, 100), 0);
    bool ranged = false;
    // The list also holds the first request, made by the open, so the ranged one is searched for
    // instead of expected at a fixed place.
    for (const auto& r : server->requests()) ranged |= r.range == "bytes=2000000-";
    EXPECT_TRUE(ranged);
}

TEST_F(SongReaderTest, StallOfTheDefaultFiveSecondsSendsLoadFailedOnceAndCancels) {
    server->add("/s1", Route{.body = pattern_body(2'400'000), .stall_after = 100'000});
    // Declared before the reader and therefore destroyed after it: the stream config keeps a bare
    // pointer to the clock.
    runtime::ManualClock clock;
    stream.clock = &clock;
    auto reader = open(song("s1", server->url("/s1")), DownloadMonitorConfig{});
    ASSERT_TRUE(reader.has_value());
    // The download stands at 100,000 bytes (10 s of the song) from now on.
    std::vector<std::byte> head(100'000);
    std::size_t got = 0;
    // A read may return less than asked for. Taking all 100,000 bytes before the clock moves makes
    // sure they have arrived; a late one would count as progress in a later check and put off the
    // verdict.
    while (got < head.size()) {
        auto n = (*reader)->read(std::span(head).subspan(got));
        ASSERT_TRUE(n.has_value() && *n > 0);
        got += *n;
    }
    // Each advance runs one check: the first sees the progress, the next nine
    // add up 4.5 s without a gain.
    for (int i = 0; i < 10; ++i) clock.advance(500ms);
    // No Loaded either: ten seconds of a 240 s song are not enough for it.
    EXPECT_FALSE(events.try_recv().has_value());
    // The eleventh check: ten intervals of 500 ms since the last gain make the full 5 s.
    clock.advance(500ms);
    EXPECT_EQ(events.try_recv().value(), SongReaderEvent{SongReaderEventType::LoadFailed});
    auto shared = dynamic_cast<RemoteSongReader&>(**reader).song_download();
    {
        std::lock_guard lock(shared->mutex);
        EXPECT_EQ(get_download_status(shared->download).value(), DownloadStatus::Cancelled);
    }
    // The download is cancelled: reading on is an error, never the end.
    std::vector<std::byte> buf(16);
    EXPECT_FALSE((*reader)->read(buf).has_value());
    // Time for ten more checks. A monitor still running would have reached the stall limit again.
    clock.advance(5s);  // no second event
    reader->reset();
    EXPECT_FALSE(next_event().has_value());
    EXPECT_NE(log.text().find("Song s1 stream stalled for over 5s, emitting LOAD_FAILED event"), std::string::npos);
}

// A slow-loris server (one byte every half second) ends in LoadFailed at the
// default stall limit, with and without an announced length: neither the
// song-time threshold nor an unknown rate keeps it loading.
TEST_F(SongReaderTest, SlowLorisSendsLoadFailedAtTheStallLimit) {
    // 352,800 bytes / 2 s = 176,400 a second. An eighth of that is the 22,050 bytes a second named
    // in the log line at the end.
    const auto body = pattern_body(352'800);  // 2 s of CD-quality audio
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "no length" : "with length");
        // The rate is in real time and the loop below takes far less than the 5.5 s it simulates,
        // so hardly a byte arrives between checks.
        server->add("/s1", Route{.body = body, .chunked = chunked, .bytes_per_second = 2});
        runtime::ManualClock clock;
        stream.clock = &clock;
        // The fixture's sender can be given away only once, so each round has its own channel and
        // calls song_reader_open directly.
        auto [tx, rx] = runtime::unbounded_channel<SongReaderEvent>();
        auto reader = song_reader_open(song("s1", server->url("/s1"), 2s), root / "tmp", DownloadMonitorConfig{},
                                       event_sender(std::move(tx)), stream);
        ASSERT_TRUE(reader.has_value()) << reader.error().message;
        // As in the stall test, the first check sets the starting point and nine more make 4.5 s;
        // the next advance reaches 5 s.
        for (int i = 0; i < 10; ++i) clock.advance(500ms);
        EXPECT_FALSE(rx.try_recv().has_value());
        clock.advance(500ms);
        EXPECT_EQ(rx.try_recv().value(), SongReaderEvent{SongReaderEventType::LoadFailed});
        std::vector<std::byte> buf(16);
        EXPECT_FALSE((*reader)->read(buf).has_value()) << "cancelled: an error, never the end";
        // Ends this round's monitor before its clock goes out of scope and lets the channel close
        // for the receive below.
        reader->reset();
        EXPECT_FALSE(rx.blocking_recv().has_value());
    }
    EXPECT_NE(log.text().find("Song s1 stream stalled for over 5s (less than 22050 bytes a second), emitting LOAD_FAILED"),
              std::string::npos);
}

// A server that stalls after every 100 kB (each answer, first or asked
// again) delivers less than an eighth of the song's rate: the load fails at
// the stall limit instead of crawling on through retries.
TEST_F(SongReaderTest, ServerStallingAfterEvery100kBFailsInsteadOfCrawling) {
    const auto body = pattern_body(1'411'200);  // 8 s of CD-quality audio: 22,050 bytes a second at least
    server->add("/s1", Route{.body = body, .stall_every = 100'000});
    runtime::ManualClock clock;
    stream.clock = &clock;
    // Even if a retry came after each delay, 100,000 bytes per 5 s are 20,000 a second, still
    // under the 22,050 required.
    stream.retry_delay = 5000ms;
    auto reader = open(song("s1", server->url("/s1"), 8s), DownloadMonitorConfig{});
    ASSERT_TRUE(reader.has_value());
    // Every answer's 100 kB (0.567 s of the song each) are stored before the
    // clock moves on, as a fast server would have them by then.
    auto shared = dynamic_cast<RemoteSongReader&>(**reader).song_download();
    // Turns the number of requests seen so far into the song time they must have stored, and polls
    // until the download reports it. One answer gives 100,000 / 176,400 - 0.001 = 0.566 s; the
    // millisecond allows for rounding, and the minimum caps the sum at the whole body.
    auto wait_answers = [&] {
        const auto answers = server->requests().size();
        const auto want = std::chrono::duration_cast<Duration>(
            std::chrono::duration<double>(std::min<double>(100'000.0 * answers, body.size()) / 176'400.0 - 0.001));
        // Measured on the real clock, because the manual one stands still during this wait.
        const auto deadline = std::chrono::steady_clock::now() + test_time::scaled(10s);
        for (;;) {
            {
                // The lock covers the look at the progress alone. Kept through the sleep, it would
                // hold up the download that is being waited for.
                std::lock_guard lock(shared->mutex);
                if (get_download_progress(shared->download).value() >= want) return true;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
    };
    ASSERT_TRUE(wait_answers()) << "the first 100 kB never came";
    // One clock judges: the verdict at the stall limit after the first check,
    // and no retry racing it (the retry delay is as long as the stall limit).
    for (int i = 0; i < 10; ++i) {
        clock.advance(500ms);
        ASSERT_FALSE(events.try_recv().has_value()) << "check " << i;
        // Counts the requests anew, so an answer begun since the last check would also be stored
        // in full before time moves on.
        ASSERT_TRUE(wait_answers());
    }
    clock.advance(500ms);
    EXPECT_EQ(events.try_recv().value(), SongReaderEvent{SongReaderEventType::LoadFailed});
    // The verdict fell on the first answer alone: no retry had been sent by then.
    EXPECT_EQ(server->requests().size(), 1u);
    reader->reset();
    EXPECT_FALSE(next_event().has_value());
}

TEST_F(SongReaderTest, NoFirstSecondOfAudioWithinTheLoadLimitSendsLoadFailed) {
    server->add("/s1", Route{.body = pattern_body(352'800), .bytes_per_second = 2});
    runtime::ManualClock clock;
    stream.clock = &clock;
    // A stall limit of one hour keeps that rule out of the way, so only the 30 s limit for the
    // first second of audio can end this load. Fields not named keep their defaults.
    DownloadMonitorConfig monitor{.check_interval = 500ms, .stall_timeout = 1h};
    auto reader = open(song("s1", server->url("/s1"), 2s), monitor);
    ASSERT_TRUE(reader.has_value());
    // 59 checks of 500 ms come to 29.5 s, one short of the limit. At two bytes a second the
    // 176,400 bytes of one second of audio are far out of reach.
    for (int i = 0; i < 59; ++i) clock.advance(500ms);
    EXPECT_FALSE(events.try_recv().has_value());
    clock.advance(500ms);  // 30 s
    EXPECT_EQ(events.try_recv().value(), SongReaderEvent{SongReaderEventType::LoadFailed});
    EXPECT_NE(log.text().find("Song s1 stream made no second of audio ready within 30s, emitting LOAD_FAILED event"),
              std::string::npos);
}

TEST_F(SongReaderTest, SongOfDurationZeroLoadsAtTheFirstCheck) {
    // The body stops after 1000 of 500,000 bytes, so the event cannot come from a completed
    // download: with no song time to wait for, the little that is there is enough.
    server->add("/s1", Route{.body = pattern_body(500'000), .stall_after = 1000});
    auto reader = open(song("s1", server->url("/s1"), Duration{0}));
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(next_event(), SongReaderEvent{SongReaderEventType::Loaded});
}

TEST_F(SongReaderTest, DroppingTheReaderCancelsAndLeavesNoTemporaryFile) {
    server->add("/s1", Route{.body = pattern_body(2'400'000), .stall_after = 200'000});
    auto reader = open(song("s1", server->url("/s1")), DownloadMonitorConfig{});
    ASSERT_TRUE(reader.has_value());
    auto& remote = dynamic_cast<RemoteSongReader&>(**reader);
    // Taken before the reset, which leaves `remote` referring to a destroyed reader.
    const auto temp = remote.temp_path();
    ASSERT_TRUE(temp.has_value());
    EXPECT_EQ(temp->parent_path(), root / "tmp");
    EXPECT_TRUE(std::filesystem::exists(*temp));
    // This handle keeps the download state alive past its reader, so the status can still be
    // looked at after the reset.
    auto shared = remote.song_download();
    reader->reset();
    // Neither Loaded nor LoadFailed: a drop by the owner is not a failure. The receive also waits
    // until the monitor has let go of its sender.
    EXPECT_FALSE(next_event().has_value());  // no event, the monitor ended
    EXPECT_TRUE(std::filesystem::is_empty(root / "tmp"));
    {
        std::lock_guard lock(shared->mutex);
        EXPECT_EQ(get_download_status(shared->download).value(), DownloadStatus::Cancelled);
    }
    EXPECT_NE(log.text().find("Cancelled download of song s1"), std::string::npos);
}

// No route is added, so the server answers with an error status. The open itself reports this, as
// an error of kind Other and not NotFound, and the message leaves out the signed query.
TEST_F(SongReaderTest, ErrorStatusFailsTheOpenWithoutEventOrQuery) {
    auto reader = open(song("s1", server->url("/missing?Expires=1&Signature=abc")));
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().kind, IoErrorKind::Other);
    EXPECT_TRUE(reader.error().message.starts_with("Failed to open HTTP stream: ")) << reader.error().message;
    EXPECT_EQ(reader.error().message.find("Signature="), std::string::npos);
    EXPECT_FALSE(next_event().has_value());
    const auto text = log.text();
    EXPECT_NE(text.find("Failed to open HTTP stream for song s1 using url"), std::string::npos);
    // A failed open goes through the cancel step as well, which has to cope with there being no
    // download yet.
    EXPECT_NE(text.find("No download to cancel for track s1"), std::string::npos);
    EXPECT_EQ(text.find("Signature="), std::string::npos);
}

TEST_F(SongReaderTest, ConnectionRefusedFailsTheOpen) {
    // The address is known only while the server exists. Resetting it afterwards leaves a port
    // where nothing listens.
    const auto url = server->url("/s1?Signature=abc");
    server.reset();
    auto reader = open(song("s1", url));
    ASSERT_FALSE(reader.has_value());
    EXPECT_TRUE(reader.error().message.starts_with("Failed to open HTTP stream: "));
    EXPECT_EQ(log.text().find("Signature="), std::string::npos);
}

TEST_F(SongReaderTest, MissingStorageFolderFailsTheOpen) {
    server->add("/s1", Route{.body = "abc"});
    // Calls song_reader_open itself because open() always passes the existing tmp folder. The
    // reader must report the absent one, not create it.
    auto reader = song_reader_open(song("s1", server->url("/s1")), root / "no-such-folder", kSteadyMonitor,
                                   std::move(sender), stream);
    ASSERT_FALSE(reader.has_value());
    EXPECT_TRUE(reader.error().message.starts_with("Storage creation failure: ")) << reader.error().message;
    EXPECT_FALSE(next_event().has_value());
    EXPECT_FALSE(std::filesystem::exists(root / "no-such-folder"));
}

TEST_F(SongReaderTest, BodyWithoutLengthLoadsAfterItCompletes) {
    const auto body = pattern_body(400'000);
    server->add("/s1", Route{.body = body, .chunked = true, .bytes_per_second = 4'000'000});
    auto reader = open(song("s1", server->url("/s1"), 10s));
    ASSERT_TRUE(reader.has_value());
    // A chunked answer announces no length, so the size is unknown and there is no end to seek
    // from. Reading forward still works and stops at the real end.
    EXPECT_FALSE((*reader)->byte_len().has_value());
    EXPECT_FALSE((*reader)->seek(0, cadro::SeekWhence::End).has_value());
    EXPECT_EQ(read_all(**reader).value(), body);
    EXPECT_EQ(next_event(), SongReaderEvent{SongReaderEventType::Loaded});
}

}  // namespace
}  // namespace qv::song

namespace qv::song {
namespace {

TEST(SongReaderOpenTask, OpensOnTheBlockingPool) {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("qv-song-task-{}", ::getpid());
    std::filesystem::create_directories(dir / "songs");
    std::ofstream(dir / "songs" / "s1.tirv", std::ios::binary) << "abc";
    // The pool goes first: its thread may still be inside workers.post().
    runtime::ThreadPool workers(1, "song-task");
    runtime::BlockingPool pool("song-open");
    auto [tx, rx] = runtime::unbounded_channel<SongReaderEvent>();
    // The sender moves into the task. Waiting yields two layers: the outer result tells whether
    // the task ran to its end, the inner one whether the open succeeded.
    auto joined = runtime::spawn(workers, song_reader_open_on(pool, song_new("s1", std::nullopt, dir, std::nullopt),
                                                              std::nullopt, std::nullopt, event_sender(std::move(tx))))
                      .wait();
    ASSERT_TRUE(joined.has_value()) << joined.error().text;
    auto& reader = *joined;
    ASSERT_TRUE(reader.has_value()) << reader.error().message;
    EXPECT_EQ((*reader)->byte_len(), 3u);
    EXPECT_EQ(rx.blocking_recv(), SongReaderEvent{SongReaderEventType::Loaded});
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::song
