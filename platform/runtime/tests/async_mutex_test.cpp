#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"

namespace qv::runtime {
namespace {

Task<void> lock_and_record(AsyncMutex<std::vector<int>>& m, int id) {
    auto guard = co_await m.lock();
    guard->push_back(id);
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndWhileOthersWait) {
    ManualExecutor ex;
    AsyncMutex<std::vector<int>> m;
    auto held = m.try_lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(m.try_lock().has_value());

    auto waiter = spawn(ex, lock_and_record(m, 1));
    ex.run_until_idle();
    held->unlock();  // hands the lock to the waiter, which has not run yet
    EXPECT_FALSE(m.try_lock().has_value());
    ex.run_until_idle();
    EXPECT_TRUE(waiter.wait().has_value());
    auto again = m.try_lock();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(**again, std::vector<int>{1});
}

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAsked) {
    ManualExecutor ex;
    AsyncMutex<std::vector<int>> m;
    auto held = m.blocking_lock();
    std::vector<JoinHandle<void>> lockers;
    for (int i = 0; i < 5; ++i) {
        lockers.push_back(spawn(ex, lock_and_record(m, i)));
        ex.run_until_idle();  // each parks before the next asks
    }
    held.unlock();
    ex.run_until_idle();
    for (auto& l : lockers) EXPECT_TRUE(l.wait().has_value());
    EXPECT_EQ(*m.blocking_lock(), (std::vector<int>{0, 1, 2, 3, 4}));
}

Task<void> count_under(AsyncMutex<int>& m) {
    auto guard = co_await m.lock();
    ++*guard;
}

TEST(AsyncMutex, WaitingLockersHoldNoWorker) {
    ThreadPool pool(4, "mutex-test");
    AsyncMutex<int> busy(0);
    AsyncMutex<int> other(0);
    auto held = busy.blocking_lock();
    std::vector<JoinHandle<void>> lockers;
    for (int i = 0; i < 200; ++i) lockers.push_back(spawn(pool, count_under(busy)));
    std::thread blocked([&] { ++*busy.blocking_lock(); });
    while (busy.waiting() < 201) std::this_thread::yield();  // all parked or blocked, none running

    // With 200 lockers parked on `busy`, a job on another mutex still gets a worker.
    auto job = other.spawn_locked(pool, [](int& v) { return ++v; });
    EXPECT_EQ(job.wait().value(), 1);
    EXPECT_EQ(*held, 0);

    held.unlock();
    for (auto& l : lockers) EXPECT_TRUE(l.wait().has_value());
    blocked.join();
    EXPECT_EQ(*busy.blocking_lock(), 201);
}

TEST(AsyncMutex, LockedJobMayAwaitWithTheGuardHeld) {
    ThreadPool pool(2, "mutex-test");
    AsyncMutex<int> m(41);
    auto job = m.spawn_locked(pool, [](int& v) -> Task<int> { co_return ++v; });
    EXPECT_EQ(job.wait().value(), 42);
    auto failing = m.spawn_locked(pool, [](int&) { throw std::runtime_error("zone player gone"); });
    auto failed = failing.wait();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text, "zone player gone");
    EXPECT_TRUE(m.try_lock().has_value());  // the guard was released on the error path too
}

}  // namespace
}  // namespace qv::runtime
