#pragma once
// Streaming download buffer: a response body downloaded by a background
// thread into a temporary file, read and seeked while it downloads.
//
//   auto stream = open_stream(url, client_options);          // GET, head only
//   auto download = StreamingDownload::create(std::move(*stream), settings);
//   (*download)->read(buf);                                   // waits for bytes
//
// Reads wait for missing bytes. A read or seek outside what is downloaded
// moves the transfer there with a Range request ("bytes=<pos>-"); a server
// that ignores Range (answers 200) is read from the start, at the right
// offset. A transfer that receives nothing for retry_delay, or fails on the
// network, is requested again from the offset it reached. Bytes missing
// behind a moved transfer are fetched after it reached the end, so the body
// is complete in the end. Cancelling stops the transfer promptly; reads
// after cancellation or failure are errors, never the end of the body.
// A hostile or broken server cannot make the download grow or loop without
// end: a body longer than its announced length (or than max_body_bytes when
// none is announced), and a 206 answer whose Content-Range does not start
// where the request asked, fail the download. A 206 answer without any
// Content-Range is never written anywhere: the body is asked for again from
// its start without Range, as from a server that ignores Range.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::http {

namespace detail {
struct Transfer;
struct StreamShared;
}  // namespace detail

// A GET whose response head has arrived with a 2xx status; its body has not
// been consumed yet. Move-only; dropping it aborts the request.
class HttpStream {
public:
    HttpStream(HttpStream&&) noexcept;
    HttpStream& operator=(HttpStream&&) noexcept;
    ~HttpStream();

    long status() const;
    std::optional<std::uint64_t> content_length() const;

private:
    friend std::expected<HttpStream, HttpError> open_stream(std::string_view, const ClientOptions&);
    friend class StreamingDownload;
    explicit HttpStream(std::unique_ptr<detail::Transfer> transfer);
    std::unique_ptr<detail::Transfer> transfer_;
};

// Sends a GET for url and waits for the response head. Fails for bad or
// non-http(s) URLs, connection and TLS failures and non-2xx statuses.
std::expected<HttpStream, HttpError> open_stream(std::string_view url, const ClientOptions& options);

enum class StreamState { Downloading, Complete };

// Called on the download thread, with no lock of the download held, as
// bytes are stored: Downloading with the transfer's position, and once
// Complete with the body length, before a read can return the last bytes or
// the end. It may call the download's content_length() and
// cancellation_handle(), never read() or seek() (those wait for it).
using ProgressCallback = std::function<void(StreamState state, std::uint64_t position)>;

struct StreamSettings {
    // The first read returns once this many bytes from its position are
    // downloaded, or the body up to its end.
    std::uint64_t prefetch_bytes = 128 * 1024;
    // A transfer that receives nothing for this long is requested again from
    // where it stopped; a failed transfer is retried after this delay.
    std::chrono::milliseconds retry_delay{5000};
    // True: the download never asks again by itself (retry_delay is unused);
    // its owner judges silence and calls retry_now(), so that retries and
    // the owner's stall limit run as one state machine on one clock.
    bool retry_on_request = false;
    // A missing position at most this far ahead of the running transfer is
    // awaited instead of requested anew.
    std::uint64_t seek_ahead_window = 64 * 1024;
    // A body without an announced length fails once it grows past this; one
    // with an announced length may never pass it.
    std::uint64_t max_body_bytes = std::uint64_t{1} << 30;
    ProgressCallback on_progress{};
    // Folder of the temporary file; none: the system's temporary folder.
    std::optional<std::filesystem::path> storage_dir{};
    // The clock retry_delay is measured on; null: real time. Tests pass a
    // runtime::ManualClock, whose advance() wakes the download thread. Must
    // outlive the download.
    runtime::Clock* clock = nullptr;
};

enum class SeekFrom { Start, Current, End };

// Stops a download from any thread; copies share one download.
class CancellationHandle {
public:
    void cancel() const;
    bool cancelled() const;

private:
    friend class StreamingDownload;
    explicit CancellationHandle(std::shared_ptr<detail::StreamShared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<detail::StreamShared> shared_;
};

class StreamingDownload {
public:
    // Creates the temporary file ("<dir>/.tmpXXXXXX") and starts the download
    // thread. Fails with kind Storage and a text beginning "Storage creation
    // failure: " when the file cannot be made.
    static std::expected<std::unique_ptr<StreamingDownload>, HttpError> create(HttpStream stream,
                                                                               StreamSettings settings);
    // Cancels the download, waits for its thread and removes the file.
    ~StreamingDownload();
    StreamingDownload(const StreamingDownload&) = delete;
    StreamingDownload& operator=(const StreamingDownload&) = delete;

    // Reader side: read and seek belong to one thread at a time.
    // Gives the bytes read, 0 at the end of the body; waits for missing bytes.
    std::expected<std::size_t, HttpError> read(std::span<std::byte> buf);
    // Gives the new position. End needs a known length. Never waits.
    std::expected<std::uint64_t, HttpError> seek(std::int64_t offset, SeekFrom from);

    // The body length when announced (or once the body is complete).
    std::optional<std::uint64_t> content_length() const;

    struct Progress {
        std::uint64_t received = 0;  // body bytes stored by every transfer so far
        std::uint64_t ready = 0;     // bytes the reader read, plus those ready at its position
    };
    // From any thread.
    Progress progress() const;
    // Asks again now from where the transfer stopped (or, when none runs,
    // from where the last one failed). From any thread; a no-op once the
    // download ended.
    void retry_now();
    CancellationHandle cancellation_handle() const;
    const std::filesystem::path& temp_path() const;

private:
    StreamingDownload() = default;
    std::shared_ptr<detail::StreamShared> shared_;
    std::uint64_t position_ = 0;
    bool first_read_done_ = false;
};

}  // namespace qv::http
