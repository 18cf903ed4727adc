/*
 * Serves known bodies from a TestServer and checks that StreamingDownload hands back the right
 * bytes while the test seeks, stalls, cancels or drops it. A test adds a Route, opens the
 * download, reads through read_all() or read_n(), and then compares the bytes with pattern_body()
 * and the requests with those the server recorded. Stalls are timed by a manual clock, so a test
 * first waits in ProgressLog until the bytes before the stall are stored and then advances the
 * clock. The last two tests open streams against a port that never answers.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/http/streaming_download.hpp"
#include "platform/http/test_server/test_server.hpp"
#include "platform/runtime/testing/time_scale.hpp"

namespace qv::http {
namespace {

using namespace std::chrono_literals;
using testing::Route;
using testing::TestServer;

// Bytes that give away a wrong offset: byte 0 is 0, byte 1 is 131, and byte 256 is 1 rather than 0
// again because i / 251 has grown by one. The sequence repeats after 256 * 251 = 64,256 bytes, so
// two offsets that differ by a multiple of that hold equal data and cannot be told apart.
std::string pattern_body(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return s;
}

// A read of 0 bytes means the end of the body. An error discards what was read before it, so a
// test sees either everything from the current position or the failure.
std::expected<std::string, HttpError> read_all(StreamingDownload& d, std::size_t chunk = 64 * 1024) {
    std::string out;
    std::vector<std::byte> buf(chunk);
    for (;;) {
        auto n = d.read(buf);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return out;
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
}

// Leaves the reader exactly `count` bytes further on, unless the body ends first; then the result
// is shorter but still not an error.
std::expected<std::string, HttpError> read_n(StreamingDownload& d, std::size_t count) {
    std::string out;
    std::vector<std::byte> buf(count);
    while (out.size() < count) {
        // Asks for no more than is still missing. After 300 of 1000 bytes the next read asks for
        // 700; a full buffer could swallow bytes that the test's next read expects.
        auto n = d.read(std::span(buf).first(count - out.size()));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    return out;
}

// Records what the progress callback reported.
struct ProgressLog {
    // Guards max_position and completes, which the callback writes while the test may be waiting
    // on them.
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t max_position = 0;
    int completes = 0;
    // The callback keeps a pointer to this log, so the log must outlive the download. Tests
    // declare it before the download, which is therefore destroyed first.
    ProgressCallback callback() {
        return [this](StreamState state, std::uint64_t position) {
            {
                std::lock_guard lock(mutex);
                // The highest position is kept, not the latest, so a lower one reported afterwards
                // cannot undo what a waiter has been promised.
                max_position = std::max(max_position, position);
                if (state == StreamState::Complete) ++completes;
            }
            changed.notify_all();
        };
    }
    // The last bytes can be read before the transfer itself has ended.
    bool wait_complete(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        // The condition is tested before sleeping, so a Complete that came earlier is not missed.
        // False means the limit passed first.
        return changed.wait_for(lock, limit, [&] { return completes > 0; });
    }
    std::uint64_t max() {
        std::lock_guard lock(mutex);
        return max_position;
    }
};

// Gives each test its own server and clock. A download held in a test body is destroyed before
// these members, so the clock pointer in its settings stays valid for its whole life.
class StreamingDownloadTest : public ::testing::Test {
protected:
    void SetUp() override { server = TestServer::start(); }

    // Sends the first request and turns its stream into a download. Any failure is recorded here
    // and gives null, so callers assert on the pointer before using it.
    std::unique_ptr<StreamingDownload> open(const std::string& path, StreamSettings settings = {}) {
        auto stream = open_stream(server->url(path), client);
        EXPECT_TRUE(stream.has_value()) << stream.error().message;
        if (!stream) return nullptr;
        // Stall limits run on the test's clock: a loaded machine's pause is
        // never a stall, and a stall is exactly as long as the test says.
        if (!settings.clock) settings.clock = &clock;
        auto d = StreamingDownload::create(std::move(*stream), std::move(settings));
        EXPECT_TRUE(d.has_value()) << d.error().message;
        return d ? std::move(*d) : nullptr;
    }

    // The Range values in the order the server recorded them, with an empty string for a request
    // that had none. The first entry belongs to the request made by open().
    std::vector<std::string> ranges() const {
        std::vector<std::string> out;
        for (const auto& r : server->requests()) out.push_back(r.range);
        return out;
    }

    // Waits until the download has stored `bytes` (it stalls there).
    static void wait_stored(ProgressLog& progress, std::uint64_t bytes) {
        // Call this before advancing the clock. The limit of 10 s below is real time, because the
        // manual clock stands still while bytes arrive.
        std::unique_lock lock(progress.mutex);
        // A failed ASSERT leaves just this helper, not the calling test, which goes on with the
        // failure recorded.
        ASSERT_TRUE(progress.changed.wait_for(lock, 10s, [&] { return progress.max_position >= bytes; }));
    }

    // Moves when a test calls advance(), so a retry delay can be approached to the millisecond.
    runtime::ManualClock clock;
    std::unique_ptr<TestServer> server;
    ClientOptions client;
};


TEST_F(StreamingDownloadTest, ThrottledBodyReadsWholeAndCompletesOnce) {
    const auto body = pattern_body(1'000'000);
    // At this rate the body takes about 125 ms, long enough for reads to catch up with the
    // transfer and have to wait.
    server->add("/song", Route{.body = body, .bytes_per_second = 8'000'000});
    ProgressLog progress;
    auto d = open("/song?Signature=s", StreamSettings{.on_progress = progress.callback()});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->content_length(), body.size());
    auto all = read_all(*d, 10'000);
    ASSERT_TRUE(all.has_value()) << all.error().message;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both megabyte strings on a
    // mismatch.
    EXPECT_TRUE(all.value() == body);
    EXPECT_TRUE(progress.wait_complete(10s));
    // Dropped before counting, so a second Complete reported at any time up to here is counted
    // too.
    d.reset();
    EXPECT_EQ(progress.completes, 1);
    EXPECT_EQ(progress.max(), body.size());
    // A slow but steady body is never requested again.
    EXPECT_EQ(server->requests().size(), 1u);
}

// The callback may use the download's const side: no lock of the download is
// held while it runs. Complete is heard before a read returns the end, with
// and without an announced length (the two ways a download completes).
TEST_F(StreamingDownloadTest, ProgressCallbackRunsUnlockedAndHearsCompleteBeforeTheEnd) {
    const auto body = pattern_body(300'000);
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with length");
        server->add("/song", Route{.body = body, .chunked = chunked});
        std::mutex mutex;
        std::condition_variable created;
        StreamingDownload* self = nullptr;
        int completes = 0;
        bool unlocked = false;
        std::future<std::optional<std::uint64_t>> length;
        // Captures the locals above by reference. They are declared before the download, so they
        // are still there for a callback that runs while it is being destroyed.
        auto callback = [&](StreamState state, std::uint64_t) {
            if (state != StreamState::Complete) return;
            StreamingDownload* d = nullptr;
            {
                // The body may be complete before create() has returned.
                std::unique_lock lock(mutex);
                ++completes;
                // Waiting releases the mutex, which the test thread needs in order to set self. If
                // self is not set within 10 s, d stays null and unlocked stays false, which fails
                // the test below.
                created.wait_for(lock, 10s, [&] { return self != nullptr; });
                d = self;
            }
            if (!d) return;
            // On another thread, so a lock held here shows as a timeout, not a
            // hang; the future outlives the callback for the same reason.
            length = std::async(std::launch::async, [d] { return d->content_length(); });
            const bool ready = length.wait_for(5s) == std::future_status::ready;
            // The mutex was released during the query above and is taken again just to publish the
            // result, which the test thread reads under the same mutex.
            std::lock_guard lock(mutex);
            unlocked = ready;
        };
        auto d = open("/song", StreamSettings{.on_progress = callback});
        ASSERT_TRUE(d);
        {
            std::lock_guard lock(mutex);
            self = d.get();
        }
        created.notify_all();
        auto all = read_all(*d);
        ASSERT_TRUE(all.has_value()) << all.error().message;
        EXPECT_TRUE(all.value() == body);
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(completes, 1) << "Complete is reported before the end is read";
            EXPECT_TRUE(unlocked);
        }
        // The query uses a plain pointer to the download, so it must have finished before the
        // reset. The future is not valid if the callback gave up before starting it.
        if (length.valid()) length.wait();
        d.reset();
    }
}

// 200,000 bytes at 2,000,000 a second take about 100 ms. A read that ignored the prefetch would
// return its single byte long before that much had been reported.
TEST_F(StreamingDownloadTest, FirstReadWaitsForThePrefetch) {
    server->add("/song", Route{.body = pattern_body(600'000), .bytes_per_second = 2'000'000});
    ProgressLog progress;
    auto d = open("/song", StreamSettings{.prefetch_bytes = 200'000, .on_progress = progress.callback()});
    ASSERT_TRUE(d);
    std::vector<std::byte> one(1);
    ASSERT_EQ(d->read(one).value_or(0), 1u);
    EXPECT_GE(progress.max(), 200'000u);
}

// Chunked, so the length is not announced and the prefetch cannot be shortened in advance. The end
// of the body has to release the reader, or this read would wait for 995,000 bytes that do not
// exist.
TEST_F(StreamingDownloadTest, PrefetchLongerThanTheBodyWaitsForItsEnd) {
    const auto body = pattern_body(5000);
    server->add("/song", Route{.body = body, .chunked = true});
    auto d = open("/song", StreamSettings{.prefetch_bytes = 1'000'000});
    ASSERT_TRUE(d);
    auto all = read_all(*d);
    ASSERT_TRUE(all.has_value()) << all.error().message;
    EXPECT_TRUE(all.value() == body);
}

TEST_F(StreamingDownloadTest, SeekAheadRestartsWithARangeRequest) {
    const auto body = pattern_body(2'000'000);
    // Streaming up to offset 1,500,000 would take 1.5 s at this rate, so the seek target is far
    // ahead of what has arrived.
    server->add("/song", Route{.body = body, .bytes_per_second = 1'000'000});
    auto d = open("/song");
    ASSERT_TRUE(d);
    ASSERT_EQ(d->seek(1'500'000, SeekFrom::Start).value_or(0), 1'500'000u);
    auto part = read_n(*d, 1000);
    ASSERT_TRUE(part.has_value()) << part.error().message;
    EXPECT_TRUE(part.value() == body.substr(1'500'000, 1000));
    const auto r = ranges();
    // Searched for rather than expected at a fixed index, since what matters is that a request
    // from the seek target to the end was made.
    EXPECT_NE(std::find(r.begin(), r.end(), "bytes=1500000-"), r.end());
}

// The seek leaves a gap between what the first response had stored and byte 300,000. Reading from
// 0 afterwards crosses that gap, so the comparison fails if the download takes the gap for stored
// data.
TEST_F(StreamingDownloadTest, BytesSkippedBySeekingAreFetchedLater) {
    const auto body = pattern_body(400'000);
    server->add("/song", Route{.body = body, .bytes_per_second = 2'000'000});
    // A prefetch of one byte lets a read return as soon as there is data, so the test depends on
    // the seeks and not on the default prefetch.
    auto d = open("/song", StreamSettings{.prefetch_bytes = 1});
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->seek(300'000, SeekFrom::Start).has_value());
    ASSERT_TRUE(read_n(*d, 100'000).has_value());
    ASSERT_TRUE(d->seek(0, SeekFrom::Start).has_value());
    auto all = read_all(*d);
    ASSERT_TRUE(all.has_value()) << all.error().message;
    EXPECT_TRUE(all.value() == body);
}

// The server answers a Range with 200 and the whole body, so its first byte is byte 0 and not byte
// 700,000. Storing it at the offset asked for would hand the reader the start of the song.
TEST_F(StreamingDownloadTest, RangeAnsweredWith200IsReadFromTheRightOffset) {
    const auto body = pattern_body(800'000);
    server->add("/song", Route{.body = body, .ignore_range = true, .bytes_per_second = 4'000'000});
    auto d = open("/song", StreamSettings{.prefetch_bytes = 1});
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->seek(700'000, SeekFrom::Start).has_value());
    auto part = read_n(*d, 50'000);
    ASSERT_TRUE(part.has_value()) << part.error().message;
    EXPECT_TRUE(part.value() == body.substr(700'000, 50'000));
    // 1000 before the end of 800,000 is offset 799,000, and the read then runs to the end.
    ASSERT_TRUE(d->seek(-1000, SeekFrom::End).has_value());
    auto tail = read_all(*d);
    ASSERT_TRUE(tail.has_value());
    EXPECT_TRUE(tail.value() == body.substr(body.size() - 1000));
    // One ignored Range is enough: later seeks do not keep restarting.
    EXPECT_LE(server->requests().size(), 2u);
}

TEST_F(StreamingDownloadTest, ChunkedBodyWithoutLength) {
    const auto body = pattern_body(300'000);
    // At this rate the body takes about 100 ms, so the transfer is still under way when the length
    // is checked below.
    server->add("/song", Route{.body = body, .chunked = true, .bytes_per_second = 3'000'000});
    auto d = open("/song");
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->content_length().has_value());
    // There is no known end to count back from, so the seek must fail. It must also leave the
    // position at 0, as the whole body is read next.
    auto end = d->seek(0, SeekFrom::End);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind, HttpErrorKind::InvalidSeek);
    auto all = read_all(*d);
    ASSERT_TRUE(all.has_value()) << all.error().message;
    EXPECT_TRUE(all.value() == body);
    // Once the end has been reached, the number of bytes received is the length.
    EXPECT_EQ(d->content_length(), body.size());
}

// The 65,536 byte body is well below the limit, so the limit can be crossed only because the route
// goes on sending.
TEST_F(StreamingDownloadTest, EndlessBodyFailsAtTheLimit) {
    server->add("/song", Route{.body = pattern_body(64 * 1024), .endless = true});
    auto d = open("/song", StreamSettings{.max_body_bytes = 1'000'000});
    ASSERT_TRUE(d);
    auto all = read_all(*d);
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().kind, HttpErrorKind::Transfer);
    EXPECT_NE(all.error().message.find("longer than 1000000 bytes"), std::string::npos) << all.error().message;
    // The file is still there because the failed download object is alive. The piece that crosses
    // the limit must not have been written beyond it.
    EXPECT_LE(std::filesystem::file_size(d->temp_path()), 1'000'000u);
    EXPECT_EQ(server->requests().size(), 1u) << "a body over the limit is not asked for again";
}

// The answer to the seek says it starts at byte 0 although 1,500,000 was asked for. Accepting it
// would put the wrong bytes under the reader, so the download has to fail and name both offsets.
TEST_F(StreamingDownloadTest, PartStartingElsewhereThanAskedFailsTheDownload) {
    const auto body = pattern_body(2'000'000);
    server->add("/song", Route{.body = body, .bytes_per_second = 1'000'000, .wrong_range_start = true});
    auto d = open("/song", StreamSettings{.prefetch_bytes = 1});
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->seek(1'500'000, SeekFrom::Start).has_value());
    auto part = read_n(*d, 1000);
    ASSERT_FALSE(part.has_value());
    EXPECT_EQ(part.error().kind, HttpErrorKind::Transfer);
    EXPECT_NE(part.error().message.find("bytes from 0 when asked for bytes from 1500000"), std::string::npos)
        << part.error().message;
    // The opening request and the one for the seek; the mismatch is not followed by another
    // attempt.
    EXPECT_EQ(server->requests().size(), 2u);
}

// A 206 that does not say where its bytes lie is never written at the offset
// asked for: the body is asked for again from its start, without Range.
// Reached by a retry after a stall and by a seek.
TEST_F(StreamingDownloadTest, PartWithoutContentRangeIsAskedForWholeAndNeverMisplaced) {
    const auto body = pattern_body(400'000);
    for (const bool by_seek : {false, true}) {
        SCOPED_TRACE(by_seek ? "seek" : "retry after a stall");
        // A new server for each pass, so that ranges() starts empty and its indexes below hold for
        // both.
        server = TestServer::start();
        // In the seek pass the rate keeps byte 300,000 about 300 ms away, so the seek gets ahead
        // of the data and needs a Range request.
        Route route{.body = body, .bytes_per_second = by_seek ? 1'000'000u : 0u, .range_without_content_range = true};
        if (!by_seek) {
            route.stall_after = 100'000;
            // One stalling response is enough to cause the retry; the later ones must run to their
            // end for the body to be read.
            route.stalling_responses = 1;
        }
        server->add("/song", route);
        ProgressLog progress;
        auto d = open("/song", StreamSettings{.prefetch_bytes = 1, .on_progress = progress.callback()});
        ASSERT_TRUE(d);
        std::string expect_range;
        if (by_seek) {
            ASSERT_TRUE(d->seek(300'000, SeekFrom::Start).has_value());
            auto part = read_n(*d, 1000);
            ASSERT_TRUE(part.has_value()) << part.error().message;
            EXPECT_TRUE(part.value() == body.substr(300'000, 1000));
            // Back to the start, so that both passes read the whole body below. In the stall pass
            // nothing has been read yet.
            ASSERT_TRUE(d->seek(0, SeekFrom::Start).has_value());
            expect_range = "bytes=300000-";
        } else {
            wait_stored(progress, 100'000);
            clock.advance(5s);
            expect_range = "bytes=100000-";
        }
        auto all = read_all(*d);
        ASSERT_TRUE(all.has_value()) << all.error().message;
        EXPECT_EQ(all->size(), body.size());
        EXPECT_TRUE(all.value() == body);
        // Shows misplaced bytes even where the reader would not meet them: the whole body written
        // at 300,000 would leave a file of 700,000 bytes.
        EXPECT_EQ(std::filesystem::file_size(d->temp_path()), body.size());
        const auto r = ranges();
        // Stops the test before the indexing below if a request is missing.
        ASSERT_GE(r.size(), 3u);
        EXPECT_EQ(r[0], "");
        EXPECT_EQ(r[1], expect_range);
        EXPECT_EQ(r[2], "") << "asked for again from the start, without Range";
        EXPECT_EQ(r.size(), 3u) << "one restart is enough";
    }
}

// A body without a length, retried after a stall, goes on from the right
// byte: the part's Content-Range ("bytes 100000-299999/*") says where.
TEST_F(StreamingDownloadTest, ChunkedBodyRetriedAfterAStallGoesOnWhereItStopped) {
    const auto body = pattern_body(300'000);
    server->add("/song", Route{.body = body, .chunked = true, .stall_after = 100'000, .stalling_responses = 1});
    ProgressLog progress;
    auto d = open("/song", StreamSettings{.prefetch_bytes = 1, .on_progress = progress.callback()});
    ASSERT_TRUE(d);
    wait_stored(progress, 100'000);
    clock.advance(5s);
    auto all = read_all(*d);
    ASSERT_TRUE(all.has_value()) << all.error().message;
    EXPECT_TRUE(all.value() == body);
    // The part's Content-Range gives no total, so the length has to follow from where the body
    // ended: 100,000 bytes from the first response and 200,000 from the second.
    EXPECT_EQ(d->content_length(), body.size());
    const auto r = ranges();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1], "bytes=100000-");
}

// Pins the default delay from both sides. At 4,999 ms after the last byte there must still be one
// request, and the next millisecond must bring the second.
TEST_F(StreamingDownloadTest, StalledTransferIsRetriedFromTheReachedOffsetAfterTheDefaultDelay) {
    const auto body = pattern_body(300'000);
    server->add("/song", Route{.body = body, .stall_after = 100'000, .stalling_responses = 1});
    ProgressLog progress;
    auto d = open("/song", StreamSettings{.prefetch_bytes = 1, .on_progress = progress.callback()});
    ASSERT_TRUE(d);
    wait_stored(progress, 100'000);
    clock.advance(4999ms);
    // These bytes are already stored, so they can be read during the stall. Reading them must not
    // count as activity, or the delay would begin again and the last millisecond would not be
    // enough.
    ASSERT_TRUE(read_n(*d, 100'000).has_value());
    EXPECT_EQ(server->requests().size(), 1u) << "not asked again before 5 s without a byte";
    clock.advance(1ms);
    auto rest = read_all(*d);
    ASSERT_TRUE(rest.has_value()) << rest.error().message;
    EXPECT_TRUE(rest.value() == body.substr(100'000));
    const auto r = ranges();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "");
    EXPECT_EQ(r[1], "bytes=100000-");
}

// Retried only when asked: its owner's clock judges silence. Progress counts
// every stored byte and what the reader has (read or ready at its position).
TEST_F(StreamingDownloadTest, RetryOnRequestAsksAgainOnlyWhenTold) {
    const auto body = pattern_body(300'000);
    server->add("/song", Route{.body = body, .stall_after = 100'000, .stalling_responses = 1});
    ProgressLog progress;
    auto d = open("/song", StreamSettings{.prefetch_bytes = 1, .retry_on_request = true, .on_progress = progress.callback()});
    ASSERT_TRUE(d);
    wait_stored(progress, 100'000);
    ASSERT_TRUE(read_n(*d, 40'000).has_value());
    ASSERT_TRUE(read_n(*d, 60'000).has_value());  // waits until the 100,000 bytes are readable
    EXPECT_EQ(d->progress().received, 100'000u);
    EXPECT_EQ(d->progress().ready, 100'000u) << "100,000 read, none ready beyond";
    // Seeking back does not take away from what counts as read; it adds the stored bytes that are
    // now ready again, from 40,000 to 100,000.
    ASSERT_TRUE(d->seek(40'000, SeekFrom::Start).has_value());
    EXPECT_EQ(d->progress().ready, 160'000u) << "100,000 read and 60,000 ready at the position";
    // Far longer than the default 5 s, so a retry driven by the clock would have shown up by now.
    clock.advance(1h);
    ASSERT_TRUE(d->seek(0, SeekFrom::Current).has_value());  // a round trip through the download's lock
    EXPECT_EQ(server->requests().size(), 1u) << "silence alone asks nothing";
    d->retry_now();
    auto rest = read_all(*d);
    ASSERT_TRUE(rest.has_value()) << rest.error().message;
    EXPECT_TRUE(rest.value() == body.substr(40'000));
    const auto r = ranges();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1], "bytes=100000-");
    // 100,000 bytes before the stall and 200,000 after it. Fetching from the start again would
    // have counted 400,000.
    EXPECT_EQ(d->progress().received, body.size());
}

TEST_F(StreamingDownloadTest, ReadsAfterAFailedRetryAreErrors) {
    server->add("/song", Route{.body = pattern_body(200'000), .stall_after = 100'000});
    ProgressLog progress;
    auto d = open("/song", StreamSettings{.prefetch_bytes = 1, .retry_delay = 50ms, .on_progress = progress.callback()});
    ASSERT_TRUE(d);
    ASSERT_TRUE(read_n(*d, 100'000).has_value());
    // Changed after the first response has delivered its bytes, so the open succeeds and it is the
    // retry that meets the 403.
    server->add("/song", Route{.body = "gone", .status = 403});
    wait_stored(progress, 100'000);
    // Exactly the retry_delay set above, counted from the last stored byte.
    clock.advance(50ms);
    auto rest = read_all(*d);
    ASSERT_FALSE(rest.has_value());
    EXPECT_EQ(rest.error().kind, HttpErrorKind::Status);
    EXPECT_EQ(rest.error().status, 403);
    // The failure stays. An end of body here would make read_n() return an empty string, which is
    // a value, so this tells an error from an end.
    auto again = read_n(*d, 1);
    EXPECT_FALSE(again.has_value());
}

TEST_F(StreamingDownloadTest, CancelEndsAWaitingReadWithAnError) {
    server->add("/song", Route{.body = pattern_body(200'000), .stall_after = 10'000});
    auto d = open("/song", StreamSettings{.prefetch_bytes = 1});
    ASSERT_TRUE(d);
    // Uses up all that arrives before the stall, so the next read has nothing to return and must
    // wait. The clock is not advanced, so no retry can end that wait.
    ASSERT_TRUE(read_n(*d, 10'000).has_value());
    auto reader = std::async(std::launch::async, [&] { return read_n(*d, 1); });
    // The reader may not have begun to wait yet. Both orders must end in Cancelled.
    d->cancellation_handle().cancel();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    auto r = reader.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Cancelled);
    // A second handle sees the cancellation, so the state belongs to the download and not to one
    // handle.
    EXPECT_TRUE(d->cancellation_handle().cancelled());
}

TEST_F(StreamingDownloadTest, DroppingStopsTheTransferAndRemovesTheFile) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folder, which the is_empty check relies on.
    const auto dir = std::filesystem::temp_directory_path() / ("qv-stream-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    server->add("/song", Route{.body = pattern_body(200'000), .stall_after = 10'000});
    auto d = open("/song", StreamSettings{.storage_dir = dir});
    ASSERT_TRUE(d);
    const auto path = d->temp_path();
    EXPECT_EQ(path.parent_path(), dir);
    EXPECT_EQ(path.filename().string().substr(0, 4), ".tmp");
    // The 4 characters of ".tmp" and 6 more that make the name unique.
    EXPECT_EQ(path.filename().string().size(), 10u);
    EXPECT_TRUE(std::filesystem::exists(path));
    // The transfer is stalled with 190,000 bytes outstanding, so dropping has to stop it instead
    // of waiting for its end.
    d.reset();
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::filesystem::remove_all(dir);
}

TEST_F(StreamingDownloadTest, MissingStorageFolderFailsCreation) {
    server->add("/song", Route{.body = "abc"});
    auto stream = open_stream(server->url("/song"), client);
    ASSERT_TRUE(stream.has_value());
    // Calls create() directly because open() would record the expected failure as a failed test.
    auto d = StreamingDownload::create(std::move(*stream),
                                       StreamSettings{.storage_dir = "/nonexistent/qv-no-such-folder"});
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind, HttpErrorKind::Storage);
    EXPECT_TRUE(d.error().message.starts_with("Storage creation failure: ")) << d.error().message;
}

// The query of a signed URL carries its signature, so it must not reach an error message that may
// be logged.
TEST_F(StreamingDownloadTest, OpenFailsOnErrorStatusWithoutTheQuery) {
    auto stream = open_stream(server->url("/missing?Signature=secret"), client);
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().kind, HttpErrorKind::Status);
    EXPECT_EQ(stream.error().status, 404);
    EXPECT_EQ(stream.error().message.find("Signature"), std::string::npos);
}

TEST(StreamingDownloadTls, ReadsOverVerifiedTls) {
    auto server = TestServer::start(TestServer::Tls::On);
    const auto body = pattern_body(500'000);
    server->add("/song", Route{.body = body, .bytes_per_second = 10'000'000});
    // Without ca_file the server's certificate cannot be verified, and the open must fail with Tls
    // rather than go on. The second open differs just in naming that file.
    auto untrusted = open_stream(server->url("/song"), ClientOptions{.connect_timeout = qv::test_time::scaled(5s)});
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error().kind, HttpErrorKind::Tls);
    auto stream = open_stream(server->url("/song"),
                              ClientOptions{.connect_timeout = qv::test_time::scaled(5s), .ca_file = server->ca_file()});
    ASSERT_TRUE(stream.has_value()) << stream.error().message;
    auto d = StreamingDownload::create(std::move(*stream), StreamSettings{});
    ASSERT_TRUE(d.has_value());
    // If the seek leads to a new request, that request has to pass the same certificate check with
    // the same ca_file.
    ASSERT_TRUE((*d)->seek(400'000, SeekFrom::Start).has_value());
    auto part = read_n(**d, 1000);
    ASSERT_TRUE(part.has_value()) << part.error().message;
    EXPECT_TRUE(part.value() == body.substr(400'000, 1000));
}

}  // namespace
}  // namespace qv::http

#include <netinet/in.h>
#include <sys/socket.h>

namespace qv::http {
namespace {

// A TCP port that accepts connections (the kernel completes the handshake)
// but never answers, so a TLS handshake hangs.
class SilentPort {
public:
    // The port is left at 0 in the zeroed address, so the kernel picks a free one at bind.
    // Connections wait in the listen backlog and are never accepted.
    SilentPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 4);
        // Read back after bind, when the chosen port is known. The length goes in as the buffer
        // size and comes back as the size used.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentPort() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The TCP connection succeeds at once, so a limit that ended there would leave the TLS handshake
// waiting for good.
TEST(OpenStream, ConnectTimeoutCoversAHangingHandshake) {
    SilentPort silent;
    const auto begin = std::chrono::steady_clock::now();
    auto stream = open_stream(fmt::format("https://127.0.0.1:{}/s?Signature=x", silent.port()),
                              ClientOptions{.connect_timeout = 200ms});
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().kind, HttpErrorKind::Timeout) << stream.error().message;
    // Well above the 200 ms limit, to leave room for a loaded machine, yet short enough to show
    // that the limit was applied.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_EQ(stream.error().message.find("Signature"), std::string::npos);
}

// With plain http there is no handshake to wait for, so connecting succeeds and the wait for the
// response's first bytes is what has to time out.
TEST(OpenStream, AServerThatNeverAnswersFailsTheOpenAtTheResponseTimeout) {
    SilentPort silent;  // takes the connection, never answers
    auto stream = open_stream(fmt::format("http://127.0.0.1:{}/s?Signature=x", silent.port()),
                              ClientOptions{.response_timeout = 200ms});
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().kind, HttpErrorKind::Timeout) << stream.error().message;
    EXPECT_EQ(stream.error().message.find("Signature"), std::string::npos);
}

}  // namespace
}  // namespace qv::http
