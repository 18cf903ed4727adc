// The logging facade every folder logs through.
//
//   qv::log::error(qv::log::target::orchestrator, "Failed to load: {}", err);
//
// A record has a level, a target (the module path shown in the line) and a
// message. Where records go is set once at start-up with init(): the console
// (standard output, or standard error when stdout carries a protocol), a log
// file kept under a size limit, and a forwarder to crash reporting. Until
// init() runs, records at debug level and above go to standard error.
//
// A record's message is one line: control characters in it (line breaks
// among them) are written escaped ("\n", "\r", "\t", "\x1b"), so no value
// put into a message can forge a record, and a message longer than
// kMaxMessageBytes is cut there.
//
// Console and file lines look like
//   [2025-03-01][14:05:09][quorvalune_desktop_lib::orchestrator][INFO] message
// with the date and time in UTC. The forwarder gets format_log_line() of that
// line: "[" + target + "] " + message; records at trace level go nowhere.
//
// Every function here may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace qv::log {

// The longest message a record keeps.
inline constexpr std::size_t kMaxMessageBytes = 4096;
// The most of one outside value that outside() keeps.
inline constexpr std::size_t kMaxOutsideBytes = 300;

// An outside value (an id, a version, an address without its query) as it
// goes into a log or error text: control characters escaped as in records,
// and cut after `max` bytes (never inside a UTF-8 character), with
// "...(N more bytes)" saying how much was left out.
std::string outside(std::string_view value, std::size_t max = kMaxOutsideBytes);

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

namespace target {
inline constexpr std::string_view app = "quorvalune_desktop_lib";
inline constexpr std::string_view orchestrator = "quorvalune_desktop_lib::orchestrator";
inline constexpr std::string_view multi_channel_player = "quorvalune_desktop_lib::multi_channel_player";
inline constexpr std::string_view device = "quorvalune_desktop_lib::device";
inline constexpr std::string_view download_manager = "quorvalune_desktop_lib::download_manager";
inline constexpr std::string_view song_reader = "quorvalune_desktop_lib::song::song_reader";
inline constexpr std::string_view remote_song_reader = "quorvalune_desktop_lib::song::remote_song_reader";
inline constexpr std::string_view song_download = "quorvalune_desktop_lib::song::song_download";
inline constexpr std::string_view os_media_controls = "quorvalune_desktop_lib::os_media_controls";
inline constexpr std::string_view image_cache = "quorvalune_desktop_lib::image_cache";
}  // namespace target

// Receives each forwarded record: its level, its target and the line that
// format_log_line() made. Called on the logging thread of the record; must
// not log (the record would come back to it).
using CrashForwarder = std::function<void(Level level, std::string_view target, const std::string& line)>;

enum class Console { Stdout, Stderr, None };

struct LogConfig {
    // Records above this level are dropped everywhere.
    Level max_level = Level::Debug;
    Console console = Console::Stdout;
    // The log file; its folder is created when missing. None: no file.
    std::optional<std::filesystem::path> file;
    // A file larger than this is begun anew at start-up, and again whenever
    // a line would take it past the limit while running.
    std::uintmax_t max_file_size = 52'428'800;
    // Crash-report forwarding; empty: none.
    CrashForwarder forward;
    // The time stamped on records; empty: the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
};

// Replaces the outputs. When the log file cannot be opened the other outputs
// are installed anyway and the error text is returned.
std::expected<void, std::string> init(LogConfig config);
// Writes buffered output to the console and the file.
void flush();

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(level)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Trace, target, format, std::forward<Args>(args)...);
}

// The console/file line, without its line break.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message);

// The crash-report text of a console/file line: the first match of the
// pattern \[.*\] (.*) ("." not matching line breaks) is replaced by its group,
// which drops the bracketed prefix up to the last "] " of that line; the
// result is prefixed with "[" + target + "] ".
std::string format_log_line(std::string_view target, std::string_view line);

}  // namespace qv::log
