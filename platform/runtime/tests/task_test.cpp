/*
 * Checks coroutine tasks, join handles and both kinds of pool through their public calls. Small
 * coroutines supply a known value or a throw, and the tests watch what comes out at the other end.
 * block_on lets a task's exception reach its caller, whereas a handle from spawn or spawn_blocking
 * turns it into an error value that wait() or co_await returns. The pool tests then cover growth,
 * the thread limit and destruction, with latches and atomic counters as the state shared with the
 * workers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"

namespace qv::runtime {
namespace {

Task<int> answer() { co_return 42; }
Task<int> fails() {
    throw std::runtime_error("decoder exploded");
    // Never reached, but its presence makes this function a coroutine, so the throw goes to the
    // task's promise instead of straight to the caller of fails().
    co_return 0;
}
Task<int> add_answers() { co_return co_await answer() + co_await answer(); }

TEST(Task, BlockOnRunsNestedTasksAndRethrows) {
    EXPECT_EQ(block_on(add_answers()), 84);
    EXPECT_THROW(block_on(fails()), std::runtime_error);
}

Task<int> count_up(int n) {
    int sum = 0;
    // Each await gives 42 and so adds 1, which makes the sum equal n.
    for (int i = 0; i < n; ++i) sum += co_await answer() - 41;
    co_return sum;
}

TEST(Task, LongChainsOfSynchronousAwaitsDoNotGrowTheStack) {
    // answer() finishes without suspending, so a stack frame kept for each await would pile up a
    // million deep here.
    EXPECT_EQ(block_on(count_up(1'000'000)), 1'000'000);
}

TEST(Spawn, ExceptionInATaskBecomesAnError) {
    ThreadPool pool(2, "task-test");
    auto failed = spawn(pool, fails());
    auto result = failed.wait();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "decoder exploded");
    EXPECT_EQ(spawn(pool, answer()).wait().value(), 42);
}

TEST(Spawn, ExceptionInAJobBecomesAnErrorAndTheWorkerCarriesOn) {
    ThreadPool pool(1, "task-test");
    auto bad = spawn(pool, []() -> int { throw 5; });
    auto result = bad.wait();
    ASSERT_FALSE(result.has_value());
    // A thrown int has no what() to quote, hence the fixed text.
    EXPECT_EQ(result.error().text, "unknown exception");

    pool.post([] { throw std::runtime_error("raw job"); });  // logged, not fatal
    // The pool has one worker, so this job can run only if that worker outlived the raw throw
    // before it.
    EXPECT_EQ(spawn(pool, [] { return std::string("still here"); }).wait().value(), "still here");
}

Task<int> await_handle(JoinHandle<int> h) {
    auto r = co_await h;
    // An error counts as -1, so success gives 42 + 1 = 43 and failure gives 0.
    co_return r.value_or(-1) + 1;
}

TEST(Spawn, TasksAwaitEachOthersHandles) {
    ThreadPool pool(2, "task-test");
    auto inner = spawn(pool, answer());
    EXPECT_EQ(spawn(pool, await_handle(std::move(inner))).wait().value(), 43);
    EXPECT_EQ(block_on(await_handle(spawn(pool, fails()))), 0);
}

Task<std::expected<int, TaskError>> blocking_sum(BlockingPool& pool) {
    co_return co_await spawn_blocking(pool, [] { return 40 + 2; });
}

TEST(BlockingPool, SpawnBlockingHandsBackValueOrError) {
    BlockingPool pool("blocking-test");
    EXPECT_EQ(block_on(blocking_sum(pool)).value(), 42);
    auto thrown = spawn_blocking(pool, []() -> int { throw std::runtime_error("disk gone"); }).wait();
    ASSERT_FALSE(thrown.has_value());
    EXPECT_EQ(thrown.error().text, "disk gone");
    EXPECT_TRUE(spawn_blocking(pool, [] {}).wait().has_value());
}

TEST(BlockingPool, GrowsSoThatBlockingJobsNeverWaitForEachOther) {
    constexpr int jobs = 24;
    BlockingPool pool("blocking-test");
    std::latch all_running(jobs);
    std::vector<JoinHandle<void>> handles;
    // Each job blocks until every job runs: this finishes only if each got a thread.
    for (int i = 0; i < jobs; ++i) handles.push_back(spawn_blocking(pool, [&] { all_running.arrive_and_wait(); }));
    for (auto& h : handles) EXPECT_TRUE(h.wait().has_value());
    EXPECT_GE(pool.thread_count(), 1u);
    EXPECT_LE(pool.thread_count(), static_cast<std::size_t>(jobs));
}

TEST(BlockingPool, StopsGrowingAtItsLimitAndStillRunsEveryJob) {
    BlockingPool pool("blocking-test", 2);
    std::atomic<int> ran{0};
    std::vector<JoinHandle<void>> handles;
    for (int i = 0; i < 100; ++i) handles.push_back(spawn_blocking(pool, [&] { ++ran; }));
    // The counter is declared after the pool and so destroyed before it; waiting for the handles
    // first keeps the jobs from touching a dead counter.
    for (auto& h : handles) EXPECT_TRUE(h.wait().has_value());
    EXPECT_EQ(ran.load(), 100);
    EXPECT_LE(pool.thread_count(), 2u);
}

TEST(ThreadPool, DestructionRunsQueuedJobs) {
    // Declared outside the pool's block because jobs still count while the pool's destructor runs.
    std::atomic<int> ran{0};
    {
        ThreadPool pool(2, "task-test");
        for (int i = 0; i < 1000; ++i) pool.post([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 1000);
}

// The owner destroys the pool as soon as the job it waits for has run, while
// the posting thread may still be inside post(): post must be done with the
// pool by then (ThreadSanitizer flags a late notify on the destroyed pool).
TEST(ThreadPool, OwnerMayDestroyThePoolOnceAJobPostedFromAnotherThreadHasRun) {
    // The overlap depends on timing, so it gets 200 chances.
    for (int i = 0; i < 200; ++i) {
        auto pool = std::make_unique<ThreadPool>(1, "task-test");
        std::latch ran(1);
        std::thread poster([&] { pool->post([&] { ran.count_down(); }); });
        ran.wait();
        pool.reset();
        // Joined only after the reset, so that post() may still be returning while the pool goes
        // away.
        poster.join();
    }
}

}  // namespace
}  // namespace qv::runtime
