/*
 * Downloads an HTTP body into a temporary file on a background thread while a reader takes bytes
 * from that file, waits for missing ones and seeks. open_stream drives the request on the calling
 * thread until the response head is in, with the body paused; create hands that transfer to a
 * StreamShared and starts the thread in run. There curl's callbacks gather bytes, flush writes
 * them and records their range under the mutex, and blocked reads wake. A read or seek outside the
 * stored ranges can leave a wanted position, which run answers with a new Range request.
 */
#include "platform/http/streaming_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <thread>

#include "platform/http/curl_common.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::http {

namespace detail {

using Clock = runtime::Clock;

// The last byte offset of the header is dropped, since no caller compares it. total stays empty
// when the header gives "*" for the size.
struct ContentRange {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> total;
};

namespace {

// The size test must come first, because std::equal reads prefix.size() characters of text without
// checking its end.
bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               // tolower is undefined for negative values other than EOF, and a plain char above
               // 127 may be negative, hence the casts.
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// from_chars stops at the first character that is not a digit, so "12ab" gives 12. Text without a
// leading digit, such as "*", and values that overflow 64 bits give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// "Content-Range: bytes 100-999/1000" (total may be "*").
std::optional<ContentRange> parse_content_range(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
    if (!istarts_with(value, "bytes ")) return std::nullopt;
    value.remove_prefix(6);
    const auto dash = value.find('-');
    const auto slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    auto first = parse_u64(value.substr(0, dash));
    if (!first) return std::nullopt;
    // An unreadable size is not an error: it leaves total empty, while an unreadable first byte
    // has already rejected the value.
    ContentRange range{*first, parse_u64(value.substr(slash + 1))};
    return range;
}

// Tells a passing server condition from a final answer: a 503 or 429 leads to another request
// after the delay, while a 404 ends the download.
bool retryable_status(long status) { return status == 408 || status == 429 || status >= 500; }

}  // namespace

struct StreamShared;

// One HTTP request of a download: the easy handle and what its head said.
// Owned by the opening thread, then by the download thread.
struct Transfer {
    EasyPtr easy;
    // make_easy is given this buffer for curl's error text, so it has to live as long as the easy
    // handle does.
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string url;
    ClientOptions options;
    CURLM* multi = nullptr;
    // True between open_stream and create. Afterwards StreamShared owns the multi handle, because
    // it serves one transfer after another.
    bool owns_multi = false;

    // Response head (the last header block, after redirects).
    bool head_done = false;
    long status = 0;
    std::optional<std::uint64_t> content_length;
    std::optional<ContentRange> content_range;
    // Content-Range of the header block being read. It is copied to content_range when the block
    // turns out to be the final one, so a value from a redirect does not leak into the result.
    std::optional<ContentRange> block_content_range;

    // Request and body.
    std::uint64_t requested_start = 0;
    // Inclusive, as in a Range header; empty when the request is open-ended.
    std::optional<std::uint64_t> requested_last;
    bool body_started = false;
    bool reaches_end = true;  // the body runs to the end of the resource
    // Resource offset of the next byte to arrive. It runs ahead of StreamShared::transfer_pos by
    // whatever still sits in pending.
    std::uint64_t write_pos = 0;
    StreamShared* sink = nullptr;  // none: the body is paused
    std::string pending;           // received, not yet stored: body bytes from pending_start
    std::uint64_t pending_start = 0;
    // Set by open_stream when the exchange ended before the download thread took over. The
    // completion message has been consumed by then, so run must act on this value instead.
    std::optional<CURLcode> finished;
    std::optional<HttpError> fatal;  // abort reason that no retry mends
    bool retry = false;              // abort reason that a retry may mend
    bool restart_whole = false;      // abort reason: ask for the whole body now

    // The order matters: the easy handle leaves the multi handle before it is freed, and the multi
    // handle is cleaned up last, when it holds no transfer of ours.
    ~Transfer() {
        if (multi != nullptr && easy) curl_multi_remove_handle(multi, easy.get());
        easy.reset();
        if (owns_multi && multi != nullptr) curl_multi_cleanup(multi);
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
};

// State shared by the reader, the download thread and the cancellation handles. The atomics are
// used without the mutex; the rest follows the grouping below. The download thread is the one that
// writes to the file and drives curl.
struct StreamShared {
    enum class Status { Downloading, Complete, Failed, Cancelled };

    // Fixed once the download thread runs.
    int fd = -1;
    std::filesystem::path path;
    StreamSettings settings;
    std::string url;
    ClientOptions options;
    // Other threads may call just curl_multi_wakeup on it, which curl allows at any time.
    // Everything else on this handle belongs to the thread driving the transfer.
    CURLM* multi = nullptr;
    std::atomic<bool> cancel_flag{false};
    std::atomic<bool> retry_requested{false};
    std::atomic<std::uint64_t> received{0};     // bytes stored, all transfers
    std::atomic<std::uint64_t> reader_read{0};  // bytes the reader was given
    std::atomic<std::uint64_t> reader_pos{0};   // the reader's position

    // Guards everything below down to the download-thread-only part.
    std::mutex mutex;
    std::condition_variable changed;
    Status status = Status::Downloading;
    HttpError failure{HttpErrorKind::Transfer, 0, {}};
    // Keys are first offsets and values are exclusive ends. A range enters here after its bytes
    // are in the file, so a reader that finds it under the lock may read the file without the
    // lock.
    std::map<std::uint64_t, std::uint64_t> have;  // downloaded [first, end), disjoint, merged
    std::optional<std::uint64_t> total;
    bool range_ignored = false;
    bool transfer_active = false;
    // End of what the running transfer has stored, or its start before the first flush.
    // ensure_fetching measures from here how far ahead a wanted byte lies.
    std::uint64_t transfer_pos = 0;
    std::optional<std::uint64_t> wanted;         // the reader needs this position next
    std::optional<std::uint64_t> reader_waiting;  // where a read last waited
    int waiters = 0;                               // reads blocked in changed.wait
    // Complete is set but on_progress has not been told yet: reads wait, so
    // none returns the last bytes (or the end) before the callback ran.
    bool completing = false;

    // Download thread only.
    std::unique_ptr<Transfer> transfer;
    Clock* clock = nullptr;  // set before the thread starts
    std::uint64_t clock_subscription = 0;
    Clock::time_point last_data{};
    std::optional<Clock::time_point> retry_at;
    std::uint64_t retry_from = 0;
    std::thread thread;

    ~StreamShared() {
        // No easy handle may still be attached here, which is why run drops its transfer before it
        // returns.
        if (multi != nullptr) curl_multi_cleanup(multi);
    }

    // --- locked helpers (caller holds mutex) ---
    std::uint64_t available_from(std::uint64_t pos) const {
        // upper_bound finds the first range starting after pos, so the one before it is the sole
        // candidate to contain pos. With [0,100) stored, pos 40 gives 60 and pos 100 gives 0, as
        // ends are exclusive.
        auto it = have.upper_bound(pos);
        if (it == have.begin()) return 0;
        --it;
        return it->second > pos ? it->second - pos : 0;
    }
    std::uint64_t first_missing(std::uint64_t from) const { return from + available_from(from); }
    std::optional<std::uint64_t> next_covered_after(std::uint64_t pos) const {
        auto it = have.upper_bound(pos);
        if (it == have.end()) return std::nullopt;
        return it->first;
    }
    // Keeps have disjoint and merged, so touching ranges become one. With [0,100) and [200,300)
    // stored, adding [100,200) first absorbs the left range, giving [0,200), then the right one,
    // leaving [0,300). available_from relies on this: it looks at one range and would stop short
    // at an unmerged border.
    void add_range(std::uint64_t first, std::uint64_t end) {
        if (first >= end) return;
        auto it = have.upper_bound(first);
        if (it != have.begin()) {
            auto prev = std::prev(it);
            // Using >= rather than > joins a range that ends exactly where the new one begins.
            if (prev->second >= first) {
                first = prev->first;
                end = std::max(end, prev->second);
                it = have.erase(prev);
            }
        }
        while (it != have.end() && it->first <= end) {
            end = std::max(end, it->second);
            it = have.erase(it);
        }
        have.emplace(first, end);
    }
    // Where the next transfer should start: the first missing byte at or
    // after from, else the first missing byte of the body.
    std::optional<std::uint64_t> next_start(std::uint64_t from) const {
        // Searching from the reader's place first serves it soonest; the wrap to 0 then fills
        // holes left by seeks. With a total of 1000 and [400,1000) stored, from 500 yields 1000,
        // which is past the end, so the answer is 0. nullopt means the whole body is stored, and
        // cannot occur while total is unknown.
        auto x = first_missing(from);
        if (total && x >= *total) x = first_missing(0);
        if (total && x >= *total) return std::nullopt;
        return x;
    }
    // Caller holds the mutex. Records that the reader needs pos and wakes the download thread,
    // unless the running transfer will get there soon. With a window of 100 and transfer_pos at
    // 1000, pos 1050 is left to arrive by itself, while 900 or 1200 asks for a new request.
    void ensure_fetching(std::uint64_t pos) {
        if (status != Status::Downloading) return;
        if (total && pos >= *total) return;
        if (transfer_active) {
            if (range_ignored) return;  // a new request would start from 0 again
            if (transfer_pos <= pos && pos - transfer_pos <= settings.seek_ahead_window) return;
        }
        // The request is already posted, so a read that loops on spurious wakeups does not wake
        // the download thread each time.
        if (wanted == pos) return;
        wanted = pos;
        curl_multi_wakeup(multi);
    }

    void cancel() {
        // The flag goes up before the lock is taken, so a body callback can abort its transfer
        // without waiting for the mutex.
        cancel_flag = true;
        {
            std::lock_guard lock(mutex);
            // An earlier failure is kept, so reads go on reporting the real cause. A completed
            // download does turn into a cancelled one.
            if (status != Status::Failed) status = Status::Cancelled;
        }
        changed.notify_all();
        curl_multi_wakeup(multi);
    }

    // --- download thread ---
    void run();
    void start_transfer(std::uint64_t from);
    void finish_transfer(CURLcode result);
    void fail(HttpError error) {
        {
            std::lock_guard lock(mutex);
            // The first outcome wins: an error arriving after completion, cancellation or another
            // failure is dropped.
            if (status == Status::Downloading) {
                status = Status::Failed;
                failure = std::move(error);
            }
        }
        changed.notify_all();
    }
    std::size_t on_body(Transfer& t, const char* data, std::size_t n);
    bool flush(Transfer& t);
    // Without the lock: tells on_progress, then lets the waiting reads go.
    void report_complete(std::uint64_t length);
    void flush_or_fail();
};

// Bytes gathered before they are written to the file in one go; what one
// round of the transfer loop received is written at the end of the round.
constexpr std::size_t kFlushBytes = 256 * 1024;

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    // A status line opens a new header block, after a redirect or an interim response, so the
    // range noted for the previous block no longer applies.
    if (istarts_with(line, "HTTP/")) {
        t.block_content_range.reset();
    } else if (istarts_with(line, "content-range:")) {
        t.block_content_range = parse_content_range(line.substr(14));
    } else if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &code);
        char* redirect = nullptr;
        curl_easy_getinfo(t.easy.get(), CURLINFO_REDIRECT_URL, &redirect);
        // 1xx blocks, and 3xx blocks for which curl reports a redirect target, are followed by
        // another head. A 3xx without a target, such as 304, counts as the final response.
        const bool interim = code < 200 || (code / 100 == 3 && redirect != nullptr);
        if (!interim) {
            t.head_done = true;
            t.status = code;
            curl_off_t length = -1;
            curl_easy_getinfo(t.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            // curl reports -1 for an unknown length; content_length then stays empty.
            if (length >= 0) t.content_length = static_cast<std::uint64_t>(length);
            t.content_range = t.block_content_range;
        }
    }
    return n;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    // While open_stream waits for the head there is nowhere to put the body. Pausing makes curl
    // keep this data and deliver it again once run has set sink and unpaused the transfer.
    if (t.sink == nullptr) return CURL_WRITEFUNC_PAUSE;
    return t.sink->on_body(t, data, size * count);
}

// Runs inside curl_multi_perform or curl_easy_pause on the download thread. Returning 0 for a
// non-empty chunk makes curl abort the transfer; the reason is left in retry, fatal or
// restart_whole, and finish_transfer acts on it. The first chunk decides where the body belongs in
// the file, and later chunks are appended.
std::size_t StreamShared::on_body(Transfer& t, const char* data, std::size_t n) {
    if (cancel_flag.load()) return 0;
    if (!t.body_started) {
        // The body of an error response must not reach the file, so the status is judged before
        // any byte is accepted.
        if (!is_success(t.status)) {
            if (retryable_status(t.status)) {
                t.retry = true;
            } else {
                t.fatal = status_error(t.status, url);
            }
            return 0;
        }
        std::lock_guard lock(mutex);
        if (t.status == 206) {
            const bool range_sent = t.requested_start > 0 || t.requested_last;
            if (!t.content_range && range_sent) {
                // A part that does not say where it starts cannot be placed:
                // nothing of it is written, and the body is asked for again
                // from its start, without Range, as from a server that
                // ignores Range.
                range_ignored = true;
                t.restart_whole = true;
                return 0;
            }
            if (!t.content_range) {
                t.fatal = HttpError{HttpErrorKind::Transfer, 206,
                                    fmt::format("the server sent a part without a Content-Range ({})",
                                                redact_url(url))};
                return 0;
            }
            // A part that starts elsewhere than asked would be asked for
            // again and again: the server is not to be trusted.
            if (t.content_range->first != t.requested_start) {
                t.fatal = HttpError{HttpErrorKind::Transfer, 206,
                                    fmt::format("the server sent bytes from {} when asked for bytes from {} ({})",
                                                t.content_range->first, t.requested_start, redact_url(url))};
                return 0;
            }
            t.write_pos = t.requested_start;
            // A length that is already known is kept, so later responses cannot move the end of
            // the body.
            if (!total && t.content_range && t.content_range->total) total = t.content_range->total;
        } else {
            // A whole body: also the answer of a server that ignores Range.
            t.write_pos = 0;
            t.reaches_end = true;
            if (t.requested_start > 0 || t.requested_last) range_ignored = true;
            if (!total && t.content_length) total = t.content_length;
        }
        transfer_pos = t.write_pos;
        t.body_started = true;
    }
    const std::uint64_t limit = total ? std::min(*total, settings.max_body_bytes) : settings.max_body_bytes;
    // The chunk is refused before it is buffered. With a limit of 1000 and write_pos at 900, a
    // chunk of 100 bytes passes and one of 101 aborts.
    if (t.write_pos + n > limit) {
        t.fatal = HttpError{HttpErrorKind::Transfer, 0,
                            total ? fmt::format("the body is longer than its announced length of {} bytes ({})",
                                                *total, redact_url(url))
                                  : fmt::format("the body is longer than {} bytes ({})", settings.max_body_bytes,
                                                redact_url(url))};
        return 0;
    }
    // pending holds one contiguous run, so its offset is needed just for the first chunk after a
    // flush.
    if (t.pending.empty()) t.pending_start = t.write_pos;
    t.pending.append(data, n);
    t.write_pos += n;
    // Pushes back the stall deadline that run checks.
    last_data = clock->now();
    if (t.pending.size() >= kFlushBytes && !flush(t)) return 0;
    return n;
}

// Writes what t received to the file and makes it readable.
bool StreamShared::flush(Transfer& t) {
    if (t.pending.empty()) return true;
    const auto first = t.pending_start;
    const auto n = t.pending.size();
    std::size_t done = 0;
    while (done < n) {
        const auto w = ::pwrite(fd, t.pending.data() + done, n - done, static_cast<off_t>(first + done));
        if (w < 0) {
            // A signal interrupted the call before it wrote anything; the same bytes are tried
            // again.
            if (errno == EINTR) continue;
            t.fatal = HttpError{HttpErrorKind::Storage, 0,
                                fmt::format("could not write the temporary file: {}", std::strerror(errno))};
            t.pending.clear();
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    t.pending.clear();
    received.fetch_add(n);
    const auto end = first + n;
    // Progress first: whoever a read wakes sees progress at least this far.
    if (settings.on_progress) settings.on_progress(StreamState::Downloading, end);
    bool wake = false;
    std::optional<std::uint64_t> completed;
    {
        std::lock_guard lock(mutex);
        add_range(first, end);
        transfer_pos = t.write_pos;
        // first_missing(0) reaches total just when one merged range covers the whole body, so
        // holes left behind by seeks keep the download going.
        if (status == Status::Downloading && total && first_missing(0) >= *total) {
            // Every byte is here: complete now (the rest of the exchange
            // carries nothing we need); reads wait until on_progress heard it.
            status = Status::Complete;
            completing = true;
            completed = *total;
        }
        // waiters is changed under this same mutex, so a read either counted itself before this
        // point or will see the new range before it waits.
        wake = waiters > 0;
    }
    if (completed) {
        report_complete(*completed);
    } else if (wake) {
        changed.notify_all();
    }
    return true;
}

void StreamShared::report_complete(std::uint64_t length) {
    // The callback runs without the lock: it may log, or call back into the
    // download's const side.
    if (settings.on_progress) settings.on_progress(StreamState::Complete, length);
    {
        std::lock_guard lock(mutex);
        completing = false;
    }
    changed.notify_all();
}

void StreamShared::flush_or_fail() {
    // If a flush inside the body callback failed, pending is already empty and this returns at
    // once. That error reaches the reader through finish_transfer instead.
    if (!transfer || flush(*transfer)) return;
    auto error = *transfer->fatal;
    // The transfer goes before the failure is published, which also takes its handle out of the
    // multi handle.
    transfer.reset();
    {
        std::lock_guard lock(mutex);
        transfer_active = false;
    }
    fail(std::move(error));
}

// Starts the next request at from, stopping short of bytes that are already stored. The caller
// must have dropped the previous transfer. A failure to build the handle ends the download.
void StreamShared::start_transfer(std::uint64_t from) {
    std::optional<std::uint64_t> last;
    {
        std::lock_guard lock(mutex);
        if (range_ignored) from = 0;
        if (!range_ignored) {
            // With [500,800) stored and from at 100, last becomes 499 and the request is
            // "100-499". If nothing is stored beyond from, the range stays open, "100-".
            if (auto next = next_covered_after(from)) last = *next - 1;
        }
        transfer_active = true;
        transfer_pos = from;
        // This request answers the reader's wish, so a later seek to the same place must be able
        // to post it again.
        wanted.reset();
    }
    retry_at.reset();
    auto t = std::make_unique<Transfer>();
    t->url = url;
    auto easy = make_easy(url, options, t->errbuf);
    if (!easy) {
        {
            std::lock_guard lock(mutex);
            transfer_active = false;
        }
        fail(easy.error());
        return;
    }
    t->easy = std::move(*easy);
    CURL* h = t->easy.get();
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    // The callbacks keep this raw pointer. It stays valid when t moves into transfer, because
    // moving a unique_ptr does not move the object.
    curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
    std::string range;
    // A request for everything from 0 carries no Range header, so a plain 200 is the expected
    // answer.
    if (from > 0 || last) {
        range = last ? fmt::format("{}-{}", from, *last) : fmt::format("{}-", from);
        // curl copies the string, so range may go out of scope after the call.
        curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    }
    t->requested_start = from;
    t->requested_last = last;
    t->reaches_end = !last;
    t->write_pos = from;
    t->sink = this;
    t->multi = multi;
    curl_multi_add_handle(multi, h);
    transfer = std::move(t);
    last_data = clock->now();
}

// Decides what follows once curl is done with a transfer: stop, fail, ask for the whole body,
// fetch the next hole, or schedule a retry. The tests run from most to least final, so a fatal
// reason is not mistaken for the plain write error that curl reports after an abort.
void StreamShared::finish_transfer(CURLcode result) {
    auto t = std::move(transfer);  // its destructor removes the handle
    if (cancel_flag.load()) return;
    (void)flush(*t);  // a failure leaves t->fatal
    {
        std::lock_guard lock(mutex);
        if (status != Status::Downloading) return;  // completed by its last bytes
    }
    // A response without a body never reaches on_body, so its status has to be judged here.
    if (!t->fatal && result == CURLE_OK && t->head_done && !is_success(t->status)) {
        if (retryable_status(t->status)) {
            t->retry = true;
        } else {
            t->fatal = status_error(t->status, url);
        }
    }
    if (t->fatal) {
        {
            std::lock_guard lock(mutex);
            transfer_active = false;
        }
        fail(*t->fatal);
        return;
    }
    // With retry set, the curl error is merely the result of our own abort and says nothing about
    // the connection.
    if (result != CURLE_OK && !t->retry) {
        // Failures that asking again cannot mend end the download.
        auto error = error_from_curl(result, t->errbuf, url);
        if (error.kind == HttpErrorKind::Tls || error.kind == HttpErrorKind::UnsupportedScheme ||
            error.kind == HttpErrorKind::InvalidUrl) {
            {
                std::lock_guard lock(mutex);
                transfer_active = false;
            }
            fail(std::move(error));
            return;
        }
    }
    if (t->restart_whole) {
        {
            std::lock_guard lock(mutex);
            transfer_active = false;
        }
        start_transfer(0);  // range_ignored: no Range, the body from byte 0
        return;
    }
    const bool ok = result == CURLE_OK && !t->retry && t->head_done;
    std::optional<std::uint64_t> next;
    std::optional<std::uint64_t> completed;
    {
        std::lock_guard lock(mutex);
        transfer_active = false;
        if (ok) {
            // When no length was announced, the clean end of an open-ended body defines it: 1234
            // bytes from offset 0 give a total of 1234. If no body arrived, the end is where the
            // request started, so an empty resource gets total 0.
            if (t->reaches_end && !total) total = t->body_started ? t->write_pos : t->requested_start;
            // Prefers the posted wish, then the place where a read last waited, then the start of
            // the body.
            const auto hint = wanted.value_or(reader_waiting.value_or(0));
            next = next_start(hint);
            if (!next) {
                status = Status::Complete;
                completing = true;
                // total is set here, since next_start returns nullopt only against a known total.
                completed = *total;
            }
        }
    }
    if (completed) {
        report_complete(*completed);
        return;
    }
    if (ok) {
        start_transfer(*next);
        return;
    }
    // Network failure: ask again, from where it stopped, after the delay
    // (or when the owner says so).
    retry_from = t->write_pos;
    // With retry_on_request no timer is set, and the thread idles until retry_now or a wanted
    // position...
    if (!settings.retry_on_request) retry_at = clock->now() + settings.retry_delay;
}

// Body of the download thread. Each round lets curl move data, stores it, handles finished
// transfers, then checks under the lock whether a seek, a stall or a due retry calls for a new
// request, and sleeps until the nearest deadline or a wakeup.
void StreamShared::run() {
    if (transfer) {
        // sink must be set before unpausing, because curl may deliver the held data from within
        // curl_easy_pause.
        transfer->sink = this;
        last_data = clock->now();
        curl_easy_pause(transfer->easy.get(), CURLPAUSE_CONT);
        if (transfer->finished) finish_transfer(*transfer->finished);
    }
    while (!cancel_flag.load()) {
        {
            std::lock_guard lock(mutex);
            if (status != Status::Downloading) break;
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        flush_or_fail();
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            // The handle comparison matters because finish_transfer may have put a new transfer in
            // place, and a failed flush may have left none.
            if (msg->msg == CURLMSG_DONE && transfer && msg->easy_handle == transfer->easy.get()) {
                finish_transfer(msg->data.result);
            }
        }
        if (cancel_flag.load()) break;

        const auto now = clock->now();
        std::optional<std::uint64_t> restart;
        {
            std::lock_guard lock(mutex);
            if (status != Status::Downloading) break;
            // exchange consumes the request, so one retry_now leads to at most one new request.
            const bool asked = retry_requested.exchange(false);
            if (transfer) {
                if (wanted) {
                    // Bytes that arrived meanwhile may have brought the
                    // running transfer to (or near) the wanted position.
                    const auto target = next_start(*wanted);
                    const bool coming = target && transfer_pos <= *target &&
                                        *target - transfer_pos <= settings.seek_ahead_window;
                    if (!target || coming) {
                        wanted.reset();
                    } else {
                        restart = target;
                    }
                } else if (asked || (!settings.retry_on_request && now - last_data >= settings.retry_delay)) {
                    // Either the owner asked, or no byte came for retry_delay. The request is
                    // repeated from the first missing byte at or after the point reached.
                    restart = next_start(transfer->write_pos);
                }
            } else if (asked || (retry_at && now >= *retry_at)) {
                restart = next_start(wanted.value_or(retry_from));
            }
        }
        if (restart) {
            // Bytes still in pending would be lost with the transfer. This flush may also complete
            // or fail the download, hence the status check before a new request starts.
            flush_or_fail();
            transfer.reset();
            {
                std::lock_guard lock(mutex);
                if (status != Status::Downloading) break;
            }
            start_transfer(*restart);
            continue;
        }
        auto deadline = now + std::chrono::milliseconds(1000);
        if (transfer && !settings.retry_on_request) {
            deadline = std::min(deadline, last_data + settings.retry_delay);
        } else if (retry_at) {
            deadline = std::min(deadline, *retry_at);
        }
        // Rounding up keeps the loop from waking a fraction early and spinning: 250.4 ms left
        // becomes a wait of 251. A deadline already past is clamped to 0.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<decltype(wait)>(wait, 0)), nullptr);
    }
    transfer.reset();
}

}  // namespace detail

// ---------------------------------------------------------------- HttpStream

HttpStream::HttpStream(std::unique_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
// These are defaulted here because unique_ptr needs the complete Transfer type to delete it.
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

long HttpStream::status() const { return transfer_ ? transfer_->status : 0; }
std::optional<std::uint64_t> HttpStream::content_length() const {
    return transfer_ ? transfer_->content_length : std::nullopt;
}

// Returns as soon as the final head is in, leaving the body for the download. Nothing is retried
// at this stage: a 503 is returned as an error just like a 404. On each early return, t's
// destructor releases whatever handles exist.
std::expected<HttpStream, HttpError> open_stream(std::string_view url, const ClientOptions& options) {
    auto t = std::make_unique<detail::Transfer>();
    t->url = std::string(url);
    t->options = options;
    auto easy = detail::make_easy(url, options, t->errbuf);
    if (!easy) return std::unexpected(easy.error());
    t->easy = std::move(*easy);
    CURL* h = t->easy.get();
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &detail::Transfer::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &detail::Transfer::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
    t->multi = curl_multi_init();
    t->owns_multi = true;
    if (t->multi == nullptr) return std::unexpected(HttpError{HttpErrorKind::Connect, 0, "could not create an HTTP handle"});
    curl_multi_add_handle(t->multi, h);
    // One deadline covers the whole wait, redirects included, rather than each step of it.
    const auto head_deadline = std::chrono::steady_clock::now() + options.response_timeout;
    while (!t->head_done && !t->finished) {
        int running = 0;
        curl_multi_perform(t->multi, &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(t->multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) t->finished = msg->data.result;
        }
        if (t->head_done || t->finished) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(head_deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::unexpected(HttpError{HttpErrorKind::Timeout, 0,
                                             fmt::format("no response within {} ms for url ({})",
                                                         options.response_timeout.count(), redact_url(url))});
        }
        // Sleeps at most a second at a time, then looks at the deadline again.
        curl_multi_poll(t->multi, nullptr, 0, static_cast<int>(std::min<long long>(left.count(), 1000)), nullptr);
    }
    if (t->finished && *t->finished != CURLE_OK) {
        return std::unexpected(detail::error_from_curl(*t->finished, t->errbuf, url));
    }
    if (!t->head_done) {
        return std::unexpected(HttpError{HttpErrorKind::Transfer, 0,
                                         fmt::format("no response head for url ({})", redact_url(url))});
    }
    if (!detail::is_success(t->status)) return std::unexpected(detail::status_error(t->status, url));
    return HttpStream(std::move(t));
}

// ------------------------------------------------------- CancellationHandle

void CancellationHandle::cancel() const {
    if (shared_) shared_->cancel();
}

bool CancellationHandle::cancelled() const { return shared_ && shared_->cancel_flag.load(); }

// -------------------------------------------------------- StreamingDownload

std::expected<std::unique_ptr<StreamingDownload>, HttpError> StreamingDownload::create(HttpStream stream,
                                                                                       StreamSettings settings) {
    const auto dir = settings.storage_dir ? *settings.storage_dir : std::filesystem::temp_directory_path();
    std::string name = (dir / ".tmpXXXXXX").string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(HttpError{HttpErrorKind::Storage, 0,
                                         fmt::format("Storage creation failure: {} (in {})", std::strerror(errno),
                                                     dir.string())});
    }
    auto shared = std::make_shared<detail::StreamShared>();
    shared->fd = fd;
    // mkostemp has replaced the X characters in name, so it must be copied after that call.
    shared->path = name;
    shared->settings = std::move(settings);
    auto& t = stream.transfer_;
    shared->url = t->url;
    shared->options = t->options;
    shared->multi = t->multi;
    // From here StreamShared cleans up the multi handle. Leaving this true would destroy it with
    // the first transfer, while later ones still need it.
    t->owns_multi = false;
    if (t->content_length) shared->total = t->content_length;
    shared->transfer_active = true;
    shared->transfer = std::move(t);

    shared->clock = shared->settings.clock ? shared->settings.clock : &runtime::SystemClock::instance();
    // A clock moved by hand wakes the transfer loop to look at its deadlines.
    shared->clock_subscription = shared->clock->subscribe([raw = shared.get()] { curl_multi_wakeup(raw->multi); });

    std::unique_ptr<StreamingDownload> download(new StreamingDownload());
    download->shared_ = shared;
    // Everything the thread uses is in place by now. It holds a raw pointer, which the destructor
    // makes valid by joining before it lets go of the state.
    shared->thread = runtime::spawn_thread(
        {"http-stream", std::string(log::target::app), "download " + redact_url(shared->url)},
        [raw = shared.get()] { raw->run(); },
        [raw = shared.get()](runtime::TaskError error) {
            raw->fail(HttpError{HttpErrorKind::Transfer, 0, "the download stopped: " + error.text});
        });
    return download;
}

StreamingDownload::~StreamingDownload() {
    // The clock callback and the thread both use the shared state, so they are stopped first.
    // Closing the file before the join would let a running flush write to a closed descriptor.
    shared_->clock->unsubscribe(shared_->clock_subscription);
    shared_->cancel();
    if (shared_->thread.joinable()) shared_->thread.join();
    ::close(shared_->fd);
    std::error_code ignored;
    std::filesystem::remove(shared_->path, ignored);
}

// Blocks until bytes are available at the current position, then copies up to buf.size() of them;
// 0 means the end, or an empty buffer. After a failure or cancellation, bytes already stored are
// no longer handed out. position_ changes outside the mutex, so read and seek must not overlap on
// different threads.
std::expected<std::size_t, HttpError> StreamingDownload::read(std::span<std::byte> buf) {
    using Status = detail::StreamShared::Status;
    auto& s = *shared_;
    std::uint64_t avail = 0;
    {
        std::unique_lock lock(s.mutex);
        for (;;) {
            if (s.completing) {
                ++s.waiters;
                s.changed.wait(lock);
                --s.waiters;
                continue;
            }
            if (s.status == Status::Cancelled) {
                return std::unexpected(HttpError{HttpErrorKind::Cancelled, 0, "download cancelled"});
            }
            if (s.status == Status::Failed) return std::unexpected(s.failure);
            if (s.total && position_ >= *s.total) return 0;
            avail = s.available_from(position_);
            // The first read waits for prefetch_bytes, later ones for a single byte. The cap below
            // keeps a short body from waiting for ever: with a prefetch of 1000 and 300 bytes
            // left, 300 are enough.
            std::uint64_t need = first_read_done_ ? 1 : std::max<std::uint64_t>(s.settings.prefetch_bytes, 1);
            if (s.total) need = std::min(need, *s.total - position_);
            if (avail >= need) break;
            s.reader_waiting = position_;
            // Part of the prefetch may be here already. With [0,100) stored, position 40 and 200
            // bytes needed, it is byte 100 that must be fetched.
            s.ensure_fetching(s.first_missing(position_));
            ++s.waiters;
            s.changed.wait(lock);
            --s.waiters;
        }
        s.reader_waiting.reset();
    }
    if (buf.empty()) return 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(avail, buf.size()));
    std::size_t done = 0;
    while (done < n) {
        // No lock is needed, because published ranges are in the file and are not withdrawn.
        const auto r = ::pread(s.fd, buf.data() + done, n - done, static_cast<off_t>(position_ + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            return std::unexpected(HttpError{HttpErrorKind::Storage, 0,
                                             fmt::format("could not read the temporary file: {}",
                                                         r < 0 ? std::strerror(errno) : "unexpected end")});
        }
        done += static_cast<std::size_t>(r);
    }
    // Moves after the copy is complete, so a failed read leaves the position where it was.
    position_ += n;
    first_read_done_ = true;
    s.reader_pos.store(position_);
    s.reader_read.fetch_add(n);
    return n;
}

// Moves the position without waiting for data; the next read does the waiting. A target past the
// end is accepted, and with a known length that read returns 0. From the end, offset -100 with a
// total of 1000 gives 900.
std::expected<std::uint64_t, HttpError> StreamingDownload::seek(std::int64_t offset, SeekFrom from) {
    using Status = detail::StreamShared::Status;
    auto& s = *shared_;
    std::lock_guard lock(s.mutex);
    if (s.status == Status::Cancelled) {
        return std::unexpected(HttpError{HttpErrorKind::Cancelled, 0, "download cancelled"});
    }
    if (s.status == Status::Failed) return std::unexpected(s.failure);
    std::int64_t base = 0;
    switch (from) {
        case SeekFrom::Start: base = 0; break;
        case SeekFrom::Current: base = static_cast<std::int64_t>(position_); break;
        case SeekFrom::End:
            if (!s.total) {
                return std::unexpected(HttpError{HttpErrorKind::InvalidSeek, 0,
                                                 "cannot seek from the end: the length is unknown"});
            }
            base = static_cast<std::int64_t>(*s.total);
            break;
    }
    if ((offset < 0 && base + offset < 0) || (from == SeekFrom::Start && offset < 0)) {
        return std::unexpected(HttpError{HttpErrorKind::InvalidSeek, 0, "invalid seek to a negative position"});
    }
    position_ = static_cast<std::uint64_t>(base + offset);
    s.reader_pos.store(position_);
    // Starts fetching early, so data may be under way before the next read. If bytes are stored at
    // the target, the read asks for what follows them.
    if (s.available_from(position_) == 0) s.ensure_fetching(position_);
    return position_;
}

std::optional<std::uint64_t> StreamingDownload::content_length() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->total;
}

StreamingDownload::Progress StreamingDownload::progress() const {
    auto& s = *shared_;
    const auto read = s.reader_read.load();
    const auto pos = s.reader_pos.load();
    std::lock_guard lock(s.mutex);
    // The second figure is what the reader was given plus what lies stored without a gap ahead of
    // it: 500 bytes read with [0,800) stored gives 800.
    return Progress{s.received.load(), read + s.available_from(pos)};
}

void StreamingDownload::retry_now() {
    // The flag is set before the wakeup, so the round that follows finds it.
    shared_->retry_requested = true;
    curl_multi_wakeup(shared_->multi);
}

// The handle shares ownership of the state, so cancelling still finds a valid multi handle after
// the download itself is gone.
CancellationHandle StreamingDownload::cancellation_handle() const { return CancellationHandle(shared_); }

const std::filesystem::path& StreamingDownload::temp_path() const { return shared_->path; }

}  // namespace qv::http
