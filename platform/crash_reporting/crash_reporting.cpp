/*
 * Builds error reports as JSON envelopes and posts them over HTTP with libcurl from one worker
 * thread. init() parses the DSN and installs a single Client in g_client; the capture functions
 * fetch it through current() and do nothing when there is none. Ordinary reports pass through a
 * bounded queue in memory, while fatal ones go to a folder, if one is set, and are queued by the
 * next Client that is built. An active Guard stops the client when destroyed, after a flush of
 * limited length. A client's mutex_ covers its queue and breadcrumbs, g_mutex only the global
 * pointer.
 */
#include "platform/crash_reporting/crash_reporting.hpp"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"

namespace qv::crash {
namespace {

using Json = nlohmann::ordered_json;
// The reporting client's own name and version, as sent with every report.
constexpr std::string_view kSdkName = "quorvalune.native";
constexpr std::string_view kSdkVersion = "1.10.0";

// There is no default label, so a compiler can warn when a new level is missing here. A value
// outside the enumeration comes out as "error".
std::string_view level_text(Level level) {
    switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
    }
    return "error";
}

// UTC with milliseconds: 1234 ms after the epoch gives 1970-01-01T00:00:01.234Z. gmtime_r fills a
// local tm, so threads that capture at the same time do not share a buffer.
std::string rfc3339_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

std::string new_event_id() {
    // One generator per thread, so no lock is needed.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // Two 64-bit numbers of 16 hex digits each, padded with zeros, and the terminator: 33 bytes.
    char buf[33];
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng()));
    return buf;
}

// Kept per thread. make_envelope() runs on the capturing thread, not on the worker, so a report
// carries the user set on the thread that made it.
thread_local std::optional<User> t_user;

class Client {
public:
    // The worker starts last: it reads url_ and auth_ without a lock, and queue_pending() can fill
    // queue_ without one only while no other thread knows this object.
    Client(Dsn dsn, Options options) : dsn_(std::move(dsn)), options_(std::move(options)) {
        url_ = dsn_.envelope_url();
        auth_ = "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=" + std::string(kSdkName) + "/" +
                std::string(kSdkVersion) + ", sentry_key=" + dsn_.public_key;
        queue_pending();
        worker_ = runtime::spawn_thread({"crash-report", "quorvalune_desktop_lib", "send crash reports"},
                                        [this] { run(); });
    }

    ~Client() { shutdown(); }

    void add_breadcrumb(std::string_view category, std::string_view message, Level level) {
        Json crumb = Json::object();
        crumb["timestamp"] = rfc3339_now();
        crumb["type"] = "default";
        crumb["category"] = std::string(category);
        crumb["level"] = std::string(level_text(level));
        crumb["message"] = std::string(message);
        // The breadcrumb is complete before the lock is taken. Trimming after the push drops the
        // oldest ones, so the newest max_breadcrumbs stay, and with a limit of 0 none do.
        std::lock_guard lock(mutex_);
        breadcrumbs_.push_back(std::move(crumb));
        while (breadcrumbs_.size() > options_.max_breadcrumbs) breadcrumbs_.pop_front();
    }

    void capture(Json event_body, Level level) {
        // Must come before the lock: make_envelope() takes mutex_ itself to copy the breadcrumbs,
        // and a std::mutex cannot be locked twice by one thread.
        std::string envelope = make_envelope(std::move(event_body), level);
        std::lock_guard lock(mutex_);
        // When the queue is full the new report is the one dropped; those already waiting keep
        // their places.
        if (stopping_ || queue_.size() >= options_.queue_capacity) return;  // dropped
        queue_.push_back(Pending{std::move(envelope), {}});
        // The worker and callers of flush() wait on the same condition variable, so notify_one
        // could wake a flush and leave the worker asleep.
        cv_.notify_all();
    }

    // Writes the report beside the others waiting for the next start (under
    // a temporary name, then renamed); queues it when there is no such folder.
    void capture_fatal(Json event_body) {
        if (!options_.pending_dir) return capture(std::move(event_body), Level::Fatal);
        // All of this happens on the calling thread, so the report does not depend on the worker
        // getting another turn.
        const std::string envelope = make_envelope(std::move(event_body), Level::Fatal);
        std::error_code ec;
        std::filesystem::create_directories(*options_.pending_dir, ec);
        const std::string id = new_event_id();
        const auto file = *options_.pending_dir / (id + ".envelope");
        // queue_pending() reads only .envelope files, so it does not pick up a half-written
        // report. Both names lie in the same folder, which keeps the rename within one file
        // system.
        const auto partial = *options_.pending_dir / (id + ".partial");
        {
            std::ofstream out(partial, std::ios::binary | std::ios::trunc);
            out.write(envelope.data(), static_cast<std::streamsize>(envelope.size()));
            out.flush();
            // Leaves the .partial file behind; the next queue_pending() on this folder removes it.
            if (!out) return;
        }
        std::filesystem::rename(partial, file, ec);
    }

    // True once nothing is queued or being sent, which does not mean delivered: a report whose
    // sending failed has left the queue too. False when the time runs out first.
    bool flush(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return queue_.empty() && !sending_; });
    }

    void shutdown() {
        // Makes a second call harmless: stop_client() shuts the client down, and the destructor
        // calls this again.
        if (!worker_.joinable()) return;
        flush(options_.shutdown_timeout);
        {
            // Changed under the lock so that the worker cannot miss it between testing its
            // condition and going to sleep. Clearing the queue drops only the copies in memory;
            // the files of kept reports stay.
            std::lock_guard lock(mutex_);
            stopping_ = true;
            queue_.clear();
        }
        // Makes on_progress() cancel a transfer still under way, so the join need not wait for
        // curl's own timeout.
        abort_.store(true);
        cv_.notify_all();
        worker_.join();
    }

private:
    // An envelope to send; a report kept from an earlier run names its file,
    // removed once it has been sent.
    struct Pending {
        std::string envelope;
        std::filesystem::path file;
    };

    // Constructor: the reports an earlier run kept, oldest first.
    void queue_pending() {
        if (!options_.pending_dir) return;
        std::error_code ec;
        std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> files;
        // With an error code, a folder that does not exist gives an empty range instead of an
        // exception.
        for (const auto& entry : std::filesystem::directory_iterator(*options_.pending_dir, ec)) {
            if (entry.path().extension() == ".partial") {
                std::filesystem::remove(entry.path(), ec);  // a write the dying process did not finish
                continue;
            }
            if (entry.path().extension() != ".envelope") continue;
            files.emplace_back(entry.last_write_time(ec), entry.path());
        }
        // Sorts by write time, and by path where the times are equal.
        std::sort(files.begin(), files.end());
        for (auto& [when, path] : files) {
            // What does not fit is left on disk for a later start: with room for 30 and 32 files,
            // the two newest wait.
            if (queue_.size() >= options_.queue_capacity) break;
            std::ifstream in(path, std::ios::binary);
            std::string envelope((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // An empty file holds nothing to send and would otherwise be picked up again at every
            // start.
            if (envelope.empty()) {
                std::filesystem::remove(path, ec);
                continue;
            }
            queue_.push_back(Pending{std::move(envelope), path});
        }
    }

    // Yields three lines: the envelope header, the item header and the event itself. Takes mutex_
    // for the breadcrumbs, so callers must not hold it.
    std::string make_envelope(Json event_body, Level level) {
        Json event = Json::object();
        const std::string id = new_event_id();
        event["event_id"] = id;
        event["timestamp"] = rfc3339_now();
        event["platform"] = "native";
        event["level"] = std::string(level_text(level));
        event["release"] = options_.release;
        event["environment"] = options_.environment;
        // Merged in the middle on purpose of order: a key in the body replaces a default set
        // above, such as "level", while the user, sdk and breadcrumbs set below replace the
        // body's.
        for (auto& [key, value] : event_body.items()) event[key] = value;
        if (t_user) {
            Json user = Json::object();
            user["id"] = t_user->id;
            user["email"] = t_user->email;
            user["account_id"] = t_user->account_id;
            event["user"] = std::move(user);
        }
        event["sdk"] = Json{{"name", kSdkName}, {"version", kSdkVersion}};
        {
            std::lock_guard lock(mutex_);
            Json crumbs = Json::array();
            for (const auto& c : breadcrumbs_) crumbs.push_back(c);
            event["breadcrumbs"] = Json{{"values", std::move(crumbs)}};
        }
        // An indent of -1 keeps the event on one line. The replace handler substitutes invalid
        // UTF-8 in a message; the default one would throw.
        const std::string payload = event.dump(-1, ' ', false, Json::error_handler_t::replace);
        Json header = Json::object();
        header["event_id"] = id;
        header["dsn"] = dsn_.text;
        header["sent_at"] = rfc3339_now();
        Json item = Json::object();
        item["type"] = "event";
        // Counts the bytes of the payload alone, without the line break that follows it.
        item["length"] = payload.size();
        item["content_type"] = "application/json";
        return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
    }

    // A result other than 0 makes curl abort the transfer, and curl_easy_perform() then returns an
    // error.
    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Client*>(self)->abort_.load() ? 1 : 0;
    }
    // Claims the whole response as handled. Without a write function curl would print it to
    // standard output, and a smaller count would fail the transfer.
    static size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

    // Worker thread: sends queued envelopes one at a time.
    void run() {
        // One handle serves all reports, as a reset clears its options but keeps open connections.
        // If it could not be created, reports are still taken off the queue, so flush() does not
        // hang, and kept files stay.
        CURL* curl = curl_easy_init();
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
        headers = curl_slist_append(headers, auth_.c_str());
        while (true) {
            Pending next;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                // Tested before the queue, so a stop wins over reports still waiting.
                if (stopping_) break;
                next = std::move(queue_.front());
                queue_.pop_front();
                // Set under the same lock as the pop; otherwise flush() could see an empty queue
                // and no sending while this report is in hand.
                sending_ = true;
            }
            const std::string& envelope = next.envelope;
            long status = 0;
            if (curl) {
                curl_easy_reset(curl);
                curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
                curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
                curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
                // curl does not copy this data, so `next` has to live until the transfer ends. The
                // size is given so that curl does not look for a terminator.
                curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.data());
                curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
                // Keeps curl from using signals for its timeouts, which does not suit a process
                // with several threads.
                curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
                curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
                curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);
                // Progress reports are off by default; without this line on_progress() would not
                // be called and a shutdown could not cut a transfer short.
                curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
                curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Client::on_progress);
                curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
                curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Client::discard);
                // Failures to reach the service are dropped reports; a kept
                // one stays for the next start.
                if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            }
            // Only a 2xx answer deletes the file. A 429, or the 0 left by a transfer that failed
            // or was aborted, keeps it.
            if (!next.file.empty() && status >= 200 && status < 300) {
                std::error_code ec;
                std::filesystem::remove(next.file, ec);
            }
            {
                std::lock_guard lock(mutex_);
                sending_ = false;
            }
            // Wakes callers of flush(), who wait for sending_ to become false.
            cv_.notify_all();
        }
        // The list is shared by all transfers, so it can be freed only after the loop.
        curl_slist_free_all(headers);
        if (curl) curl_easy_cleanup(curl);
    }

    Dsn dsn_;
    Options options_;
    std::string url_;
    std::string auth_;

    std::mutex mutex_;  // protects queue_, sending_, stopping_, breadcrumbs_
    std::condition_variable cv_;
    std::deque<Pending> queue_;
    std::deque<Json> breadcrumbs_;
    bool sending_ = false;
    bool stopping_ = false;
    // Atomic because on_progress() reads it during a transfer without taking mutex_.
    std::atomic<bool> abort_{false};
    std::thread worker_;
};

std::mutex g_mutex;
std::shared_ptr<Client> g_client;

// Hands out a shared owner, so a client stopped by another thread lives on until the caller is
// done; a report queued after the stop is dropped through stopping_.
std::shared_ptr<Client> current() {
    std::lock_guard lock(g_mutex);
    return g_client;
}

void stop_client() {
    std::shared_ptr<Client> client;
    {
        std::lock_guard lock(g_mutex);
        // Taking the pointer out first turns reporting off for new callers and gives the client to
        // one stopper only. The shutdown may block for its timeout, so it runs after g_mutex is
        // released.
        client = std::exchange(g_client, nullptr);
    }
    if (client) client->shutdown();
}

}  // namespace

// A path of "a/b" and project 42 give "a/b/api/42/envelope/" after the host; without a path it is
// just "api/42/envelope/".
std::string Dsn::envelope_url() const {
    std::string url = scheme + "://" + host + "/";
    if (!path.empty()) url += path + "/";
    return url + "api/" + project_id + "/envelope/";
}

std::expected<Dsn, std::string> parse_dsn(std::string_view text) {
    auto fail = [&](std::string why) { return std::unexpected("invalid DSN: " + why); };
    Dsn dsn;
    dsn.text = std::string(text);
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return fail("no scheme");
    dsn.scheme = std::string(text.substr(0, scheme_end));
    if (dsn.scheme != "http" && dsn.scheme != "https") return fail("unsupported scheme " + dsn.scheme);
    std::string_view rest = text.substr(scheme_end + 3);
    const auto at = rest.find('@');
    if (at == std::string_view::npos || at == 0) return fail("no public key");
    std::string_view user = rest.substr(0, at);
    // An older form has a second part after a colon, as in "key:other"; only "key" is used.
    if (auto colon = user.find(':'); colon != std::string_view::npos) user = user.substr(0, colon);
    dsn.public_key = std::string(user);
    rest = rest.substr(at + 1);
    const auto slash = rest.find('/');
    // Everything up to the slash is the host, a port included. A slash in first place means that
    // the host is empty.
    if (slash == std::string_view::npos || slash == 0) return fail("no project id");
    dsn.host = std::string(rest.substr(0, slash));
    std::string_view path = rest.substr(slash + 1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // The project is the last segment and the rest is the path: "a/b/42/" loses its final slash
    // and splits into "a/b" and "42", while "42" alone leaves the path empty.
    const auto last = path.rfind('/');
    const std::string_view project = last == std::string_view::npos ? path : path.substr(last + 1);
    if (project.empty() || project.find_first_not_of("0123456789") != std::string_view::npos)
        return fail("project id is not a number");
    dsn.project_id = std::string(project);
    if (last != std::string_view::npos) dsn.path = std::string(path.substr(0, last));
    return dsn;
}

// The source becomes inactive, so a client is not stopped when a moved-from guard is destroyed.
Guard::Guard(Guard&& other) noexcept : active_(std::exchange(other.active_, false)) {}

Guard& Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        if (active_) stop_client();
        active_ = std::exchange(other.active_, false);
    }
    return *this;
}

Guard::~Guard() {
    if (active_) stop_client();
}

std::expected<Guard, std::string> init(Options options) {
    // Comes before any check of the options, so an empty or invalid DSN also leaves reporting off.
    // May block while the previous client flushes.
    stop_client();
    Guard guard;
    // No DSN is not an error: the caller gets an inactive guard, and the capture functions do
    // nothing.
    if (options.dsn.empty()) return guard;
    auto dsn = parse_dsn(options.dsn);
    if (!dsn) return std::unexpected(dsn.error());
    // curl's global setup must be done before the first Client starts its worker, and once serves
    // every later init().
    static std::once_flag curl_once;
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // Built outside g_mutex, since the constructor reads kept reports from disk and other threads
    // may be calling current().
    auto client = std::make_shared<Client>(std::move(*dsn), std::move(options));
    {
        std::lock_guard lock(g_mutex);
        g_client = std::move(client);
    }
    guard.active_ = true;
    return guard;
}

bool enabled() {
    return current() != nullptr;
}

void add_breadcrumb(std::string_view category, std::string_view message, Level level) {
    if (auto c = current()) c->add_breadcrumb(category, message, level);
}

namespace {

// The event body of one exception of `type` with the text `value`.
Json exception_body(std::string_view type, std::string_view value) {
    // The service expects a list of exceptions, so the single one is wrapped in an array.
    // make_envelope() adds the id, time and level.
    Json exception = Json::object();
    exception["type"] = std::string(type);
    exception["value"] = std::string(value);
    Json body = Json::object();
    body["logger"] = std::string(type);
    body["exception"] = Json{{"values", Json::array({std::move(exception)})}};
    return body;
}

}  // namespace

void capture_exception(std::string_view type, std::string_view value) {
    if (auto c = current()) c->capture(exception_body(type, value), Level::Error);
}

void capture_fatal(std::string_view type, std::string_view value) {
    if (auto c = current()) c->capture_fatal(exception_body(type, value));
}

void capture_message(std::string_view message, Level level) {
    auto c = current();
    if (!c) return;
    Json body = Json::object();
    body["message"] = Json{{"formatted", std::string(message)}};
    c->capture(std::move(body), level);
}

// Applies to the calling thread only and works without a client; nullopt clears the user.
void set_user(std::optional<User> user) {
    t_user = std::move(user);
}

bool flush(std::chrono::milliseconds timeout) {
    auto c = current();
    // Without a client there is nothing to wait for, which counts as flushed.
    return c ? c->flush(timeout) : true;
}

}  // namespace qv::crash
