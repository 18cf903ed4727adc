// Crash and error reporting to a Sentry-protocol service.
//
// One process-wide client, started with init() and shut down when the
// returned guard is destroyed. Reports are built on the calling thread and
// queued; a background thread sends them as envelopes over HTTP(S) with
// libcurl. The queue is bounded (a full queue drops the new report), nothing
// here ever waits for the network except flush() and the guard's shutdown,
// which wait at most their time limit.
//
// An empty DSN turns reporting off: init() succeeds and every operation does
// nothing. Every operation may be called from any thread, also before init()
// or after shutdown (then it does nothing). None of them logs.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::crash {

enum class Level { Debug, Info, Warning, Error, Fatal };

// A parsed DSN: <scheme>://<public key>@<host[:port]>[/<path>]/<project id>.
struct Dsn {
    std::string text;
    std::string scheme;
    std::string public_key;
    std::string host;
    std::string path;  // between host and project id, without slashes at the ends
    std::string project_id;

    // <scheme>://<host>[/<path>]/api/<project id>/envelope/
    std::string envelope_url() const;
};

// Fails with a text for anything but http/https with a key and a numeric project id.
std::expected<Dsn, std::string> parse_dsn(std::string_view text);

struct Options {
    std::string dsn;  // empty: reporting off
    std::string release;
    std::string environment;
    std::size_t queue_capacity = 64;
    std::size_t max_breadcrumbs = 100;
    std::chrono::milliseconds shutdown_timeout{2000};
    // Where a fatal report (capture_fatal) is kept for the next start, whose
    // init() sends every report found there; none: fatal reports are queued
    // like any other.
    std::optional<std::filesystem::path> pending_dir;
};

struct User {
    std::string id;
    std::string email;
    std::string account_id;
};

// Owns the client: its destructor flushes the queue (waiting at most the
// shutdown time limit, then abandoning what is left) and stops the client.
class Guard {
public:
    Guard() = default;
    Guard(Guard&&) noexcept;
    Guard& operator=(Guard&&) noexcept;
    ~Guard();
    explicit operator bool() const { return active_; }

private:
    friend std::expected<Guard, std::string> init(Options options);
    bool active_ = false;
};

// Starts the process-wide client (replacing an earlier one). Fails only for
// a DSN that is not empty and does not parse. Never waits for the network.
std::expected<Guard, std::string> init(Options options);
bool enabled();

// Adds a breadcrumb, sent with the events captured after it (the latest
// `max_breadcrumbs` are kept).
void add_breadcrumb(std::string_view category, std::string_view message, Level level = Level::Info);
// An exception event for an error log record: type = the record's target,
// value = its text.
void capture_exception(std::string_view type, std::string_view value);
void capture_message(std::string_view message, Level level);
// The process is about to die (std::terminate, an uncaught exception): an
// exception event at fatal level written to `pending_dir` on the calling
// thread, without waiting for the network, for the next start to send.
// Safe to call from a terminate handler (it takes no lock that a dying
// thread could hold, apart from the client's own queue lock).
void capture_fatal(std::string_view type, std::string_view value);
// Sets (or clears) the user of the calling thread's scope: events captured
// on this thread carry it.
void set_user(std::optional<User> user);
// Waits until every queued report has been sent or `timeout` passes; true
// when the queue is empty.
bool flush(std::chrono::milliseconds timeout);

}  // namespace qv::crash
