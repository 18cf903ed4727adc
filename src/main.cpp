// The process entry.
//
//   quorvalune              the player in its window
//   quorvalune --automation the window, open to WebKitWebDriver
//   quorvalune --headless   no window: page calls are read as JSON lines on
//                           standard input, answers and events are written as
//                           JSON lines on standard output (see
//                           platform/host/headless_host.hpp); the log then goes
//                           to standard error and the log file only.
//
// Settings: QUORVALUNE_SENTRY_DSN, the crash-report DSN, from the real
// environment only (default: the build setting QV_SENTRY_DSN, empty; empty
// turns reporting off). A ".env" file in the working directory or a parent,
// up to the home folder, may set the program's other QUORVALUNE_* settings
// (see src/env_file.hpp).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/crash_reporting/crash_reporting.hpp"
#include "platform/log/log.hpp"
#include "src/app.hpp"
#include "src/assembly.hpp"
#include "src/env_file.hpp"

#ifndef QV_SENTRY_DSN
#define QV_SENTRY_DSN ""
#endif

namespace {

constexpr const char* kUsage =
    "usage: quorvalune [--headless | --automation]\n"
    "  --headless    run without a window: JSON-line calls on stdin, answers and events on stdout\n"
    "  --automation  let WebKitWebDriver drive the window\n";

}  // namespace

int main(int argc, char** argv) {
    // First: destroyed after every other static, so its deadline also covers
    // their destruction once the exit has begun.
    (void)qv::shell::exit_deadline();
    const std::vector<std::string> args(argv, argv + argc);
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0) {
            headless = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }

    // 1. The optional ".env" file.
    // Only the program's own settings are taken from it; the log is not open
    // yet, so what was refused or skipped goes to standard error.
    std::error_code ec;
    qv::shell::EnvFileOptions env_options;
    env_options.home = qv::shell::home_folder();
    const auto env_file =
        qv::shell::load_env_file(std::filesystem::current_path(ec), qv::shell::process_env_access(), env_options);
    for (const auto& warning : env_file.warnings) std::fprintf(stderr, "warning: .env: %s\n", warning.c_str());
    if (env_file.error) std::fprintf(stderr, "warning: .env: %s\n", env_file.error->c_str());
    for (const auto& name : env_file.names)
        qv::shell::log_at_start(qv::log::Level::Info, "Setting " + name + " taken from " + env_file.file->string());

    // 2. Crash reporting, held for as long as the entry runs.
    qv::crash::Options crash_options;
    const char* dsn = std::getenv("QUORVALUNE_SENTRY_DSN");
    crash_options.dsn = dsn ? dsn : QV_SENTRY_DSN;
    crash_options.release = qv::shell::release_name();
    crash_options.environment = "production";
    crash_options.pending_dir = qv::shell::pending_crash_dir(qv::host::process_env());
    auto guard = qv::crash::init(std::move(crash_options));
    if (!guard) {
        std::fprintf(stderr, "Failed to start crash reporting: %s\n", guard.error().c_str());
        return 1;
    }
    qv::shell::install_terminate_handler();

    // 3. The application, until the host ends; then its workers are ended
    // in order (the exit deadline armed).
    const int code = qv::shell::run_app(args, headless);

    // 4. The run is over: send what crash reporting still holds (within its
    // time limit), flush the log and return; the process's statics go
    // after, still under the exit deadline.
    *guard = qv::crash::Guard{};
    qv::log::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    return code;
}
