#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/crash_reporting/crash_reporting.hpp"
#include "platform/crash_reporting/tests/envelope_server.hpp"
#include "platform/log/log.hpp"
#include "src/app.hpp"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

TEST(CrashForwarding, LogRecordsReachTheEndpointByLevel) {
    crash::testing::EnvelopeServer server;
    crash::Options options;
    options.dsn = server.dsn("0123456789abcdef0123456789abcdef");
    options.release = release_name();
    options.environment = "production";
    auto guard = crash::init(options);
    ASSERT_TRUE(guard);

    const fs::path dir = fs::temp_directory_path() / ("qv-fwd-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto env = [&](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "XDG_STATE_HOME") return dir.string();
        return std::nullopt;
    };
    ASSERT_TRUE(init_logging(host::AppConfig{}, env, log::Console::None));

    log::info(log::target::app, "[word] ready");
    log::warn(log::target::device, "odd\nsecond line");
    log::debug(log::target::app, "detail");
    log::trace(log::target::app, "never");
    log::error(log::target::orchestrator, "Failed to load: {}", "boom");
    ASSERT_TRUE(crash::flush(std::chrono::seconds(10)));

    auto got = server.wait_for(1);
    ASSERT_EQ(got.size(), 1u);  // only the error record is an event
    const auto& event = got[0].event;
    EXPECT_EQ(event["release"], "Quorvalune@1.10.0");
    EXPECT_EQ(event["environment"], "production");
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["exception"]["values"][0]["value"], "[quorvalune_desktop_lib::orchestrator] Failed to load: boom");
    const auto& crumbs = event["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), 2u);  // info and warning; debug and trace are not forwarded
    EXPECT_EQ(crumbs[0]["message"], "[quorvalune_desktop_lib] ready");
    EXPECT_EQ(crumbs[0]["level"], "info");
    // A line break in a record reaches the report escaped: one record, one line.
    EXPECT_EQ(crumbs[1]["message"], "[quorvalune_desktop_lib::device] odd\\nsecond line");
    EXPECT_EQ(crumbs[1]["level"], "warning");

    // The same records in the log file, trace excepted.
    log::flush();
    std::ifstream in(dir / "com.quorvalune" / "logs" / "Quorvalune.log");
    std::stringstream text;
    text << in.rdbuf();
    const auto log_text = text.str();
    EXPECT_NE(log_text.find("[quorvalune_desktop_lib][DEBUG] detail"), std::string::npos) << log_text;
    EXPECT_NE(log_text.find("[quorvalune_desktop_lib::orchestrator][ERROR] Failed to load: boom"), std::string::npos);
    EXPECT_EQ(log_text.find("never"), std::string::npos);

    log::LogConfig quiet;
    quiet.console = log::Console::None;
    log::init(std::move(quiet));
    fs::remove_all(dir);
}

// An exception that leaves a thread ends the process with one log line and a
// fatal report kept for the next start.
TEST(TerminateHandler, AnUncaughtExceptionLeavesOneLineAndAReportForTheNextStart) {
    const fs::path dir = fs::temp_directory_path() / ("qv-terminate-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto env = [dir](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "XDG_STATE_HOME") return (dir / "state").string();
        if (std::string(name) == "XDG_DATA_HOME") return (dir / "data").string();
        return std::nullopt;
    };
    EXPECT_DEATH(
        {
            (void)init_logging(host::AppConfig{}, env, log::Console::None);
            crash::Options options;
            options.dsn = "http://0123456789abcdef0123456789abcdef@127.0.0.1:9/42";
            options.pending_dir = pending_crash_dir(env);
            auto guard = crash::init(options);
            install_terminate_handler();
            std::thread([] { throw std::runtime_error("decoder exploded"); }).join();
        },
        "");

    std::ifstream in(dir / "state" / "com.quorvalune" / "logs" / "Quorvalune.log");
    std::string line;
    int terminating = 0;
    while (std::getline(in, line)) {
        if (line.find("Terminating") == std::string::npos) continue;
        ++terminating;
        EXPECT_NE(line.find("[quorvalune_desktop_lib][ERROR] Terminating: uncaught exception: decoder exploded"),
                  std::string::npos)
            << line;
    }
    EXPECT_EQ(terminating, 1);

    const auto pending = pending_crash_dir(env);
    ASSERT_TRUE(pending);
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(*pending)) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    std::ifstream report(kept[0]);
    std::stringstream text;
    text << report.rdbuf();
    EXPECT_NE(text.str().find(R"("level":"fatal")"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("uncaught exception: decoder exploded"), std::string::npos);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::shell
