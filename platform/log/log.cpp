/*
 * Turns each record into one line and hands it to a set of spdlog sinks: console, size-limited
 * file and crash forwarder. write() drops records above the maximum level, escapes the message,
 * stamps the time and calls the sinks in turn. init() builds a new set and swaps it in under a
 * mutex, while a writer keeps the set it started with through a shared pointer. Until init() is
 * called, records go to stderr.
 */
#include "platform/log/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace qv::log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    }
    return spdlog::level::trace;
}

// spdlog has levels that Level lacks: critical becomes Error, and whatever is not listed becomes
// Trace.
Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::debug: return Level::Debug;
    default: return Level::Trace;
    }
}

// Bytes from 0x80 up are not control characters here, so UTF-8 text passes unchanged.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// `text` with its control characters escaped, cut after `max` bytes of the
// original (at a character boundary) with a note of what was left out.
std::string escaped(std::string_view text, std::size_t max) {
    std::size_t keep = text.size();
    if (keep > max) {
        // text[keep] is the first byte left out. While it is a UTF-8 continuation byte, the cut
        // would split a character, so it moves back. With max 4, "abc" and a two-byte character
        // are cut to 3 bytes and the note says 2 more.
        keep = max;
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    }
    std::string out;
    out.reserve(keep + 16);
    for (std::size_t i = 0; i < keep; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!is_control(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            // Two hex digits, high half first: 0x1b becomes \x1b.
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    if (keep < text.size()) out += fmt::format("...({} more bytes)", text.size() - keep);
    return out;
}

// Lets callers use ordinary text as it is, without building an escaped copy.
bool needs_escaping(std::string_view text, std::size_t max) {
    if (text.size() > max) return true;
    for (char c : text)
        if (is_control(static_cast<unsigned char>(c))) return true;
    return false;
}

std::string_view view(spdlog::string_view_t s) { return {s.data(), s.size()}; }

// Writes format_line() and a line break.
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        auto line = format_line(msg.time, from_spdlog(msg.level), view(msg.logger_name), view(msg.payload));
        line.push_back('\n');
        dest.append(line.data(), line.data() + line.size());
    }
    // The formatter holds no state, so a new one serves as a copy.
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// The log file: begun anew when it is larger than the limit at open, and
// whenever a line would take it past the limit.
class LimitedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Does not touch the disk. Until open() has succeeded, file_ is null and records are dropped.
    LimitedFileSink(std::filesystem::path path, std::uintmax_t limit) : path_(std::move(path)), limit_(limit) {}
    ~LimitedFileSink() override {
        if (file_) std::fclose(file_);
    }

    // Call once, before the sink is shared, since it sets file_ and size_ without the sink's lock.
    std::expected<void, std::string> open() {
        std::error_code ec;
        if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
        if (ec) return std::unexpected("cannot create " + path_.parent_path().string() + ": " + ec.message());
        // A file that does not exist yet reports an error here, which counts as size 0 below.
        auto size = std::filesystem::file_size(path_, ec);
        if (!ec && size > limit_) {
            std::filesystem::remove(path_, ec);
            size = 0;
        }
        if (ec) size = 0;
        // Readable by its owner only, also when an older file was not.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return std::unexpected("cannot open " + path_.string() + ": " + std::generic_category().message(errno));
        (void)::fchmod(fd, 0600);
        file_ = ::fdopen(fd, "ab");
        if (!file_) {
            // Saved because close() may change errno before the message is built.
            const int err = errno;
            ::close(fd);
            return std::unexpected("cannot open " + path_.string() + ": " + std::generic_category().message(err));
        }
        // Counts what earlier runs left in the file, so the limit holds across restarts.
        size_ = size;
        return {};
    }

protected:
    // base_sink calls this and flush_() with its mutex held, so file_ and size_ need no lock of
    // their own.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (!file_) return;
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        // With a limit of 1000 and 950 bytes written, a line of 100 empties the file first and
        // size_ ends at 100. An empty file takes a line of any length, since emptying it again
        // would gain nothing.
        if (size_ > 0 && size_ + buf.size() > limit_) {
            // Begin anew: truncate in place so the path stays the same file
            // (with its mode); appends then start at offset 0.
            std::fflush(file_);
            // The flush has to come first, or lines still buffered would land in the emptied file
            // without being counted. If truncating fails, this record is dropped and the next one
            // tries again.
            if (::ftruncate(::fileno(file_), 0) != 0) return;
            size_ = 0;
        }
        size_ += std::fwrite(buf.data(), 1, buf.size(), file_);
    }
    void flush_() override {
        if (file_) std::fflush(file_);
    }

private:
    std::filesystem::path path_;
    std::uintmax_t limit_;
    std::FILE* file_ = nullptr;
    std::uintmax_t size_ = 0;
};

// Hands each record's crash-report line to the forwarder (no lock of its own:
// the forwarder is thread-safe).
class ForwardSink final : public spdlog::sinks::sink {
public:
    explicit ForwardSink(CrashForwarder forward) : forward_(std::move(forward)) {}
    // Trace records are not forwarded. For the others the line's own bracketed fields are replaced
    // by the target alone, so "[date][time][net][INFO] up" is forwarded as "[net] up".
    void log(const spdlog::details::log_msg& msg) override {
        const Level level = from_spdlog(msg.level);
        if (level == Level::Trace) return;
        const auto line = format_line(msg.time, level, view(msg.logger_name), view(msg.payload));
        forward_(level, view(msg.logger_name), format_log_line(view(msg.logger_name), line));
    }
    void flush() override {}
    // Patterns and formatters are ignored because log() builds its text itself.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    CrashForwarder forward_;
};

// Not changed once it is in the slot, which is why writers can go through the sinks without
// holding the mutex.
struct Outputs {
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
    // When empty, the system clock is used.
    std::function<std::chrono::system_clock::time_point()> now;
};

// Read on every call without the mutex. Relaxed order is enough because no other data is published
// through it.
std::atomic<int> g_max_level{static_cast<int>(Level::Debug)};

// A local static is built on first use, so logging also works from the initialisers of other
// globals.
std::mutex& outputs_mutex() {
    static std::mutex m;
    return m;
}

// Returns a reference to the shared slot itself, so the caller must hold outputs_mutex() while
// using it.
std::shared_ptr<Outputs>& outputs_slot() {
    static std::shared_ptr<Outputs> outputs = [] {
        auto o = std::make_shared<Outputs>();
        auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        console->set_formatter(std::make_unique<LineFormatter>());
        o->sinks.push_back(console);
        return o;
    }();
    return outputs;
}

// The returned copy keeps the set alive even if init() replaces it a moment later.
std::shared_ptr<Outputs> current_outputs() {
    std::lock_guard lock(outputs_mutex());
    return outputs_slot();
}

}  // namespace

std::string outside(std::string_view value, std::size_t max) {
    return needs_escaping(value, max) ? escaped(value, max) : std::string(value);
}

std::string_view level_name(Level level) {
    switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    }
    return "TRACE";
}

// A file that cannot be opened does not undo the rest: the other outputs are put in place and the
// error is returned.
std::expected<void, std::string> init(LogConfig config) {
    auto outputs = std::make_shared<Outputs>();
    outputs->now = std::move(config.now);
    std::expected<void, std::string> result;
    if (config.console != Console::None) {
        std::shared_ptr<spdlog::sinks::sink> console;
        if (config.console == Console::Stdout)
            console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        else
            console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        console->set_formatter(std::make_unique<LineFormatter>());
        outputs->sinks.push_back(console);
    }
    if (config.file) {
        auto file = std::make_shared<LimitedFileSink>(*config.file, config.max_file_size);
        file->set_formatter(std::make_unique<LineFormatter>());
        if (auto opened = file->open(); opened)
            outputs->sinks.push_back(file);
        else
            result = std::unexpected(opened.error());
    }
    if (config.forward) outputs->sinks.push_back(std::make_shared<ForwardSink>(std::move(config.forward)));

    std::shared_ptr<Outputs> old;
    {
        std::lock_guard lock(outputs_mutex());
        old = std::exchange(outputs_slot(), std::move(outputs));
        // Stored under the mutex together with the set, so two calls at once cannot leave the
        // level of one with the outputs of the other.
        g_max_level.store(static_cast<int>(config.max_level), std::memory_order_relaxed);
    }
    // Flushed after the mutex is released, so slow output does not hold up writers. The old sinks
    // are destroyed, and the file closed, when the last writer using them lets go.
    for (auto& sink : old->sinks) sink->flush();
    return result;
}

void flush() {
    for (auto& sink : current_outputs()->sinks) sink->flush();
}

bool enabled(Level level) {
    // Relies on the numbers of Level growing from severe to verbose.
    return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level)) return;
    // Must live until the sinks are done, because message may become a view of it and the record
    // below holds views, not copies.
    std::string clean;
    if (needs_escaping(message, kMaxMessageBytes)) {
        clean = escaped(message, kMaxMessageBytes);
        message = clean;
    }
    auto outputs = current_outputs();
    const auto now = outputs->now ? outputs->now() : std::chrono::system_clock::now();
    spdlog::details::log_msg msg(now, spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                 to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
    for (auto& sink : outputs->sinks) {
        try {
            sink->log(msg);
        } catch (...) {
            // A failing output must not take the caller down; the record is lost there.
        }
    }
    // Errors are pushed out at once in case the process ends soon after. Other levels may stay
    // buffered until flush() or a later error.
    if (level == Level::Error)
        for (auto& sink : outputs->sinks) sink->flush();
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    // UTC, and the variant that fills a caller's buffer, so threads do not share one. Fractions of
    // a second are not shown.
    gmtime_r(&t, &tm);
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target, level_name(level), message);
}

std::string format_log_line(std::string_view target, std::string_view line) {
    // Same result as replacing the first match of \[.*\] (.*) by "$1" with an
    // ECMAScript engine, where "." stops at '\n' and '\r'; done by hand so a
    // long message cannot exhaust a backtracking matcher's stack.
    auto is_break = [](char c) { return c == '\n' || c == '\r'; };
    std::string rewritten;
    bool replaced = false;
    std::size_t line_start = 0;
    // Goes line by line and stops at the first one that matches. The <= gives an empty text one
    // pass too.
    while (!replaced && line_start <= line.size()) {
        std::size_t line_end = line_start;
        while (line_end < line.size() && !is_break(line[line_end])) ++line_end;
        const std::string_view current = line.substr(line_start, line_end - line_start);
        const std::size_t open = current.find('[');
        // The last "] " is taken, as the greedy pattern would, so a message that contains "] "
        // loses what comes before it: "[t][INFO] a] b" leaves "b".
        const std::size_t close = current.rfind("] ");
        if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
            // The match runs from the first '[' to the end of the line; the
            // group is what follows the last "] ".
            rewritten.reserve(line.size());
            // Text before the '[' and the lines around this one are kept. In "x [a][b] msg" the
            // '[' is at 2 and the last "] " at 7, which gives "x msg".
            rewritten.append(line.substr(0, line_start + open));
            rewritten.append(current.substr(close + 2));
            rewritten.append(line.substr(line_end));
            replaced = true;
        }
        line_start = line_end + 1;
    }
    // Without a match the whole line follows the target unchanged.
    return fmt::format("[{}] {}", target, replaced ? std::string_view(rewritten) : line);
}

}  // namespace qv::log
