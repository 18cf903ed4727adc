// Application assembly: the two command channels, the plug-ins in their
// order, managed state, the set-up step, the command dispatcher and the
// run-event handler; plus the process-wide logging and crash-report set-up.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <cstdio>
#include <optional>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/host.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/common/common.hpp"

namespace qv::shell {

inline constexpr std::string_view kProductName = host::kAppInfo.product_name;
inline constexpr std::string_view kVersion = "1.10.0";
inline constexpr std::size_t kCommandChannelCapacity = 100;

// "Quorvalune@1.10.0": the crash-report release, made once.
const std::string& release_name();

// Plug-ins are registered in this order; others follow in the order given.
inline constexpr std::array<std::string_view, 12> kPluginOrder = {
    "websocket", "http", "native-timers", "single-instance", "opener", "deep-link",
    "shell",     "os",   "store",         "process",         "log",    "fs"};

// The long-lived workers the set-up step starts, on the main thread, in the
// order of the members. Each must return promptly (start a thread or a pool
// job). A worker left empty gets no receiver: its channel is closed when
// set-up ends, and its commands fail with "channel closed", as they do after
// a worker has ended.
struct Workers {
    // Registers the updater plug-in; an error ends set-up.
    std::function<std::expected<void, std::string>(const host::AppHandle&)> updater;
    std::function<void(host::AppHandle, OrchestratorReceiver)> orchestrator;
    std::function<void(host::AppHandle, DownloadReceiver)> download_manager;
    // Creates the artwork cache and the media controls and puts the controls
    // into managed state; an error ends set-up.
    std::function<std::expected<void, std::string>(const host::AppHandle&)> media_controls;
};

struct AppParts {
    host::AppConfig config;
    std::vector<std::unique_ptr<host::Plugin>> plugins;
    Workers workers;
    // Where command bodies run; null: command_runtime().
    runtime::Executor* command_executor = nullptr;
    std::size_t channel_capacity = kCommandChannelCapacity;
    // Environment the host resolves its folders from; empty: the process's.
    host::EnvLookup env;
};

// Builds everything the host needs; a backend then runs it.
host::Builder assemble_app(AppParts parts);

// The stack of the thread that builds the application context.
inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// The exit code of a start-up whose application context could not be built.
inline constexpr int kContextFailedExitCode = 101;

// Runs `build` (which makes the application context: configuration, the
// embedded page and its permissions) on a thread of its own ("app-context")
// with a stack of `stack_bytes`, and waits for it. Nothing on success; on
// failure writes the reason as one line to `err` and gives the exit code
// start-up ends with (kContextFailedExitCode): "unable to create thread with
// 8MiB stack" when the thread cannot be made, "the generated application
// context failed during creation: <error>" when `build` threw.
std::optional<int> build_app_context(std::move_only_function<void()> build, std::FILE* err = stderr,
                                     std::size_t stack_bytes = kContextStackBytes);

// Where log records go: the console (standard output, or standard error when
// standard output carries the headless protocol), "<product>.log" in the
// app's log folder, and crash reporting. Returns the file's error, if any;
// the other outputs work regardless.
// Records kept by log_at_start() are written once the outputs are in place.
std::expected<void, std::string> init_logging(const host::AppConfig& config, const host::EnvLookup& env,
                                              log::Console console);

// Keeps a record made before the log is open (the settings read at start) for
// the next init_logging(). Any thread.
void log_at_start(log::Level level, std::string message);

// The crash-report logger: error records become exception events, warning
// and information records breadcrumbs, the rest nothing.
void forward_to_crash_reporting(log::Level level, std::string_view target, const std::string& line);

// Where fatal crash reports wait for the next start: "crash-reports" in the
// app's local data folder; none when that cannot be resolved.
std::optional<std::filesystem::path> pending_crash_dir(const host::EnvLookup& env);

// Makes std::terminate (an uncaught exception, on any thread) end the
// process with one error line "Terminating: <why>" (the log flushed) and a
// fatal crash report kept for the next start when crash reporting is on.
// Main thread, once, before the application starts.
void install_terminate_handler();

// Ends the process with the code it was armed with when the orderly exit
// has not finished by its deadline. Made first thing in main and destroyed
// last (a function-local static), so that it also covers the destruction of
// the process's other statics. Its thread ("exit-deadline") is joined by the
// destructor.
class ExitDeadline {
public:
    ExitDeadline() = default;
    ~ExitDeadline();
    ExitDeadline(const ExitDeadline&) = delete;
    ExitDeadline& operator=(const ExitDeadline&) = delete;

    // Main thread, once the host has returned: starts the clock.
    void arm(int code, std::chrono::milliseconds deadline);

private:
    std::mutex mutex_;  // protects done_
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watch_;
};

// The process's one deadline (see ExitDeadline).
ExitDeadline& exit_deadline();
inline constexpr std::chrono::milliseconds kExitDeadline{8000};

}  // namespace qv::shell
