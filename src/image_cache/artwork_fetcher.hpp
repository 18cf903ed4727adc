#pragma once
// ArtworkFetcher: the HTTP client of the artwork cache. It downloads one URL
// into a file, refusing bodies above a byte limit.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace qv::image_cache {

struct FetchResult {
    long status = 0;          // HTTP status of the final response
    std::uint64_t bytes = 0;  // body length written to the file
};

struct FetchError {
    enum class Kind {
        Network,   // the request could not be made or its body not read
        File,      // the destination file could not be created or written
        TooLarge,  // the body is longer than the limit
    };
    Kind kind = Kind::Network;
    std::string message;  // display text
};

class ArtworkFetcher {
public:
    virtual ~ArtworkFetcher() = default;

    // GET url (http or https only) and write the body to dest, created or
    // truncated. Blocks until the body has arrived or the request failed;
    // safe to call from several threads at once. On failure dest may hold
    // part of the body: the caller removes it.
    virtual std::expected<FetchResult, FetchError> fetch(const std::string& url, const std::filesystem::path& dest,
                                                         std::uint64_t max_bytes) = 0;
};

// The libcurl client: the given connect timeout, redirects followed (http
// and https only), a stalled transfer abandoned after 30 s below 1 byte/s.
// The error is libcurl's text when it cannot be initialised.
std::expected<std::shared_ptr<ArtworkFetcher>, std::string> make_curl_fetcher(std::chrono::milliseconds connect_timeout);

}  // namespace qv::image_cache
