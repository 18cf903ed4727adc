/*
 * Streams a response body straight into a file and removes the file if anything goes wrong after
 * it was opened. libcurl hands each piece of the body to the sink, which checks the status and
 * size limit before writing and records why it stopped. Once the transfer ends, the file is
 * closed, and the sink's reason is looked at before libcurl's code. The response details are read
 * while the handle still exists.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "platform/http/curl_common.hpp"
#include "platform/http/http.hpp"

namespace qv::http {

namespace {

// State shared between the download and its write callback. It borrows the handle and the
// descriptor and closes neither.
struct FileSink {
    CURL* easy = nullptr;
    int fd = -1;
    std::optional<std::uint64_t> max_bytes;
    std::uint64_t bytes = 0;
    bool checked_head = false;
    std::optional<HttpError> failure{};  // set when the callback aborted
    std::string url{};

    // Static because libcurl takes a plain function pointer. The object comes back through the
    // pointer set as CURLOPT_WRITEDATA.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<FileSink*>(self)->write(data, size * count);
    }

    std::size_t write(const char* data, std::size_t n) {
        // Runs on the first piece of the body, when the head is known, so an error page is refused
        // before a byte of it reaches the file.
        if (!checked_head) {
            checked_head = true;
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            if (!detail::is_success(status)) {
                failure = detail::status_error(status, url);
                // Returning less than n makes libcurl abort with a write error. The reason is kept
                // in failure for the caller.
                return 0;
            }
            curl_off_t announced = -1;
            curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            // A length of -1 means that none was announced. The check on received bytes below then
            // enforces the limit.
            if (max_bytes && announced > 0 && static_cast<std::uint64_t>(announced) > *max_bytes) {
                failure = too_large();
                return 0;
            }
        }
        // Checked before writing, so the file does not grow past the limit. With a limit of 10 and
        // 8 bytes stored, a piece of 3 is refused and a piece of 2 still fits.
        if (max_bytes && bytes + n > *max_bytes) {
            failure = too_large();
            return 0;
        }
        std::size_t done = 0;
        while (done < n) {
            // A write may take only part of the data, so the loop goes on from done. An
            // interrupted call has written nothing and is repeated.
            const auto w = ::write(fd, data + done, n - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                failure = HttpError{HttpErrorKind::Storage, 0,
                                    fmt::format("could not write the downloaded file: {}", std::strerror(errno))};
                return 0;
            }
            done += static_cast<std::size_t>(w);
        }
        bytes += n;
        return n;
    }

    HttpError too_large() const {
        return HttpError{HttpErrorKind::TooLarge, 0,
                         fmt::format("response body larger than {} bytes for url ({})", *max_bytes, redact_url(url))};
    }
};

}  // namespace

std::expected<Response, HttpError> download_to_file(std::string_view url, const std::filesystem::path& path,
                                                    const DownloadOptions& options) {
    char errbuf[CURL_ERROR_SIZE];
    // Comes before the file is opened, so an invalid URL leaves an existing file at path
    // untouched.
    auto easy = detail::make_easy(url, options.client, errbuf);
    if (!easy) return std::unexpected(easy.error());

    // O_TRUNC discards earlier content at once, so a later failure does not bring the old file
    // back.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return std::unexpected(HttpError{HttpErrorKind::Storage, 0,
                                         fmt::format("could not create {}: {}", path.string(), std::strerror(errno))});
    }
    FileSink sink{.easy = easy->get(), .fd = fd, .max_bytes = options.max_bytes, .url = std::string(url)};
    CURL* h = easy->get();
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &FileSink::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (options.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout->count()));

    const CURLcode code = curl_easy_perform(h);
    // Closed before any result is examined, so no return below leaks the descriptor. The result
    // matters because some file systems report a failed write only at close.
    const bool closed = ::close(fd) == 0;

    auto fail = [&](HttpError error) -> std::expected<Response, HttpError> {
        std::error_code ignored;
        // A failed removal is ignored so that the caller still gets the error that caused it.
        std::filesystem::remove(path, ignored);
        return std::unexpected(std::move(error));
    };
    // Must come before the check of code. When the sink stops, libcurl reports a write error,
    // which would turn a 404 or an oversized body into a storage error.
    if (sink.failure) return fail(*sink.failure);
    if (code != CURLE_OK) return fail(detail::error_from_curl(code, errbuf, url));
    if (!closed) {
        return fail(HttpError{HttpErrorKind::Storage, 0,
                              fmt::format("could not write the downloaded file: {}", std::strerror(errno))});
    }

    Response response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    // Needed besides the check in the sink, since a response without a body does not call it. A
    // 404 with an empty body is caught here.
    if (!detail::is_success(response.status)) return fail(detail::status_error(response.status, url));
    curl_off_t announced = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // An announced length of 0 is a real value and is kept, while -1 leaves content_length empty.
    if (announced >= 0) response.content_length = static_cast<std::uint64_t>(announced);
    char* type = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
    // The text belongs to the handle, so it is copied before the handle is cleaned up on return.
    if (type != nullptr) response.content_type = type;
    response.bytes = sink.bytes;
    return response;
}

}  // namespace qv::http
