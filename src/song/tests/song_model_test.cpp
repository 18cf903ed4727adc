#include <gtest/gtest.h>

#include "src/song/song.hpp"

namespace qv::song {
namespace {

TEST(SongNew, ParsesUrlAndBuildsTheLocalPath) {
    auto song = song_new("abc-1", "https://cdn.example/s.mp3?Signature=x", std::filesystem::path("/data"), 240s);
    EXPECT_EQ(song.id, "abc-1");
    EXPECT_EQ(song.signed_url, "https://cdn.example/s.mp3?Signature=x");
    EXPECT_EQ(song.local_path, std::filesystem::path("/data/songs/abc-1.tirv"));
    EXPECT_EQ(song.duration, 240s);

    auto bare = song_new("abc-1", "not a url", std::nullopt, std::nullopt);
    EXPECT_FALSE(bare.signed_url.has_value());
    EXPECT_FALSE(bare.local_path.has_value());
    EXPECT_EQ(bare.duration, Duration{0});
}

class SongIds : public ::testing::TestWithParam<std::pair<const char*, bool>> {};

TEST_P(SongIds, OnlyOneSafePathComponentBecomesAFileName) {
    const auto [id, safe] = GetParam();
    EXPECT_EQ(is_safe_song_id(id), safe) << id;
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

struct PrefetchCase {
    std::optional<std::uint64_t> length;
    Duration duration;
    std::uint64_t expected;
};

class Prefetch : public ::testing::TestWithParam<PrefetchCase> {};

TEST_P(Prefetch, FiveSecondsAtTheAverageByteRate) {
    EXPECT_EQ(prefetch_size(GetParam().length, GetParam().duration), GetParam().expected);
}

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
    Duration progress;
    MonitorVerdict verdict;
};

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
    run_steps({{false, false, 5ms, MonitorVerdict::Skipped}, {false, false, 6ms, MonitorVerdict::Progressing}});
}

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
    for (int i = 0; i < 9; ++i) steps.push_back({false, false, 149ms, MonitorVerdict::Progressing});
    steps.push_back({false, false, 149ms, MonitorVerdict::Stalled});  // tenth check in a row: 5 s
    // (the first of them still gains 49 ms: too little)
    run_steps(steps);
}

TEST(MonitorCheck, OneGoodCheckResetsTheCount) {
    std::vector<Step> steps{{false, false, 100ms, MonitorVerdict::Progressing}};
    for (int i = 0; i < 9; ++i) steps.push_back({false, false, 100ms, MonitorVerdict::Progressing});
    steps.push_back({false, false, 150ms, MonitorVerdict::Progressing});
    for (int i = 0; i < 9; ++i) steps.push_back({false, false, 150ms, MonitorVerdict::Progressing});
    steps.push_back({false, false, 150ms, MonitorVerdict::Stalled});
    run_steps(steps);
}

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
    MonitorState state{.last_progress = 0ms, .stalled = 4500ms};
    const DownloadMonitorConfig config;
    EXPECT_EQ(monitor_check(state, config, false, false, 5ms), MonitorVerdict::Skipped);
    EXPECT_EQ(state.stalled, 4500ms);
    EXPECT_EQ(monitor_check(state, config, false, false, 6ms), MonitorVerdict::Stalled);
}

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
