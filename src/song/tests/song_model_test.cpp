/*
 * Pins down the song model: how ids, URLs and durations become a song, and at which exact check
 * the progress and byte monitors change their verdict. The monitor tests feed a list of made-up
 * checks through one fresh state per run, so time passes by counting checks and no test waits.
 * Expected values follow from the default configuration: a check every 500 ms, a stall limit of 5
 * s, a load limit of 30 s and a minimum gain of 50 ms. Changing those defaults shifts the counts
 * used here.
 */
#include <gtest/gtest.h>

#include "src/song/song.hpp"

namespace qv::song {
namespace {

TEST(SongNew, ParsesUrlAndBuildsTheLocalPath) {
    auto song = song_new("abc-1", "https://cdn.example/s.mp3?Signature=x", std::filesystem::path("/data"), 240s);
    EXPECT_EQ(song.id, "abc-1");
    // The query must survive unchanged, as the URL is compared as a whole string.
    EXPECT_EQ(song.signed_url, "https://cdn.example/s.mp3?Signature=x");
    EXPECT_EQ(song.local_path, std::filesystem::path("/data/songs/abc-1.tirv"));
    EXPECT_EQ(song.duration, 240s);

    // Bad text and missing options still give a song, with empty fields and a zero duration.
    auto bare = song_new("abc-1", "not a url", std::nullopt, std::nullopt);
    EXPECT_FALSE(bare.signed_url.has_value());
    EXPECT_FALSE(bare.local_path.has_value());
    EXPECT_EQ(bare.duration, Duration{0});
}

// Pairs an id with whether it may be used as a file name.
class SongIds : public ::testing::TestWithParam<std::pair<const char*, bool>> {};

TEST_P(SongIds, OnlyOneSafePathComponentBecomesAFileName) {
    const auto [id, safe] = GetParam();
    EXPECT_EQ(is_safe_song_id(id), safe) << id;
    // The path builder must agree with the id check, so both are held to the same expected value.
    EXPECT_EQ(song_local_path(std::filesystem::path("/data"), id).has_value(), safe) << id;
}

INSTANTIATE_TEST_SUITE_P(Table, SongIds,
                         ::testing::Values(std::pair{"abc-DEF_12.3", true}, std::pair{"..", false},
                                           std::pair{".", false}, std::pair{"", false}, std::pair{"../etc", false},
                                           std::pair{"a/b", false}, std::pair{"a\\b", false},
                                           std::pair{"/abs", false}, std::pair{"sp ace", false}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(SongReaderEventText, NamesTheTypeAndTheField) {
    EXPECT_EQ(debug_string(SongReaderEvent{SongReaderEventType::Loaded}), "SongReaderEvent { event_type: Loaded }");
    EXPECT_EQ(to_string(SongReaderEventType::LoadFailed), "LoadFailed");
}

// Without a length, or with less than one whole second of duration, the expected size is a fixed
// 131,072 bytes.
struct PrefetchCase {
    std::optional<std::uint64_t> length;
    Duration duration;
    std::uint64_t expected;
};

class Prefetch : public ::testing::TestWithParam<PrefetchCase> {};

TEST_P(Prefetch, FiveSecondsAtTheAverageByteRate) {
    EXPECT_EQ(prefetch_size(GetParam().length, GetParam().duration), GetParam().expected);
}

// The 3 s rows fix the rounding: 1,000,001 / 3 is cut to 333,333 before it is multiplied by 5,
// giving 1,666,665. The 3.999 s row expects the same, so duration counts in whole seconds; 900 ms
// is then zero seconds and falls back.
INSTANTIATE_TEST_SUITE_P(Table, Prefetch,
                         ::testing::Values(PrefetchCase{4'800'000, 240s, 100'000},
                                           PrefetchCase{1'000'001, 3s, 1'666'665},
                                           PrefetchCase{1'000'001, 3s + 999ms, 1'666'665},
                                           PrefetchCase{std::nullopt, 240s, 131'072},
                                           PrefetchCase{4'800'000, 900ms, 131'072}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(CompactDuration, NumberPlusUnit) {
    EXPECT_EQ(format_compact_duration(5s), "5s");
    EXPECT_EQ(format_compact_duration(500ms), "500ms");
    EXPECT_EQ(format_compact_duration(1500ms), "1s 500ms");
}

// One check after another with the default configuration.
struct Step {
    bool cancelled;
    bool complete;
    // The total reached at this check, not the gain since the last one.
    Duration progress;
    MonitorVerdict verdict;
};

// Starts from zero progress and zero stalled time on every call, so lists given to separate calls
// do not affect each other.
void run_steps(const std::vector<Step>& steps) {
    MonitorState state;
    const DownloadMonitorConfig config;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        EXPECT_EQ(monitor_check(state, config, s.cancelled, s.complete, s.progress), s.verdict) << "check " << i;
    }
}

TEST(MonitorCheck, OrderOfTests) {
    run_steps({{true, true, 0ms, MonitorVerdict::Cancelled}});
    run_steps({{false, true, 0ms, MonitorVerdict::Completed}});
    // 5 ms equals the threshold and is still skipped. 6 ms is counted, and its small gain adds
    // only one stalled interval, far from the limit.
    run_steps({{false, false, 5ms, MonitorVerdict::Skipped}, {false, false, 6ms, MonitorVerdict::Progressing}});
}

// The minimum is inclusive: 20 checks of 50 ms each cover 10 s, twice the stall limit, so counting
// them as stalled would show.
TEST(MonitorCheck, GainOfExactlyMinProgressIsNotStalled) {
    std::vector<Step> steps;
    Duration p = 100ms;
    steps.push_back({false, false, p, MonitorVerdict::Progressing});  // gain 100 ms from 0
    for (int i = 0; i < 20; ++i) {
        p += 50ms;
        steps.push_back({false, false, p, MonitorVerdict::Progressing});
    }
    run_steps(steps);
}

TEST(MonitorCheck, StalledForExactlyTheTimeoutStalls) {
    std::vector<Step> steps{{false, false, 100ms, MonitorVerdict::Progressing}};
    // Nine checks bring the stalled time to 4.5 s, one interval short of the limit.
    for (int i = 0; i < 9; ++i) steps.push_back({false, false, 149ms, MonitorVerdict::Progressing});
    steps.push_back({false, false, 149ms, MonitorVerdict::Stalled});  // tenth check in a row: 5 s
    // (the first of them still gains 49 ms: too little)
    run_steps(steps);
}

// The 50 ms gain after 4.5 s of stalling clears the count. Without the reset, the first check
// after it would already reach 5 s.
TEST(MonitorCheck, OneGoodCheckResetsTheCount) {
    std::vector<Step> steps{{false, false, 100ms, MonitorVerdict::Progressing}};
    for (int i = 0; i < 9; ++i) steps.push_back({false, false, 100ms, MonitorVerdict::Progressing});
    steps.push_back({false, false, 150ms, MonitorVerdict::Progressing});
    for (int i = 0; i < 9; ++i) steps.push_back({false, false, 150ms, MonitorVerdict::Progressing});
    steps.push_back({false, false, 150ms, MonitorVerdict::Stalled});
    run_steps(steps);
}

// Going from 2 s to 1 s adds one stalled interval and moves the base to 1 s. The next 50 ms then
// count as a full gain; measured from 2 s they would be none.
TEST(MonitorCheck, BackwardSeekCountsAsStalledThenMeasuresFromTheLowerValue) {
    MonitorState state;
    const DownloadMonitorConfig config;
    EXPECT_EQ(monitor_check(state, config, false, false, 2s), MonitorVerdict::Progressing);
    EXPECT_EQ(monitor_check(state, config, false, false, 1s), MonitorVerdict::Progressing);
    EXPECT_EQ(state.stalled, 500ms);
    EXPECT_EQ(monitor_check(state, config, false, false, 1s + 50ms), MonitorVerdict::Progressing);
    EXPECT_EQ(state.stalled, Duration{0});
}

TEST(MonitorCheck, SkippedChecksKeepTheState) {
    // Starts one interval below the limit, so a skipped check that wrongly added time would be
    // seen, and the next counted check must stall.
    MonitorState state{.last_progress = 0ms, .stalled = 4500ms};
    const DownloadMonitorConfig config;
    EXPECT_EQ(monitor_check(state, config, false, false, 5ms), MonitorVerdict::Skipped);
    EXPECT_EQ(state.stalled, 4500ms);
    // A gain of 6 ms is below the minimum, which takes 4.5 s to exactly 5 s.
    EXPECT_EQ(monitor_check(state, config, false, false, 6ms), MonitorVerdict::Stalled);
}

// ------------------------------------------------- the byte side, by check

// Default monitor: a check every 500 ms, 5 s stall limit, 30 s load limit.
StreamLimits limits_for(std::optional<std::uint64_t> length, Duration duration,
                        std::chrono::milliseconds retry = std::chrono::milliseconds(5000)) {
    return stream_limits(DownloadMonitorConfig{}, length, duration, retry);
}

// Feeds one (received, ready) pair per check; gives the checks' verdicts.
std::vector<StreamVerdict> feed(const StreamLimits& limits, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& checks) {
    // One state for the whole list, new on each call, so the same checks can be fed again from the
    // start.
    StreamWatchState state;
    std::vector<StreamVerdict> out;
    for (const auto& [received, ready] : checks) out.push_back(stream_check(state, limits, received, ready));
    return out;
}

// The minimum is one eighth of the average rate when it is known, and 2048 bytes a second
// otherwise.
TEST(StreamLimitsOfASong, RateFromLengthAndDurationElseTheFloor) {
    const auto known = limits_for(352'800, 2s);  // a 2 s CD-quality WAV: 176,400 bytes a second
    EXPECT_DOUBLE_EQ(known.min_bytes_per_second, 22'050.0);
    EXPECT_EQ(known.first_second_bytes, 176'400u);
    EXPECT_EQ(known.retry_after, 5s);
    // 1000 bytes over 2 s are 500 a second, less than the body, so the cap at the body's length
    // does not apply here.
    const auto short_body = limits_for(1000, 2s);
    EXPECT_EQ(short_body.first_second_bytes, 500u);
    // A missing length and a zero duration both leave the rate unknown; the first second is then
    // 2048 * 8 = 16,384 bytes.
    for (const auto& unknown : {limits_for(std::nullopt, 240s), limits_for(352'800, Duration{0})}) {
        EXPECT_DOUBLE_EQ(unknown.min_bytes_per_second, 2048.0);
        EXPECT_EQ(unknown.first_second_bytes, 16'384u);
    }
    EXPECT_EQ(limits_for(std::nullopt, 240s, std::chrono::milliseconds(50)).retry_after, 50ms);
}

// One byte every half second: the stall limit after the first check ends it,
// whether or not the rate is known (a song-time rule skips such a stream).
TEST(StreamCheck, SlowLorisStallsAtTheLimit) {
    for (const auto& limits : {limits_for(352'800, 2s), limits_for(std::nullopt, 2s)}) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> checks;
        // Eleven checks span ten intervals, which is the first full 5 s window. It gains 11 - 1 =
        // 10 bytes, too few for either limit.
        for (std::uint64_t i = 1; i <= 11; ++i) checks.push_back({i, i});
        const auto verdicts = feed(limits, checks);
        for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(verdicts[i], StreamVerdict::Fine) << "check " << i;
        EXPECT_EQ(verdicts[10], StreamVerdict::Stalled);
    }
}

// 100 kB at once, then silence, again and again: the average over the limit
// is below an eighth of the song's rate, so retries do not keep it alive.
TEST(StreamCheck, BurstsBelowTheMinimumRateStallWhateverTheRetries) {
    const auto limits = limits_for(352'800, 2s, std::chrono::milliseconds(1000));  // needs 110,250 per 5 s
    std::vector<std::pair<std::uint64_t, std::uint64_t>> checks;
    std::uint64_t received = 0;
    for (int i = 0; i < 40; ++i) {
        // Check 10 brings the second burst, yet its window runs from 100,000 to 200,000 and so
        // gains only 100,000 of the 110,250 needed.
        if (i % 10 == 0) received += 100'000;  // one burst every 5 s
        checks.push_back({received, received});
    }
    const auto verdicts = feed(limits, checks);
    std::size_t retries = 0;
    std::size_t stall = verdicts.size();
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        if (verdicts[i] == StreamVerdict::Retry) ++retries;
        if (verdicts[i] == StreamVerdict::Stalled) {
            stall = i;
            // Later verdicts do not matter, as the count of retries is wanted up to the first
            // stall.
            break;
        }
    }
    EXPECT_EQ(stall, 10u) << "the first window without enough bytes";
    // The first check only opens the window, so silence reaches 1 s at checks 2, 4, 6 and 8.
    EXPECT_EQ(retries, 4u) << "every 1 s of silence; none resets the judgement";
}

// Each window gains 10 * 11,025 = 110,250 bytes, exactly what is needed, so the comparison must
// let equality pass. The first second is ready from check 16, long before the load limit.
TEST(StreamCheck, SteadyRateAtTheMinimumNeverStalls) {
    const auto limits = limits_for(352'800, 2s);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> checks;
    for (std::uint64_t i = 0; i < 200; ++i) checks.push_back({i * 11'025, i * 11'025});  // 22,050 a second
    for (const auto v : feed(limits, checks)) EXPECT_EQ(v, StreamVerdict::Fine);
}

// Bytes that come but never make the first second ready (a server that
// ignores Range, sending the start again and again while the reader waits
// further on) end the load at 30 s; one second ready once is enough.
TEST(StreamCheck, NoFirstSecondWithinTheLoadLimitTimesOut) {
    const auto limits = limits_for(352'800, 2s);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> checks;
    // A window gains 300,000 bytes, well over the minimum, so that the load limit alone can end
    // this stream.
    for (std::uint64_t i = 1; i <= 61; ++i) checks.push_back({i * 30'000, 1000});
    auto verdicts = feed(limits, checks);
    for (std::size_t i = 0; i < 59; ++i) EXPECT_EQ(verdicts[i], StreamVerdict::Fine) << "check " << i;
    // The first check counts as an interval too, so 60 checks make 30 s.
    EXPECT_EQ(verdicts[59], StreamVerdict::TimedOut) << "the check at 30 s";
    // Only one check reports a full second and the later ones fall back to 1000, which shows that
    // the flag stays set once it is reached.
    checks[3].second = 176'400;
    verdicts = feed(limits, checks);
    for (const auto v : verdicts) EXPECT_EQ(v, StreamVerdict::Fine);
}

// A silent transfer is asked again once per retry_after of silence, and only
// while the window still holds enough bytes: never in the same check as a verdict.
TEST(StreamCheck, SilenceIsRetriedBetweenVerdicts) {
    const auto limits = limits_for(std::nullopt, 240s, std::chrono::milliseconds(1000));
    // The jump to 50,000 makes the first second ready at once and carries the window: the unknown
    // rate needs 2048 * 5 = 10,240 bytes per 5 s.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> checks{{0, 0}, {50'000, 50'000}};
    for (int i = 0; i < 9; ++i) checks.push_back({50'000, 50'000});
    const auto verdicts = feed(limits, checks);
    // Silence starts at check 2, so the retries fall on checks 3, 5, 7 and 9. Check 10 is the
    // first full window; it still starts at 0 and passes.
    const std::vector<StreamVerdict> expected{StreamVerdict::Fine,  StreamVerdict::Fine,  StreamVerdict::Fine,
                                              StreamVerdict::Retry, StreamVerdict::Fine,  StreamVerdict::Retry,
                                              StreamVerdict::Fine,  StreamVerdict::Retry, StreamVerdict::Fine,
                                              StreamVerdict::Retry, StreamVerdict::Fine};
    EXPECT_EQ(verdicts, expected);
    auto more = checks;
    // Check 11 also completes another second of silence, but the window now gains nothing and the
    // stall is tested before the retry.
    more.push_back({50'000, 50'000});  // the 50,000 bytes leave the window
    EXPECT_EQ(feed(limits, more).back(), StreamVerdict::Stalled);
}

// A new download has no token, so cancelling succeeds and leaves even a status of Downloading as
// it was, instead of writing Cancelled.
TEST(SongDownloadState, CancelWithoutAHandleChangesNothing) {
    auto download = song_download_new(song_new("s1", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(get_download_status(download).value(), DownloadStatus::NotStarted);
    EXPECT_EQ(get_download_progress(download).value(), Duration{0});
    download.download_status->write(DownloadStatus::Downloading);
    ASSERT_TRUE(cancel_download(download).has_value());
    EXPECT_EQ(get_download_status(download).value(), DownloadStatus::Downloading);
}

}  // namespace
}  // namespace qv::song
