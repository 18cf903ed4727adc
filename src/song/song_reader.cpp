/*
 * Builds songs and opens a reader for them, from disk when the local file exists and otherwise
 * from the signed URL. The song id is turned into a file name under the data directory, so it is
 * checked both when the path is built and again when a reader is opened. The event sender travels
 * with the open: the disk path uses it here for one event, while the URL path hands it to the
 * remote reader. The coroutine variant runs the same open on a blocking pool and awaits its
 * result.
 */
#include <fmt/format.h>

#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/song/song.hpp"

namespace qv::song {

namespace {
constexpr auto kTarget = log::target::song_reader;
}

bool is_safe_song_id(std::string_view id) { return runtime::is_safe_file_name(id); }

// Gives no path without a data directory or with an unsafe id. The check matters because joining
// paths lets an absolute right side replace the left one, and ".." would climb out of the songs
// folder. Id "abc-1" under /data gives /data/songs/abc-1.tirv.
std::optional<std::filesystem::path> song_local_path(const std::optional<std::filesystem::path>& local_data_dir,
                                                     std::string_view id) {
    if (!local_data_dir || !is_safe_song_id(id)) return std::nullopt;
    return *local_data_dir / "songs" / (std::string(id) + ".tirv");
}

// Does not fail on bad input: text that is no absolute URL leaves signed_url empty, an unsafe id
// leaves local_path empty, and a missing duration becomes zero.
Song song_new(std::string id, std::optional<std::string_view> url_text,
              const std::optional<std::filesystem::path>& local_data_dir, std::optional<Duration> duration) {
    Song song;
    // Kept as given: a signature may cover the exact text.
    if (url_text && http::parse_absolute_url(*url_text)) song.signed_url = std::string(*url_text);
    song.local_path = song_local_path(local_data_dir, id);
    song.duration = duration.value_or(Duration{0});
    // Moved last, because the path above is still built from id.
    song.id = std::move(id);
    return song;
}

bool song_has_local_file(const Song& song) {
    if (!song.local_path) return false;
    // The error_code overload keeps a failed lookup from throwing; it counts as no local file.
    std::error_code ec;
    const auto status = std::filesystem::status(*song.local_path, ec);
    return !ec && std::filesystem::exists(status);
}

std::string_view to_string(SongReaderEventType type) {
    switch (type) {
        case SongReaderEventType::Loaded: return "Loaded";
        case SongReaderEventType::LoadFailed: return "LoadFailed";
    }
    return "Unknown";
}

std::string debug_string(const SongReaderEvent& event) {
    // Doubled braces are fmt's escape for literal ones.
    return fmt::format("SongReaderEvent {{ event_type: {} }}", to_string(event.event_type));
}

// The id is tested first, so an unsafe one is refused even if the song has a usable URL. A song
// with neither source gives NotFound, while a bad id gives Other.
std::expected<std::unique_ptr<cadro::SongReader>, IoError> song_reader_open(
    const Song& song, const std::optional<std::filesystem::path>& storage_dir,
    std::optional<DownloadMonitorConfig> monitor_config, SongEventSender event_tx, const StreamConfig& stream_config) {
    // The sender is released on every path that does not hand it on.
    if (!is_safe_song_id(song.id)) {
        return std::unexpected(IoError{IoErrorKind::Other,
                                       fmt::format("Invalid song id \"{}\": not a single safe file name", song.id)});
    }
    if (song_has_local_file(song)) {
        log::debug(kTarget, "Reading song {} from disk", song.id);
        auto reader = std::make_unique<LocalSongReader>(song);
        if (auto opened = reader->open(); !opened) return std::unexpected(opened.error());
        // Sent only after the open succeeded. A failed send is logged and the reader is still
        // returned, since the song itself can be read.
        if (auto sent = event_tx(SongReaderEvent{SongReaderEventType::Loaded}); !sent) {
            log::error(kTarget, "Failed to send LOADED event: {}", sent.error());
        }
        return reader;
    }
    if (song.signed_url) {
        log::debug(kTarget, "Reading song {} from url", song.id);
        // The sender moves into the reader before open() runs, so this function sends no event on
        // the URL path, whether the open works or fails.
        auto reader = std::make_unique<RemoteSongReader>(song, std::move(event_tx), storage_dir,
                                                         monitor_config.value_or(DownloadMonitorConfig{}),
                                                         stream_config);
        if (auto opened = reader->open(); !opened) return std::unexpected(opened.error());
        return reader;
    }
    return std::unexpected(IoError{
        IoErrorKind::NotFound, fmt::format("Could not read song {}: no local file or signed URL available", song.id)});
}

namespace {

// The open as one heap object, so that the pool job holds no coroutine state.
struct OpenJob {
    Song song;
    std::optional<std::filesystem::path> storage_dir;
    std::optional<DownloadMonitorConfig> monitor_config;
    // Moved out when the job runs, so a job can be run only once.
    SongEventSender event_tx;
    StreamConfig stream_config;
};

}  // namespace

// Takes its arguments by value, because a coroutine can outlive the caller's references while it
// is suspended.
runtime::Task<OpenResult> song_reader_open_on(runtime::BlockingPool& pool, Song song,
                                              std::optional<std::filesystem::path> storage_dir,
                                              std::optional<DownloadMonitorConfig> monitor_config,
                                              SongEventSender event_tx, StreamConfig stream_config) {
    auto job = std::make_shared<OpenJob>(OpenJob{std::move(song), std::move(storage_dir), monitor_config,
                                                 std::move(event_tx), std::move(stream_config)});
    // The lambda holds its own share of the job, so the inputs stay alive until the pool is done
    // with them.
    auto handle = runtime::spawn_blocking(pool, [job]() -> OpenResult {
        return song_reader_open(job->song, job->storage_dir, job->monitor_config, std::move(job->event_tx),
                                job->stream_config);
    });
    auto joined = co_await handle;
    // A failed join means the job gave no result of its own; its text is passed on as an Other
    // error. Errors from the open itself arrive inside the joined value.
    if (!joined) co_return std::unexpected(IoError{IoErrorKind::Other, joined.error().text});
    OpenResult result = std::move(*joined);
    co_return result;
}

}  // namespace qv::song
