/*
 * Checks who gets an AsyncMutex next when coroutines, blocking threads and tickets compete for it,
 * and that waiting costs no pool worker. The ordering tests mostly use a ManualExecutor, whose
 * tasks advance when the test calls run_until_idle, so the test decides when each one asks, parks
 * and resumes. The ThreadPool tests repeat the claims across real threads and judge by the final
 * contents. The guarded value doubles as the log: tasks change it under the lock, and the test
 * reads it back through a lock of its own.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"

namespace qv::runtime {
namespace {

// The id is appended under the guard, so the order of the vector is the order in which the lock
// was granted. The mutex is taken by reference and must outlive the task.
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
    // The waiter resumes here, appends 1 and drops its guard, which is what lets the next try_lock
    // succeed.
    ex.run_until_idle();
    EXPECT_TRUE(waiter.wait().has_value());
    auto again = m.try_lock();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(**again, std::vector<int>{1});
}

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAsked) {
    ManualExecutor ex;
    AsyncMutex<std::vector<int>> m;
    // Taken before any locker is spawned, so all five have to queue.
    auto held = m.blocking_lock();
    std::vector<JoinHandle<void>> lockers;
    for (int i = 0; i < 5; ++i) {
        lockers.push_back(spawn(ex, lock_and_record(m, i)));
        ex.run_until_idle();  // each parks before the next asks
    }
    // One unlock starts a chain: each locker's guard passes the lock on as its coroutine ends, so
    // a single run finishes all five.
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
    // 200 lockers face 4 workers. If a waiting locker kept its worker, four of them would use up
    // the pool and the job on `other` could not run.
    for (int i = 0; i < 200; ++i) lockers.push_back(spawn(pool, count_under(busy)));
    // A blocked thread counts in waiting() like a parked coroutine, hence 200 + 1 = 201 in the
    // loop below.
    std::thread blocked([&] { ++*busy.blocking_lock(); });
    while (busy.waiting() < 201) std::this_thread::yield();  // all parked or blocked, none running

    // With 200 lockers parked on `busy`, a job on another mutex still gets a worker.
    auto job = other.spawn_locked(pool, [](int& v) { return ++v; });
    EXPECT_EQ(job.wait().value(), 1);
    // The test still owns the lock through `held`, so it may read the value directly; 0 shows that
    // no locker got in early.
    EXPECT_EQ(*held, 0);

    held.unlock();
    for (auto& l : lockers) EXPECT_TRUE(l.wait().has_value());
    blocked.join();
    EXPECT_EQ(*busy.blocking_lock(), 201);
}

TEST(AsyncMutex, LockedJobMayAwaitWithTheGuardHeld) {
    ThreadPool pool(2, "mutex-test");
    AsyncMutex<int> m(41);
    // The callable returns a Task, yet wait() gives its int: the inner task is awaited, and 41
    // becomes 42.
    auto job = m.spawn_locked(pool, [](int& v) -> Task<int> { co_return ++v; });
    EXPECT_EQ(job.wait().value(), 42);
    // An exception thrown by the job comes out of wait() as an error carrying its text.
    auto failing = m.spawn_locked(pool, [](int&) { throw std::runtime_error("zone player gone"); });
    auto failed = failing.wait();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text, "zone player gone");
    EXPECT_TRUE(m.try_lock().has_value());  // the guard was released on the error path too
}

Task<void> record_with_ticket(AsyncMutex<std::vector<int>>::Ticket ticket, int id) {
    // Awaiting a ticket yields a guard just as lock() does, but the place in the queue dates from
    // ticket(), not from this line.
    auto guard = co_await ticket;
    guard->push_back(id);
}

TEST(AsyncMutex, TicketsGetTheLockInTheOrderTheyWereTakenWhenTheirTasksRun) {
    // Tickets taken in order on one thread; their tasks start in the reverse
    // order, and a plain locker asks in between.
    ManualExecutor ex;
    AsyncMutex<std::vector<int>> m;
    auto held = m.blocking_lock();
    std::vector<AsyncMutex<std::vector<int>>::Ticket> tickets;
    // Four places are taken before any task exists, and each counts as waiting.
    for (int i = 0; i < 4; ++i) tickets.push_back(m.ticket());
    EXPECT_EQ(m.waiting(), 4u);
    std::vector<JoinHandle<void>> tasks;
    for (int i = 3; i >= 0; --i) {
        tasks.push_back(spawn(ex, record_with_ticket(std::move(tickets[static_cast<std::size_t>(i)]), i)));
        ex.run_until_idle();
    }
    // This locker asks after all four tickets, so 99 comes last. A queue ordered by task start
    // would have given 3, 2, 1, 0 first.
    tasks.push_back(spawn(ex, lock_and_record(m, 99)));
    ex.run_until_idle();
    held.unlock();
    ex.run_until_idle();
    for (auto& t : tasks) EXPECT_TRUE(t.wait().has_value());
    EXPECT_EQ(*m.blocking_lock(), (std::vector<int>{0, 1, 2, 3, 99}));
}

TEST(AsyncMutex, ATicketOnAFreeMutexHoldsItAndADroppedTicketPassesItsTurnOn) {
    ManualExecutor ex;
    AsyncMutex<std::vector<int>> m;
    std::optional<JoinHandle<void>> later;
    {
        // Locals are destroyed in reverse order, so at the closing brace `second` gives up its
        // place while `first` still holds the lock, and only then does `first` let go.
        auto first = m.ticket();  // granted at once: nobody else gets in
        EXPECT_FALSE(m.try_lock().has_value());
        auto second = m.ticket();
        auto third = m.ticket();
        later = spawn(ex, record_with_ticket(std::move(third), 3));
        ex.run_until_idle();
        // `second` leaves the queue unawaited; `first` is dropped while it
        // holds the lock, which passes to the third ticket.
    }
    ex.run_until_idle();
    EXPECT_TRUE(later->wait().has_value());
    EXPECT_EQ(*m.blocking_lock(), (std::vector<int>{3}));
    EXPECT_EQ(m.waiting(), 0u);
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, TicketsTakenOnOneThreadKeepTheirOrderAcrossAPool) {
    ThreadPool pool(4, "mutex-test");
    AsyncMutex<std::vector<int>> m;
    std::vector<JoinHandle<void>> tasks;
    constexpr int kTasks = 2000;
    // ticket() runs on the test's thread before spawn is entered, so places follow i whichever of
    // the four workers starts a task first.
    for (int i = 0; i < kTasks; ++i) tasks.push_back(spawn(pool, record_with_ticket(m.ticket(), i)));
    for (auto& t : tasks) EXPECT_TRUE(t.wait().has_value());
    const auto got = *m.blocking_lock();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace qv::runtime
