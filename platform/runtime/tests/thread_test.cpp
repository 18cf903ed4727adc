/*
 * Checks that thread roots take their name, run their body and turn a throw into one log line plus
 * an error value. ErrorLog is installed as the log's forwarding target, and the failure test
 * drains it after each join to count the lines of that case alone. Results come back through
 * variables captured by reference, so a test reads them only once the thread has been joined. The
 * later tests cover the joined variant, which also has to tell a body that threw from a thread
 * that never began.
 */
#include "platform/runtime/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log/log.hpp"

namespace qv::runtime {
namespace {

// Captures error records through the log's crash-report forwarding.
struct ErrorLog {
    // Function-local statics give the forwarding callback and the tests the same store; access to
    // it goes through mutex().
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static void install() {
        log::LogConfig config;
        config.console = log::Console::None;
        config.forward = [](log::Level level, std::string_view target, const std::string& line) {
            // Lesser levels are dropped so that the tests can count failure lines exactly.
            if (level != log::Level::Error) return;
            std::lock_guard lock(mutex());
            lines().push_back(std::string(target) + " | " + line);
        };
        // A failed ASSERT returns from install() only; the calling test is marked as failed but
        // goes on.
        ASSERT_TRUE(log::init(std::move(config)));
    }
    static std::vector<std::string> take() {
        std::lock_guard lock(mutex());
        // Leaves an empty list behind, so the next call returns only lines logged since this one.
        return std::exchange(lines(), {});
    }
};

TEST(SpawnThread, NamesTheThreadAndRunsTheBody) {
    std::string name;
    auto t = spawn_thread({"a-long-thread-name", "quorvalune_desktop_lib", "run"}, [&] { name = thread_name(); });
    t.join();
    EXPECT_EQ(name, "a-long-thread-n") << "Linux keeps 15 bytes";
}

TEST(SpawnThread, AThrowBecomesOneFailureLineAndTheTaskError) {
    ErrorLog::install();
    struct Case {
        std::move_only_function<void()> body;
        std::string error;
    };
    // Filled by push_back because a braced list would copy its elements, and a move_only_function
    // cannot be copied.
    std::vector<Case> cases;
    cases.push_back({[] { throw std::runtime_error("disk gone"); }, "disk gone"});
    cases.push_back({[] { throw 42; }, "unknown exception"});
    for (auto& c : cases) {
        std::optional<TaskError> seen;
        auto t = spawn_thread({"monitor", "quorvalune_desktop_lib::song", "watch the download"}, std::move(c.body),
                              [&](TaskError e) { seen = std::move(e); });
        // The handler writes to seen on the new thread; the join orders that write before the
        // reads below.
        t.join();
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->text, c.error);
        const auto lines = ErrorLog::take();
        ASSERT_EQ(lines.size(), 1u);
        // The forwarding callback puts the target and " | " in front of the line, so this shows
        // which target was logged.
        EXPECT_NE(lines[0].find("quorvalune_desktop_lib::song | "), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("Failed to watch the download: " + c.error), std::string::npos) << lines[0];
    }

    // A failing failure handler ends nothing either.
    auto t = spawn_thread({"x", "t", "a"}, [] { throw std::runtime_error("first"); },
                          [](TaskError) { throw std::runtime_error("second"); });
    t.join();
    // Only the body's throw is logged. The handler's own exception is swallowed without a line, so
    // the count stays at 1.
    EXPECT_EQ(ErrorLog::take().size(), 1u);
}

TEST(RunThreadRoot, GivesNothingWhenTheBodyReturns) {
    int runs = 0;
    EXPECT_FALSE(run_thread_root("t", "a", [&] { ++runs; }).has_value());
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace qv::runtime

namespace qv::runtime {
namespace {

TEST(RunJoinedThread, RunsOnItsOwnNamedThreadWithTheStackAskedFor) {
    std::size_t stack = 0;
    std::string name;
    std::thread::id id;
    auto ran = run_joined_thread({"app-context", "t", "build"}, 8 * 1024 * 1024, [&] {
        pthread_attr_t attr;
        // An ASSERT inside the lambda leaves only the lambda; stack would then stay 0 and fail the
        // size check below.
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        ASSERT_EQ(pthread_attr_getstacksize(&attr, &stack), 0);
        pthread_attr_destroy(&attr);
        name = thread_name();
        id = std::this_thread::get_id();
    });
    ASSERT_TRUE(ran.has_value()) << ran.error().text;
    // A lower bound, because the system may give more than was asked for.
    EXPECT_GE(stack, 8u * 1024 * 1024);
    EXPECT_EQ(name, "app-context");
    EXPECT_NE(id, std::this_thread::get_id());
}

TEST(RunJoinedThread, TellsAThrowFromAThreadThatCouldNotStart) {
    auto failed = run_joined_thread({"x", "t", "build"}, 1 << 20, [] { throw std::runtime_error("broken"); });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, JoinedThreadError::Kind::Failed);
    EXPECT_EQ(failed.error().text, "broken");

    // No system gives a thread a stack of half the address space.
    bool ran = false;
    // The body must not run at all here, which the untouched flag shows. The error text comes from
    // the system, so the test asks only that there is some.
    auto refused = run_joined_thread({"x", "t", "build"}, std::size_t{1} << 62, [&] { ran = true; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, JoinedThreadError::Kind::NotStarted);
    EXPECT_FALSE(refused.error().text.empty());
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qv::runtime
