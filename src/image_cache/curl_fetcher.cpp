/*
 * Downloads one URL into a file through libcurl, counting the bytes and stopping once a limit
 * would be passed. Each fetch makes its own easy handle, file and Sink, so concurrent calls share
 * only the connect timeout, which is not changed after construction. libcurl passes the body to
 * on_body, which writes it and records in the Sink why it stopped; fetch then turns those flags
 * and libcurl's code into one result.
 */
#include <cstdio>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "src/image_cache/artwork_fetcher.hpp"

namespace qv::image_cache {
namespace {

// Drops the result of fclose, so it serves only early exits; fetch closes the file itself where
// the result matters.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
struct EasyCleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Sink {
    std::FILE* file = nullptr;
    std::uint64_t written = 0;
    std::uint64_t limit = 0;
    bool too_large = false;
    bool write_failed = false;
};

// libcurl write callback: returning less than asked aborts the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    // written never exceeds limit, so the subtraction cannot wrap, as adding n to written might.
    // With limit 100 and written 90, a chunk of 10 is accepted and one of 11 is refused whole.
    if (n > sink->limit - sink->written) {
        sink->too_large = true;
        return 0;
    }
    if (n > 0 && std::fwrite(data, 1, n, sink->file) != n) {
        sink->write_failed = true;
        return 0;
    }
    sink->written += n;
    return n;
}

class CurlFetcher final : public ArtworkFetcher {
public:
    explicit CurlFetcher(std::chrono::milliseconds connect_timeout) : connect_timeout_(connect_timeout) {}

    std::expected<FetchResult, FetchError> fetch(const std::string& url, const std::filesystem::path& dest,
                                                 std::uint64_t max_bytes) override {
        std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
        if (!easy) {
            return std::unexpected(FetchError{FetchError::Kind::Network, "could not create a request"});
        }
        std::unique_ptr<std::FILE, FileCloser> file(std::fopen(dest.c_str(), "wb"));
        if (!file) {
            return std::unexpected(FetchError{FetchError::Kind::File, std::error_code(errno, std::generic_category()).message()});
        }
        Sink sink{file.get(), 0, max_bytes};
        char error_buffer[CURL_ERROR_SIZE] = {};
        CURL* c = easy.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 30L);
        // Keeps libcurl from using signals for timeouts, which would be unsafe with several
        // threads fetching.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);

        const CURLcode rc = curl_easy_perform(c);
        // Closing flushes buffered bytes, so a full disk may show up only here. release() keeps
        // FileCloser from closing the file a second time.
        const bool closed = std::fclose(file.release()) == 0;
        // The Sink's flags are tested before rc: an abort by on_body also makes rc an error, which
        // would otherwise be reported as Network.
        if (sink.too_large) {
            return std::unexpected(
                FetchError{FetchError::Kind::TooLarge, fmt::format("response body exceeds {} bytes", max_bytes)});
        }
        if (sink.write_failed || (rc == CURLE_OK && !closed)) {
            return std::unexpected(FetchError{FetchError::Kind::File, "could not write the downloaded file"});
        }
        if (rc != CURLE_OK) {
            // The error buffer holds libcurl's details; it names hosts, never
            // the URL's query.
            std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
            return std::unexpected(FetchError{FetchError::Kind::Network, std::move(text)});
        }
        // An HTTP error status such as 404 still arrives here as a success with its body in dest;
        // the caller must check status.
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        return FetchResult{status, sink.written};
    }

private:
    std::chrono::milliseconds connect_timeout_;
};

}  // namespace

std::expected<std::shared_ptr<ArtworkFetcher>, std::string> make_curl_fetcher(std::chrono::milliseconds connect_timeout) {
    if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        return std::unexpected(std::string(curl_easy_strerror(rc)));
    }
    return std::make_shared<CurlFetcher>(connect_timeout);
}

}  // namespace qv::image_cache
