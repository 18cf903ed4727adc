/*
 * Drives the crash client end to end against a loopback endpoint and checks the DSN parser with a
 * table of cases. Each reporting test builds its options, calls init() and holds on to the guard,
 * since the process-wide client stops when that guard dies. Captures only queue a report, so a
 * test goes through flush() or one of the server's waits before it looks at what was delivered.
 * Where a server is used it is declared before the guard, so the guard shuts down while the
 * endpoint still exists.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/crash_reporting/crash_reporting.hpp"
#include "platform/crash_reporting/tests/envelope_server.hpp"

namespace qv::crash {
namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

Options options_for(const std::string& dsn) {
    Options o;
    o.dsn = dsn;
    o.release = "Quorvalune@1.10.0";
    o.environment = "production";
    return o;
}

struct DsnCase {
    std::string text;
    std::string url;  // empty: invalid
};

class DsnParsing : public ::testing::TestWithParam<DsnCase> {};

TEST_P(DsnParsing, GivesTheEnvelopeEndpointOrAnError) {
    auto dsn = parse_dsn(GetParam().text);
    if (GetParam().url.empty()) {
        EXPECT_FALSE(dsn) << GetParam().text;
    } else {
        ASSERT_TRUE(dsn) << dsn.error();
        EXPECT_EQ(dsn->envelope_url(), GetParam().url);
        EXPECT_EQ(dsn->public_key, kKey);
    }
}

// In the second case "/sub/42" splits into path "sub" and project 42, and the path goes in front
// of "/api". In the third, ":secret" must be gone from both the key and the URL. The refused ones
// have, in order, no key, a scheme other than http(s), an empty project id, a project id that is
// not numeric, and no DSN structure at all.
INSTANTIATE_TEST_SUITE_P(
    Table, DsnParsing,
    ::testing::Values(
        DsnCase{std::string("https://") + kKey + "@o1.ingest.example.io/4500000000000001",
                "https://o1.ingest.example.io/api/4500000000000001/envelope/"},
        DsnCase{std::string("http://") + kKey + "@127.0.0.1:9000/sub/42", "http://127.0.0.1:9000/sub/api/42/envelope/"},
        DsnCase{std::string("http://") + kKey + ":secret@h/7", "http://h/api/7/envelope/"},
        DsnCase{"https://o1.ingest.example.io/1", ""}, DsnCase{std::string("ftp://") + kKey + "@h/1", ""},
        DsnCase{std::string("https://") + kKey + "@h/", ""}, DsnCase{std::string("https://") + kKey + "@h/abc", ""},
        DsnCase{"not a dsn", ""}));

TEST(CrashReporting, EmptyDsnIsOffAndBadDsnFails) {
    auto off = init(options_for(""));
    ASSERT_TRUE(off);
    // Two separate truths: `off` says init() succeeded, `*off` says whether the guard holds a
    // running client.
    EXPECT_FALSE(*off);
    EXPECT_FALSE(enabled());
    capture_message("nowhere", Level::Error);  // does nothing
    EXPECT_TRUE(flush(std::chrono::milliseconds(1)));
    EXPECT_FALSE(init(options_for("https://nokey/1")));
}

TEST(CrashReporting, EventsCarryReleaseEnvironmentBreadcrumbsAndTheThreadsUser) {
    testing::EnvelopeServer server;
    auto guard = init(options_for(server.dsn(kKey)));
    ASSERT_TRUE(guard);
    ASSERT_TRUE(*guard);

    // Both breadcrumbs come before both captures, so each event must list the two of them, even
    // the one captured on another thread. The user, in contrast, belongs to one thread.
    add_breadcrumb("quorvalune_desktop_lib", "[quorvalune_desktop_lib] ready", Level::Info);
    add_breadcrumb("quorvalune_desktop_lib::device", "[quorvalune_desktop_lib::device] odd", Level::Warning);
    set_user(User{"u1", "a@b.c", "acc"});
    capture_exception("quorvalune_desktop_lib::orchestrator", "[quorvalune_desktop_lib::orchestrator] Failed to x: y");
    // Joining here fixes the order of the two captures, which the checks on got[0] and got[1] rely
    // on.
    std::thread([] { capture_message("from another thread", Level::Warning); }).join();
    // Reports are built at capture time, so clearing the user before the flush does not take it
    // from the queued exception. It also keeps the user from leaking into later tests on this
    // thread.
    set_user(std::nullopt);
    ASSERT_TRUE(flush(std::chrono::seconds(10)));

    auto got = server.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    for (const auto& e : got) {
        EXPECT_EQ(e.path, "/api/42/envelope/");
        EXPECT_NE(e.auth.find(std::string("sentry_key=") + kKey), std::string::npos) << e.auth;
        EXPECT_NE(e.auth.find("sentry_version=7"), std::string::npos);
        EXPECT_EQ(e.content_type, "application/x-sentry-envelope");
        EXPECT_EQ(e.header["event_id"], e.event["event_id"]);
        EXPECT_EQ(e.header["dsn"], server.dsn(kKey));
        EXPECT_EQ(e.item["type"], "event");
        EXPECT_EQ(e.item["length"], e.payload_size);
        EXPECT_EQ(e.event["release"], "Quorvalune@1.10.0");
        EXPECT_EQ(e.event["environment"], "production");
        ASSERT_EQ(e.event["breadcrumbs"]["values"].size(), 2u);
        EXPECT_EQ(e.event["breadcrumbs"]["values"][1]["message"], "[quorvalune_desktop_lib::device] odd");
        EXPECT_EQ(e.event["breadcrumbs"]["values"][1]["level"], "warning");
    }
    const auto& exception = got[0].event;
    EXPECT_EQ(exception["level"], "error");
    EXPECT_EQ(exception["exception"]["values"][0]["type"], "quorvalune_desktop_lib::orchestrator");
    EXPECT_EQ(exception["exception"]["values"][0]["value"], "[quorvalune_desktop_lib::orchestrator] Failed to x: y");
    EXPECT_EQ(exception["user"], (nlohmann::ordered_json{{"id", "u1"}, {"email", "a@b.c"}, {"account_id", "acc"}}));
    const auto& message = got[1].event;
    EXPECT_EQ(message["level"], "warning");
    EXPECT_EQ(message["message"]["formatted"], "from another thread");
    EXPECT_FALSE(message.contains("user"));
}

TEST(CrashReporting, QueueIsBoundedAndShutdownGivesUpAfterItsLimit) {
    testing::EnvelopeServer server;
    server.hold(true);
    auto options = options_for(server.dsn(kKey));
    options.queue_capacity = 2;
    options.shutdown_timeout = std::chrono::milliseconds(50);
    {
        // The inner scope ends the guard while the server lives on, so the shutdown runs against a
        // request that is still held.
        auto guard = init(options);
        ASSERT_TRUE(guard);
        capture_message("m0", Level::Error);
        // Once m0 has arrived it no longer takes a queue slot. Without this wait, the number of
        // later messages that fit would depend on timing.
        ASSERT_EQ(server.wait_arrived(1), 1u);  // in flight, held by the endpoint
        for (int i = 1; i < 10; ++i) capture_message("m" + std::to_string(i), Level::Error);
        EXPECT_FALSE(flush(std::chrono::milliseconds(20)));
        // Two fit in the queue; the other seven were dropped.
        server.hold(false);
        ASSERT_TRUE(flush(std::chrono::seconds(10)));
        std::vector<std::string> sent;
        for (const auto& e : server.received()) sent.push_back(e.event["message"]["formatted"]);
        EXPECT_EQ(sent, (std::vector<std::string>{"m0", "m1", "m2"}));

        server.hold(true);
        capture_message("late", Level::Error);
        // The arrival count is cumulative: m0, m1, m2 and "late" make four.
        ASSERT_EQ(server.wait_arrived(4), 4u);
    }  // the guard returns although the endpoint never answers
    EXPECT_FALSE(enabled());
    EXPECT_EQ(server.received().size(), 3u) << "the held report was abandoned at shutdown";
}

// Passing the error code makes a missing directory give an empty list instead of an exception, so
// callers need not create it first.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) out.push_back(entry.path());
    return out;
}

TEST(CrashReporting, AFatalReportIsKeptOnDiskAndSentByTheNextStart) {
    // The process id keeps concurrent runs apart, and the removal clears what an earlier run with
    // the same id may have left.
    const auto dir = std::filesystem::temp_directory_path() / ("qv-crash-pending-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);

    // Reporting off: nothing is kept.
    auto off_options = options_for("");
    off_options.pending_dir = dir;
    {
        auto off = init(off_options);
        ASSERT_TRUE(off);
        capture_fatal("quorvalune_desktop_lib", "uncaught exception: nowhere");
    }
    EXPECT_TRUE(files_in(dir).empty());

    // The dying run: written at once, whether or not the service answers.
    auto dying = options_for(std::string("http://") + kKey + "@127.0.0.1:9/42");
    dying.pending_dir = dir;
    {
        auto guard = init(dying);
        ASSERT_TRUE(guard);
        add_breadcrumb("quorvalune_desktop_lib", "[quorvalune_desktop_lib] ready", Level::Info);
        capture_fatal("quorvalune_desktop_lib", "uncaught exception: decoder exploded");
        // Read without any flush, because the file has to exist by the time capture_fatal()
        // returns.
        const auto kept = files_in(dir);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].extension(), ".envelope");
    }
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the next init() looks through the directory.
    std::ofstream(dir / "unfinished.partial") << "half a report";

    // The next start sends it and lets go of the file once it was taken.
    testing::EnvelopeServer server;
    auto next = options_for(server.dsn(kKey));
    next.pending_dir = dir;
    auto guard = init(next);
    ASSERT_TRUE(guard);
    // This run captures nothing itself, so the one envelope can only come from the kept file.
    auto got = server.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].event["level"], "fatal");
    EXPECT_EQ(got[0].event["exception"]["values"][0]["value"], "uncaught exception: decoder exploded");
    EXPECT_EQ(got[0].event["breadcrumbs"]["values"][0]["message"], "[quorvalune_desktop_lib] ready");
    // The endpoint records an envelope before it answers, so wait_for() may return while the
    // client is still waiting for the response. The flush closes that gap before the directory is
    // checked.
    ASSERT_TRUE(flush(std::chrono::seconds(10)));
    EXPECT_TRUE(files_in(dir).empty()) << "sent reports and unfinished writes are removed";
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::crash
