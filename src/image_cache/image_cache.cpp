#include "src/image_cache/image_cache.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::image_cache {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartSuffix = ".part";

ImageCacheError io_error(const std::error_code& ec) {
    return {ImageCacheError::Kind::IoError, ec.message()};
}
ImageCacheError io_error(std::string message) {
    return {ImageCacheError::Kind::IoError, std::move(message)};
}
ImageCacheError network_error(std::string message) {
    return {ImageCacheError::Kind::NetworkError, std::move(message)};
}
ImageCacheError cache_full() {
    return {ImageCacheError::Kind::CacheFull, std::string(kCacheFullText)};
}

// Downloads in progress are written to ".<key>-<pid>-<n>.part" in the cache
// directory and renamed into place once complete.
bool is_partial_download(const fs::path& name) {
    const std::string s = name.filename().string();
    return s.starts_with('.') && s.ends_with(kPartSuffix);
}

// The process id in a partial download's name; nullopt when it has none.
std::optional<long> partial_owner(const fs::path& name) {
    const std::string s = name.filename().string();
    const auto end = s.rfind('-');
    if (end == std::string::npos || end == 0) return std::nullopt;
    const auto begin = s.rfind('-', end - 1);
    if (begin == std::string::npos || begin + 1 == end) return std::nullopt;
    long pid = 0;
    for (std::size_t i = begin + 1; i < end; ++i) {
        if (s[i] < '0' || s[i] > '9' || pid > 100'000'000) return std::nullopt;
        pid = pid * 10 + (s[i] - '0');
    }
    return pid;
}

// The partial downloads this process is writing now, by file name: the
// others with its id were left by an earlier process that had the same id.
struct LivePartials {
    std::mutex mutex;
    std::set<std::string> names;
};
LivePartials& live_partials() {
    static LivePartials live;
    return live;
}

fs::path partial_path(const fs::path& dir, const std::string& key) {
    static std::atomic<std::uint64_t> counter{0};
    return dir / fmt::format(".{}-{}-{}{}", key, ::getpid(), counter.fetch_add(1), kPartSuffix);
}

// A partial download that nobody will finish: older than this, or left by
// an earlier process with this one's id.
constexpr std::chrono::hours kAbandonedAfter{24};

bool is_abandoned_partial(const fs::path& partial, fs::file_time_type now) {
    std::error_code ec;
    const auto modified = fs::last_write_time(partial, ec);
    if (!ec && modified < now - kAbandonedAfter) return true;
    if (partial_owner(partial) != static_cast<long>(::getpid())) return false;
    LivePartials& live = live_partials();
    std::lock_guard lock(live.mutex);
    return !live.names.contains(partial.filename().string());
}

// "image/png", "IMAGE/JPEG; q=1", ...
bool is_image_type(std::string_view content_type) {
    constexpr std::string_view kImage = "image/";
    if (content_type.size() <= kImage.size()) return false;
    for (std::size_t i = 0; i < kImage.size(); ++i) {
        const char c = content_type[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kImage[i]) return false;
    }
    return true;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// current + length <= max, without overflowing.
bool fits(std::uint64_t current, std::uint64_t length, std::uint64_t max) {
    return current <= max && length <= max - current;
}

// The regular files of the cache folder, downloads in progress apart. Links
// and sub-folders are not ours: never counted, never evicted.
struct CacheListing {
    std::vector<fs::directory_entry> files;
    std::vector<fs::path> partials;
};

std::expected<CacheListing, ImageCacheError> list_cache(const fs::path& dir) {
    CacheListing listing;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return std::unexpected(io_error(ec));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        const auto type = entry.symlink_status(ec).type();
        if (ec) {
            return std::unexpected(io_error(ec));
        }
        if (type != fs::file_type::regular) {
            continue;
        }
        if (is_partial_download(entry.path())) {
            listing.partials.push_back(entry.path());
        } else {
            listing.files.push_back(entry);
        }
    }
    if (ec) {
        return std::unexpected(io_error(ec));
    }
    return listing;
}

}  // namespace

std::string ImageCacheError::display() const {
    switch (kind) {
    case Kind::IoError:
        return fmt::format("IO error: {}", message);
    case Kind::NetworkError:
        return fmt::format("Network error: {}", message);
    case Kind::CacheFull:
        return fmt::format("Cache full: {}", message);
    case Kind::CacheDirError:
        return fmt::format("Cache directory error: {}", message);
    case Kind::ClientError:
        return fmt::format("Client error: {}", message);
    }
    return message;
}

std::string ImageCacheError::debug() const {
    constexpr std::string_view names[] = {"IoError", "NetworkError", "CacheFull", "CacheDirError", "ClientError"};
    return fmt::format("{}({})", names[static_cast<int>(kind)], runtime::debug_quote(message));
}

std::string image_cache_key(std::string_view url) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(url.data(), url.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0f];
    }
    return out;
}

struct ImageCache::Shared {
    // The size lock: held from the end of a download until its file is in
    // place and counted, eviction included.
    mutable std::mutex size_mutex;
    std::uint64_t current_size = 0;  // guarded by size_mutex

    using Result = std::expected<fs::path, ImageCacheError>;
    std::mutex flights_mutex;  // protects flights
    std::map<std::string, std::shared_future<Result>> flights;
};

ImageCache::ImageCache(fs::path cache_dir, http::DownloadOptions http_client, std::shared_ptr<Shared> shared,
                       std::uint64_t max_size, DownloadLimits limits)
    : cache_dir_(std::move(cache_dir)),
      http_client_(std::move(http_client)),
      shared_(std::move(shared)),
      max_size_(max_size),
      limits_(limits) {}

std::uint64_t ImageCache::current_size() const {
    std::lock_guard lock(shared_->size_mutex);
    return shared_->current_size;
}

std::expected<ImageCache, ImageCacheError> image_cache_with_max_size(fs::path cache_dir,
                                                                    std::optional<std::uint64_t> limit,
                                                                    DownloadLimits limits) {
    std::error_code ec;
    fs::create_directories(cache_dir, ec);
    if (ec) {
        return std::unexpected(io_error(ec));
    }
    if (!fs::is_directory(cache_dir, ec)) {
        return std::unexpected(io_error(ec ? ec : std::make_error_code(std::errc::not_a_directory)));
    }

    auto listing = list_cache(cache_dir);
    if (!listing) {
        return std::unexpected(std::move(listing.error()));
    }
    const auto now = fs::file_time_type::clock::now();
    for (const fs::path& partial : listing->partials) {
        if (!is_abandoned_partial(partial, now)) {
            continue;  // another instance sharing the folder may be writing it
        }
        fs::remove(partial, ec);
        if (ec) {
            return std::unexpected(io_error(ec));
        }
    }
    std::uint64_t total = 0;
    for (const fs::directory_entry& entry : listing->files) {
        const std::uint64_t size = entry.file_size(ec);
        if (ec) {
            return std::unexpected(io_error(ec));
        }
        total += size;
    }

    const std::uint64_t max_size = limit.value_or(kDefaultMaxSize);
    http::DownloadOptions http_client;
    http_client.client.connect_timeout = limits.connect_timeout;
    http_client.max_bytes = max_size;  // a larger image could never be stored
    http_client.timeout = limits.give_up_after;
    auto shared = std::make_shared<ImageCache::Shared>();
    shared->current_size = total;
    return ImageCache(std::move(cache_dir), std::move(http_client), std::move(shared), max_size, limits);
}

std::expected<ImageCache, ImageCacheError> image_cache_new(
    const std::expected<fs::path, std::string>& local_data_dir) {
    if (!local_data_dir) {
        return std::unexpected(ImageCacheError{ImageCacheError::Kind::CacheDirError, local_data_dir.error()});
    }
    return image_cache_with_max_size(*local_data_dir / kCacheDirName);
}

std::expected<ImageCache, ImageCacheError> image_cache_new(const host::App& app) {
    auto dir = app.path(host::PathKind::LocalData);
    if (!dir) {
        return image_cache_new(std::unexpected(dir.error().message));
    }
    return image_cache_new(*dir);
}

fs::path ImageCache::path_of(std::string_view url) const {
    return cache_dir_ / image_cache_key(url);
}

std::optional<fs::path> ImageCache::cached(std::string_view url) const {
    fs::path path = path_of(url);
    std::error_code ec;
    if (!fs::exists(fs::status(path, ec))) {
        return std::nullopt;
    }
    log::debug(log::target::image_cache, "Cache hit for image: {}", http::redact_url(url));
    return path;
}

runtime::Task<std::expected<fs::path, ImageCacheError>> ImageCache::get_image_async(runtime::BlockingPool& pool,
                                                                                   std::string url) const {
    // A hit is answered here, on the calling task: it never waits behind
    // downloads for a pool thread.
    if (auto hit = cached(url)) {
        co_return std::move(*hit);
    }
    // Named, not temporaries inside the co_await: g++ 12 may destroy those twice.
    auto lookup = [cache = *this, url = std::move(url)] { return cache.fetch(url, cache.path_of(url)); };
    auto job = runtime::spawn_blocking(pool, std::move(lookup));
    auto done = co_await job;
    if (!done) {
        co_return std::unexpected(io_error(done.error().text));
    }
    co_return std::move(*done);
}

std::expected<fs::path, ImageCacheError> ImageCache::get_image(std::string_view url_view) const {
    if (auto hit = cached(url_view)) {
        return std::move(*hit);
    }
    const std::string url(url_view);
    return fetch(url, path_of(url));
}

std::expected<fs::path, ImageCacheError> ImageCache::fetch(const std::string& url, const fs::path& path) const {
    log::debug(log::target::image_cache, "Cache miss for image: {}", http::redact_url(url));
    const std::string key = path.filename().string();

    // One download per URL at a time: later lookups wait for its result.
    std::promise<Shared::Result> promise;
    {
        std::unique_lock lock(shared_->flights_mutex);
        if (auto it = shared_->flights.find(key); it != shared_->flights.end()) {
            auto flight = it->second;
            lock.unlock();
            return flight.get();
        }
        shared_->flights.emplace(key, promise.get_future().share());
    }
    Shared::Result result = path;
    try {
        if (auto done = download_image(url, path); !done) {
            result = std::unexpected(std::move(done.error()));
        }
    } catch (const std::exception& e) {
        result = std::unexpected(io_error(e.what()));
    }
    {
        std::lock_guard lock(shared_->flights_mutex);
        shared_->flights.erase(key);
    }
    promise.set_value(result);
    return result;
}

std::expected<void, ImageCacheError> ImageCache::download_image(const std::string& url, const fs::path& path) const {
    const fs::path partial = partial_path(cache_dir_, path.filename().string());
    std::error_code ec;
    // Whatever happens below, no partial file stays behind.
    struct RemovePartial {
        const fs::path& p;
        explicit RemovePartial(const fs::path& path) : p(path) {
            LivePartials& live = live_partials();
            std::lock_guard lock(live.mutex);
            live.names.insert(p.filename().string());
        }
        ~RemovePartial() {
            std::error_code ignored;
            fs::remove(p, ignored);
            LivePartials& live = live_partials();
            std::lock_guard lock(live.mutex);
            live.names.erase(p.filename().string());
        }
    } remove_partial{partial};

    // Only a complete 2xx body of http or https within max_size arrives.
    auto fetched = http::download_to_file(url, partial, http_client_);
    if (!fetched) {
        switch (fetched.error().kind) {
        case http::HttpErrorKind::TooLarge:
            return std::unexpected(cache_full());
        case http::HttpErrorKind::Storage:
            return std::unexpected(io_error(fetched.error().message));
        default:
            return std::unexpected(network_error(fetched.error().message));
        }
    }
    // A 204, a 206 or an error page is no picture to show.
    if (fetched->status != 200) {
        return std::unexpected(network_error(fmt::format("HTTP status {} is not a picture", fetched->status)));
    }
    if (!is_image_type(fetched->content_type)) {
        return std::unexpected(network_error(fmt::format(
            "content type {} is not a picture",
            fetched->content_type.empty() ? std::string("(none)") : runtime::debug_quote(fetched->content_type))));
    }
    const std::uint64_t length = fetched->bytes;

    std::lock_guard lock(shared_->size_mutex);
    // Stored meanwhile (by another process, or by a lookup that started
    // after this one's hit check): keep that file, counted once.
    if (fs::exists(fs::status(path, ec))) {
        return {};
    }
    if (length > max_size_) {
        return std::unexpected(cache_full());
    }
    if (!fits(shared_->current_size, length, max_size_)) {
        // The new file's length, or more when the folder held more than
        // the limit already: enough to bring the total under it.
        const std::uint64_t current = shared_->current_size;
        const std::uint64_t over = current >= max_size_ ? saturating_add(current - max_size_, length)
                                                        : length - (max_size_ - current);
        if (auto room = make_room(std::max(length, over)); !room) {
            return room;
        }
        // Having deleted everything, the new file may still not fit (the
        // total counted files removed behind the cache's back).
        if (!fits(shared_->current_size, length, max_size_)) {
            return std::unexpected(cache_full());
        }
    }
    fs::rename(partial, path, ec);
    if (ec) {
        return std::unexpected(io_error(ec));
    }
    shared_->current_size += length;
    return {};
}

std::expected<void, ImageCacheError> ImageCache::make_room(std::uint64_t needed) const {
    struct Candidate {
        fs::path path;
        std::uint64_t size;
        fs::file_time_type modified;
    };
    // Downloads in progress are other lookups', not counted yet.
    auto listing = list_cache(cache_dir_);
    if (!listing) {
        return std::unexpected(std::move(listing.error()));
    }
    std::vector<Candidate> candidates;
    std::error_code ec;
    for (const fs::directory_entry& entry : listing->files) {
        Candidate c{entry.path(), entry.file_size(ec), {}};
        if (!ec) {
            c.modified = entry.last_write_time(ec);
        }
        if (ec) {
            return std::unexpected(io_error(ec));
        }
        candidates.push_back(std::move(c));
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.modified < b.modified; });

    std::uint64_t freed = 0;
    for (const Candidate& c : candidates) {
        if (freed >= needed) {
            break;
        }
        fs::remove(c.path, ec);
        if (ec) {
            return std::unexpected(io_error(ec));
        }
        freed += c.size;
        shared_->current_size = saturating_sub(shared_->current_size, c.size);
    }
    return {};
}

}  // namespace qv::image_cache
