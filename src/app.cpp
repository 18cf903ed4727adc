/*
 * Turns the caller's parts into a host builder and holds the process-wide services around it. Two
 * bounded command channels link the command handlers to the workers: the senders go into managed
 * state, the receivers move into the set-up closure, and the Exit event closes both. The rest
 * deals with logging, crash reporting, abnormal termination and a watchdog for slow exits. Records
 * logged early wait in a mutex-guarded list until init_logging() has opened the log and replays
 * them.
 */
#include "src/app.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/crash_reporting/crash_reporting.hpp"
#include "src/commands.hpp"

namespace qv::shell {
namespace {

// Gives the name's index in kPluginOrder, so "http" is 1 and "fs" is 11. A name that is not listed
// gives 12, the array's size, and so sorts behind the listed ones.
std::size_t plugin_rank(const host::Plugin& plugin) {
    const auto name = plugin.name();
    const auto it = std::find(kPluginOrder.begin(), kPluginOrder.end(), name);
    return static_cast<std::size_t>(it - kPluginOrder.begin());
}

}  // namespace

const std::string& release_name() {
    static const std::string name = std::string(kProductName) + "@" + std::string(kVersion);
    return name;
}

// Takes the parts by value and empties them into the builder. The workers start when the stored
// set-up closure runs, not here.
host::Builder assemble_app(AppParts parts) {
    // Step 1: the two command channels.
    auto [orchestrator_tx, orchestrator_rx] = runtime::bounded_channel<OrchestratorCommand>(parts.channel_capacity);
    auto [download_tx, download_rx] = runtime::bounded_channel<DownloadCommand>(parts.channel_capacity);

    host::Builder builder(parts.config);
    if (parts.env) builder.env(std::move(parts.env));

    // Plug-ins in their fixed order.
    std::stable_sort(parts.plugins.begin(), parts.plugins.end(),
                     [](const auto& a, const auto& b) { return plugin_rank(*a) < plugin_rank(*b); });
    // Ranks decide the order and the stable sort settles ties: "fs", "custom", "http" rank 11, 12,
    // 1 and register as "http", "fs", "custom".
    for (auto& plugin : parts.plugins) builder.plugin(std::move(plugin));

    // Both senders into managed state.
    const OrchestratorSender orchestrator_tx_kept = orchestrator_tx;
    // Both copies must be taken before the originals are moved into managed state below; the
    // run-event closure needs them to close the channels.
    const DownloadSender download_tx_kept = download_tx;
    builder.manage<OrchestratorSender>(std::move(orchestrator_tx));
    builder.manage<DownloadSender>(std::move(download_tx));

    // The set-up step, owning both receivers.
    builder.setup([workers = std::move(parts.workers), orchestrator_rx = std::move(orchestrator_rx),
                   download_rx = std::move(download_rx)](
                      host::AppHandle app) mutable -> std::expected<void, std::string> {
        // Runs first, so an error here returns before either channel worker has been given its
        // receiver.
        if (workers.updater)
            if (auto ok = workers.updater(app); !ok) return ok;
        // Moving the receivers out makes this closure good for one call.
        if (workers.orchestrator) workers.orchestrator(app, std::move(orchestrator_rx));
        if (workers.download_manager) workers.download_manager(app, std::move(download_rx));
        // The two channel workers may already be running by now, so after an error here their
        // owner still has to close the channels and join them.
        if (workers.media_controls)
            if (auto ok = workers.media_controls(app); !ok) return ok;
        return {};
    });

    // The handler keeps this raw pointer, so a caller's executor must outlive the calls the host
    // dispatches to it.
    runtime::Executor* executor = parts.command_executor ? parts.command_executor : &command_runtime();
    builder.invoke_handler([executor](const host::AppHandle& app, host::Invoke& call) {
        return app_invoke_handler(app, call, *executor);
    });

    // The loop ending closes both command channels: the workers behind them
    // see their end and return, whoever else still holds a sender.
    builder.on_run_event([orchestrator_tx = orchestrator_tx_kept, download_tx = download_tx_kept](
                             const host::AppHandle&, host::RunEvent event) {
        if (event == host::RunEvent::ExitRequested) log::debug(log::target::app, "ExitRequested event received");
        // ExitRequested above is just logged and leaves the channels open; commands can still be
        // queued until Exit arrives.
        if (event == host::RunEvent::Exit) {
            orchestrator_tx.close();
            download_tx.close();
        }
    });
    return builder;
}

std::optional<int> build_app_context(std::move_only_function<void()> build, std::FILE* err, std::size_t stack_bytes) {
    // Waiting for the thread is what lets `build` capture the caller's locals by reference.
    auto built = runtime::run_joined_thread({"app-context", std::string(log::target::app), "build the application context"},
                                            stack_bytes, std::move(build));
    if (built) return std::nullopt;
    if (built.error().kind == runtime::JoinedThreadError::Kind::NotStarted) {
        std::fprintf(err, "unable to create thread with 8MiB stack: %s\n", built.error().text.c_str());
    } else {
        std::fprintf(err, "the generated application context failed during creation: %s\n", built.error().text.c_str());
    }
    std::fflush(err);
    return kContextFailedExitCode;
}

std::optional<std::filesystem::path> pending_crash_dir(const host::EnvLookup& env) {
    auto folder = host::resolve_app_path(host::PathKind::LocalData, host::kAppInfo.identifier, env);
    if (!folder) return std::nullopt;
    return *folder / "crash-reports";
}

namespace {

// Set by the first entry into on_terminate() and not cleared again.
std::atomic<bool> g_terminating{false};

[[noreturn]] void on_terminate() noexcept {
    // A second failure while the first is being reported ends at once.
    if (g_terminating.exchange(true)) std::abort();
    std::string why = "std::terminate called";
    // Null when std::terminate was reached without an exception, for example by destroying a
    // joinable std::thread; the default text then stands.
    if (auto error = std::current_exception()) {
        try {
            // Rethrowing is how the stored exception's type is found. Both handlers together catch
            // everything, so nothing leaves this noexcept function.
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            why = std::string("uncaught exception: ") + e.what();
        } catch (...) {
            why = "uncaught exception of unknown type";
        }
    }
    log::error(log::target::app, "Terminating: {}", why);
    // Flushed before the crash report is made, so the line is out even if that step fails.
    log::flush();
    crash::capture_fatal(log::target::app, why);
    std::abort();
}

}  // namespace

void install_terminate_handler() { std::set_terminate(&on_terminate); }

ExitDeadline::~ExitDeadline() {
    {
        // Changing done_ under the mutex closes the gap between the watcher's check and its sleep,
        // where the notification would otherwise be lost.
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    cv_.notify_all();
    // Not joinable if arm() was not called, and then there is nothing to wait for.
    if (watch_.joinable()) watch_.join();
}

// The first call wins: once the watcher exists, a later code or deadline is ignored.
void ExitDeadline::arm(int code, std::chrono::milliseconds deadline) {
    if (watch_.joinable()) return;
    watch_ = runtime::spawn_thread({"exit-deadline", std::string(log::target::app), "watch the exit"}, [this, code, deadline] {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wake-ups and a done_ set before the wait began. False
        // means the deadline passed with the exit unfinished.
        if (cv_.wait_for(lock, deadline, [&] { return done_; })) return;
        log::error(log::target::app, "Failed to exit within {} ms: ending the process", deadline.count());
        log::flush();
        std::fflush(stdout);
        std::fflush(stderr);
        // Runs no destructors or exit handlers, which may be the very thing that hangs; hence the
        // explicit flushes above.
        std::_Exit(code);
    });
}

ExitDeadline& exit_deadline() {
    static ExitDeadline deadline;
    return deadline;
}

void forward_to_crash_reporting(log::Level level, std::string_view target, const std::string& line) {
    switch (level) {
    case log::Level::Error: crash::capture_exception(target, line); break;
    case log::Level::Warn: crash::add_breadcrumb(target, line, crash::Level::Warning); break;
    case log::Level::Info: crash::add_breadcrumb(target, line, crash::Level::Info); break;
    case log::Level::Debug:
    case log::Level::Trace: break;
    }
}

namespace {

struct StartRecords {
    std::mutex mutex;  // guards records
    std::vector<std::pair<log::Level, std::string>> records;
};

// A function-local static is built on first use, so records can be kept even during static
// initialisation.
StartRecords& start_records() {
    static StartRecords kept;
    return kept;
}

}  // namespace

void log_at_start(log::Level level, std::string message) {
    auto& kept = start_records();
    std::lock_guard lock(kept.mutex);
    kept.records.emplace_back(level, std::move(message));
}

std::expected<void, std::string> init_logging(const host::AppConfig& config, const host::EnvLookup& env,
                                              log::Console console) {
    log::LogConfig settings;
    settings.max_level = log::Level::Debug;
    settings.console = console;
    // 50 × 1024 × 1024.
    settings.max_file_size = 52'428'800;
    settings.forward = &forward_to_crash_reporting;
    // Remembered rather than returned at once, so that the console and crash reporting are still
    // set up without a log folder.
    std::optional<std::string> folder_error;
    if (auto folder = host::resolve_app_path(host::PathKind::Log, config.identifier, env))
        settings.file = *folder / (config.product_name + ".log");
    else
        folder_error = folder.error().message;
    auto result = log::init(std::move(settings));
    // The list is swapped out under the lock and written after its release, so log_at_start() is
    // not held up by output, and a later init_logging() does not repeat these records.
    std::vector<std::pair<log::Level, std::string>> kept;
    {
        auto& records = start_records();
        std::lock_guard lock(records.mutex);
        kept.swap(records.records);
    }
    for (const auto& [level, message] : kept) log::write(level, log::target::app, message);
    // A folder error takes precedence over the result of log::init().
    if (folder_error) return std::unexpected(*folder_error);
    return result;
}

}  // namespace qv::shell
