#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "src/song/song.hpp"

namespace qv::song {

namespace {
constexpr auto kTarget = log::target::song_download;
}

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

MonitorVerdict monitor_check(MonitorState& state, const DownloadMonitorConfig& config, bool cancelled, bool complete,
                             Duration progress) {
    if (cancelled) return MonitorVerdict::Cancelled;
    if (complete) return MonitorVerdict::Completed;
    if (progress <= config.progress_threshold) return MonitorVerdict::Skipped;
    const Duration gain = progress > state.last_progress ? progress - state.last_progress : Duration{0};
    if (gain < config.min_progress) {
        state.stalled += config.check_interval;
    } else {
        state.stalled = Duration{0};
    }
    state.last_progress = progress;
    return state.stalled >= config.stall_timeout ? MonitorVerdict::Stalled : MonitorVerdict::Progressing;
}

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
