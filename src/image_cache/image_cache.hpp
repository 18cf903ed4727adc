#pragma once
// ImageCache: the on-disk cache of artwork images shown by the media
// controls. A flat directory "image_cache" of files named by the SHA-256 of
// their URL (64 lowercase hex digits, no extension), holding the downloaded
// bytes as they arrived, kept under a byte limit by deleting the oldest
// files first.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host/host.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::image_cache {

inline constexpr std::uint64_t kDefaultMaxSize = 536'870'912;  // 512 MiB
inline constexpr std::string_view kCacheDirName = "image_cache";
inline constexpr std::string_view kLogTarget = log::target::image_cache;

struct ImageCacheError {
    enum class Kind { IoError, NetworkError, CacheFull, CacheDirError, ClientError };
    Kind kind = Kind::IoError;
    std::string message;  // display text of the carried value

    // "IO error: {}", "Network error: {}", "Cache full: {}",
    // "Cache directory error: {}", "Client error: {}".
    std::string display() const;
    // The variant's name and the carried value: IoError("...").
    std::string debug() const;
};

inline constexpr std::string_view kCacheFullText = "Could not free enough space in cache";

// The limits of one artwork download.
struct DownloadLimits {
    // The TCP and TLS handshake.
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(2);
    // The whole download: a picture that has not arrived by then (a server
    // that never answers, stalls or trickles) is given up.
    std::chrono::milliseconds give_up_after = std::chrono::seconds(10);
};

// The file name of url: SHA-256 of its bytes exactly as given, as 64
// lowercase hexadecimal digits. Pure; never fails.
std::string image_cache_key(std::string_view url);

class ImageCache {
public:
    // The cached copy of url: its path when the file exists, else downloads
    // it first (http and https only; a 200 answer with an image content type
    // only; at most max_size() bytes; given up after the download limit),
    // making room by deleting the oldest files when the new one would take
    // the total over max_size(). Lookups of one URL that overlap share one
    // download. Blocks on the network and the file system: call from a
    // blocking-pool thread. Any number of threads at once.
    std::expected<std::filesystem::path, ImageCacheError> get_image(std::string_view url) const;

    // get_image as a task: a hit is answered on the calling task; a miss
    // runs on `pool` while the awaiting task parks without holding a thread.
    // A job that cannot run to its end is an IoError.
    runtime::Task<std::expected<std::filesystem::path, ImageCacheError>> get_image_async(runtime::BlockingPool& pool,
                                                                                         std::string url) const;

    // The file url is (or would be) cached in; no file system access.
    std::filesystem::path path_of(std::string_view url) const;
    // The hit check: path_of(url) when that file exists (one metadata query,
    // no lock, no request). Any thread.
    std::optional<std::filesystem::path> cached(std::string_view url) const;

    const std::filesystem::path& cache_dir() const { return cache_dir_; }
    std::uint64_t max_size() const { return max_size_; }
    const DownloadLimits& download_limits() const { return limits_; }
    // The running total of cached bytes. Takes the size lock briefly.
    std::uint64_t current_size() const;

private:
    friend std::expected<ImageCache, ImageCacheError> image_cache_with_max_size(std::filesystem::path,
                                                                               std::optional<std::uint64_t>,
                                                                               DownloadLimits);
    struct Shared;

    ImageCache(std::filesystem::path cache_dir, http::DownloadOptions http_client, std::shared_ptr<Shared> shared,
               std::uint64_t max_size, DownloadLimits limits);

    // A miss: downloads url into path, one download per URL at a time.
    std::expected<std::filesystem::path, ImageCacheError> fetch(const std::string& url,
                                                                const std::filesystem::path& path) const;
    std::expected<void, ImageCacheError> download_image(const std::string& url,
                                                        const std::filesystem::path& path) const;
    // Deletes the oldest files until `needed` bytes are freed, or none is
    // left. Caller holds the size lock.
    std::expected<void, ImageCacheError> make_room(std::uint64_t needed) const;

    std::filesystem::path cache_dir_;
    http::DownloadOptions http_client_;  // the settings of every artwork download
    std::shared_ptr<Shared> shared_;  // the size total and the downloads in flight
    std::uint64_t max_size_ = kDefaultMaxSize;
    DownloadLimits limits_;
};

// Creates cache_dir (and its parents) when missing, deletes the unfinished
// download files that are certainly abandoned (older than a day, or left by
// an earlier process with this one's id; another running instance sharing
// the folder may still be writing the others) and counts the regular files
// in it. limit: the byte limit, kDefaultMaxSize when absent. Runs on the
// set-up thread; blocks on the file system.
std::expected<ImageCache, ImageCacheError> image_cache_with_max_size(std::filesystem::path cache_dir,
                                                                    std::optional<std::uint64_t> limit = std::nullopt,
                                                                    DownloadLimits limits = {});

// The cache in "image_cache" under the application's local data directory,
// given as the host's path resolver answered it (its error text becomes a
// CacheDirError).
std::expected<ImageCache, ImageCacheError> image_cache_new(
    const std::expected<std::filesystem::path, std::string>& local_data_dir);

// The same, with the local data directory from the host's path resolver.
std::expected<ImageCache, ImageCacheError> image_cache_new(const host::App& app);

}  // namespace qv::image_cache
