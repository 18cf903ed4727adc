/*
 * Keeps the state of a song download and decides, check by check, whether a transfer is still
 * healthy. A new download starts with shared cells for progress and status and without a
 * cancellation token; reading and cancelling go through those. The two check functions read no
 * clock: they count one check interval per call in a state object that the caller passes back each
 * time. The byte limits are computed once from length and duration, then handed to the byte check.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/log/log.hpp"
#include "src/song/song.hpp"

namespace qv::song {

namespace {
constexpr auto kTarget = log::target::song_download;
}

// The cells sit behind shared pointers, so whoever holds the same pointers sees the same progress
// and status. With the token empty, cancel_download succeeds without changing anything.
SongDownload song_download_new(Song song) {
    return SongDownload{std::move(song), std::make_shared<Cell<Duration>>(Duration{0}),
                        std::make_shared<Cell<DownloadStatus>>(DownloadStatus::NotStarted), std::nullopt};
}

// The cells' locks cannot be poisoned here, so reading them always succeeds;
// the error texts stay for callers that match on them.
std::expected<Duration, IoError> get_download_progress(const SongDownload& download) {
    if (!download.download_progress) {
        return std::unexpected(IoError{IoErrorKind::Other, "Failed to acquire lock on download_progress"});
    }
    return download.download_progress->read();
}

std::expected<DownloadStatus, IoError> get_download_status(const SongDownload& download) {
    if (!download.download_status) {
        return std::unexpected(IoError{IoErrorKind::Other, "Failed to acquire lock on download_status"});
    }
    return download.download_status->read();
}

// The token is cancelled before the status cell is looked at, so the cancel goes out even when the
// missing cell then turns the result into an error.
std::expected<void, IoError> cancel_download(SongDownload& download) {
    if (!download.cancellation_token) {
        log::debug(kTarget, "No download to cancel for track {}", download.song.id);
        return {};
    }
    download.cancellation_token->cancel();
    log::debug(kTarget, "Cancelled download of track {}", download.song.id);
    if (!download.download_status) {
        return std::unexpected(IoError{IoErrorKind::Other, "Failed to acquire lock on download_status"});
    }
    download.download_status->write(DownloadStatus::Cancelled);
    log::debug(kTarget, "Updated download status");
    return {};
}

// Cancelled wins over complete, and both win over the stall count. A skipped check returns before
// the state is touched, so stalled time neither grows nor resets.
MonitorVerdict monitor_check(MonitorState& state, const DownloadMonitorConfig& config, bool cancelled, bool complete,
                             Duration progress) {
    if (cancelled) return MonitorVerdict::Cancelled;
    if (complete) return MonitorVerdict::Completed;
    if (progress <= config.progress_threshold) return MonitorVerdict::Skipped;
    // Progress that went backwards, as after a seek, counts as a gain of zero instead of a
    // negative one.
    const Duration gain = progress > state.last_progress ? progress - state.last_progress : Duration{0};
    if (gain < config.min_progress) {
        state.stalled += config.check_interval;
    } else {
        state.stalled = Duration{0};
    }
    // Stored after small gains too, so gains do not add up across checks: with a minimum of 50 ms,
    // ten checks of 49 ms each make ten stalled intervals.
    state.last_progress = progress;
    return state.stalled >= config.stall_timeout ? MonitorVerdict::Stalled : MonitorVerdict::Progressing;
}

StreamLimits stream_limits(const DownloadMonitorConfig& config, std::optional<std::uint64_t> content_length,
                           Duration duration, std::chrono::milliseconds retry_delay) {
    StreamLimits limits;
    // stream_check divides by this interval, so zero or less becomes 1 ms.
    limits.check_interval = config.check_interval > Duration{0} ? config.check_interval : Duration{1ms};
    limits.stall_timeout = config.stall_timeout;
    limits.load_timeout = config.load_timeout;
    limits.retry_after = retry_delay;
    const double seconds = std::chrono::duration<double>(duration).count();
    if (content_length && *content_length > 0 && seconds > 0) {
        const double byte_rate = static_cast<double>(*content_length) / seconds;
        // For example 352,800 bytes over 2 s give 176,400 bytes a second; a share of one eighth
        // sets the minimum to 22,050.
        limits.min_bytes_per_second = byte_rate * config.min_rate_share;
        // Capped at the body's length, since a song shorter than a second could not reach its
        // rate: 1000 bytes over 0.5 s give a rate of 2000 but a limit of 1000.
        limits.first_second_bytes =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(byte_rate)), *content_length);
    } else {
        // Unknown rate: the floor, and a second of audio at eight times it.
        limits.min_bytes_per_second = static_cast<double>(config.min_rate_floor);
        limits.first_second_bytes = config.min_rate_floor * 8;
    }
    return limits;
}

// Verdicts are tested in the order timed out, stalled, retry, so a retry is asked for only when
// neither of the others applies.
StreamVerdict stream_check(StreamWatchState& state, const StreamLimits& limits, std::uint64_t received,
                           std::uint64_t ready) {
    if (ready >= limits.first_second_bytes) state.first_second = true;
    // Must be worked out before the push below, while back() still holds the previous check's
    // count.
    const bool grew = !state.received.empty() && received > state.received.back();
    state.received.push_back(received);
    state.elapsed += limits.check_interval;
    if (state.received.size() == 1) return StreamVerdict::Fine;  // the first check starts the window
    state.silent = grew ? Duration{0} : state.silent + limits.check_interval;
    // The window spans stall_timeout: this many checks back.
    const auto span = static_cast<std::size_t>((limits.stall_timeout + limits.check_interval - Duration{1}) /
                                               limits.check_interval);
    while (state.received.size() > span + 1) state.received.pop_front();
    if (!state.first_second && state.elapsed >= limits.load_timeout) return StreamVerdict::TimedOut;
    // Until the window is full there is no rate verdict, so a slow start is not taken for a stall.
    if (state.received.size() == span + 1) {
        const double gained = static_cast<double>(state.received.back() - state.received.front());
        const double needed = limits.min_bytes_per_second * std::chrono::duration<double>(limits.stall_timeout).count();
        if (gained < needed) return StreamVerdict::Stalled;
    }
    if (state.silent >= limits.retry_after) {
        // Restarts the silence count, so the next retry comes after another full retry_after.
        state.silent = Duration{0};
        return StreamVerdict::Retry;
    }
    return StreamVerdict::Fine;
}

// Parts that are zero are left out and seconds are the largest unit: 1500 ms gives "1s 500ms" and
// 240 s stays "240s". Zero and negative durations both give "0s".
std::string format_compact_duration(Duration d) {
    using namespace std::chrono;
    if (d <= Duration{0}) return "0s";
    std::string out;
    auto part = [&](auto count, const char* unit) {
        if (count == 0) return;
        if (!out.empty()) out += ' ';
        out += fmt::format("{}{}", count, unit);
    };
    const auto s = duration_cast<seconds>(d);
    const auto ms = duration_cast<milliseconds>(d - s);
    const auto us = duration_cast<microseconds>(d - s - ms);
    const auto ns = d - s - ms - us;
    part(s.count(), "s");
    part(ms.count(), "ms");
    part(us.count(), "us");
    part(ns.count(), "ns");
    return out;
}

}  // namespace qv::song
