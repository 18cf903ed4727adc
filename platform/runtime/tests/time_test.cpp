/*
 * Checks timers, sleeping coroutines and the clamped time arithmetic. Nearly all timer tests use a
 * ManualClock, whose advance() runs due callbacks before it returns, so counters can be read
 * straight afterwards without real waiting. One test uses the system clock to show that the
 * queue's own thread fires timers unaided. The sleep test adds a ManualExecutor, which has to be
 * run by hand after each move of the clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/runtime/runtime.hpp"

namespace qv::runtime {
namespace {

using namespace std::chrono_literals;

TEST(TimerQueue, OneShotFiresOnceAtItsDeadline) {
    ManualClock clock;
    TimerQueue timers(clock);
    int fired = 0;
    timers.add_oneshot(100ms, [&] { ++fired; });
    // One millisecond short, then exactly on the deadline: a timer is due as soon as the clock
    // equals it.
    clock.advance(99ms);
    EXPECT_EQ(fired, 0);
    clock.advance(1ms);
    EXPECT_EQ(fired, 1);
    clock.advance(1h);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(timers.pending(), 0u);
}

TEST(TimerQueue, RepeatingFiresEachIntervalUntilCancelled) {
    ManualClock clock;
    TimerQueue timers(clock);
    int ticks = 0;
    auto id = timers.add_repeating(2000ms, [&] { ++ticks; });
    for (int i = 0; i < 3; ++i) clock.advance(2000ms);
    EXPECT_EQ(ticks, 3);
    // The next deadline was 8000 ms and the clock jumps from 6000 to 16000, so one tick fires and
    // the next is set for 18000.
    clock.advance(10'000ms);  // missed ticks are skipped, not replayed
    EXPECT_EQ(ticks, 4);
    EXPECT_TRUE(timers.cancel(id));
    EXPECT_FALSE(timers.cancel(id));
    clock.advance(10'000ms);
    EXPECT_EQ(ticks, 4);
}

TEST(TimerQueue, RepeatingTimerCanCancelItselfAndZeroIntervalIsClamped) {
    ManualClock clock;
    TimerQueue timers(clock);
    int ticks = 0;
    // Declared before the timer so that the callback can capture it; it holds the real id well
    // before the first advance.
    TimerId id = 0;
    id = timers.add_repeating(0ms, [&] {
        if (++ticks == 2) timers.cancel(id);
    });
    // The interval becomes 1 ms, so the first two steps tick and the cancel leaves nothing for the
    // other three.
    for (int i = 0; i < 5; ++i) clock.advance(1ms);
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(timers.pending(), 0u);
}

TEST(TimerQueue, HugeDelaysSaturateInsteadOfWrapping) {
    ManualClock clock;
    TimerQueue timers(clock);
    int fired = 0;
    timers.add_oneshot(std::chrono::hours::max(), [&] { ++fired; });
    timers.add_oneshot(Clock::duration::max(), [&] { ++fired; });
    timers.add_repeating(std::chrono::duration<double>(1e300), [&] { ++fired; });
    // A hundred years still fits the clock's range, so the timers stay pending because of their
    // clamped deadlines.
    clock.advance(24h * 365 * 100);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(timers.pending(), 3u);
}

TEST(TimerQueue, ThrowingCallbackDoesNotStopOthers) {
    ManualClock clock;
    TimerQueue timers(clock);
    int fired = 0;
    // Both timers share a deadline and the lower id goes first, so the throw happens before the
    // counting callback.
    timers.add_oneshot(1ms, [] { throw std::runtime_error("bad timer"); });
    timers.add_oneshot(1ms, [&] { ++fired; });
    clock.advance(1ms);
    EXPECT_EQ(fired, 1);
}

TEST(TimerQueue, RealClockFiresWithoutBeingDriven) {
    TimerQueue timers(SystemClock::instance());
    auto [tx, rx] = oneshot<int>();
    // Behind a shared_ptr the sender can be used from a lambda that is not mutable.
    timers.add_oneshot(1ms, [t = std::make_shared<OneshotSender<int>>(std::move(tx))] { (void)t->send(1); });
    EXPECT_EQ(rx.blocking_recv().value(), 1);
}

Task<int> nap(TimerQueue& timers) {
    co_await sleep_for(timers, 50ms);
    co_return 1;
}

TEST(SleepFor, ParksUntilTheClockPassesTheDeadline) {
    ManualClock clock;
    TimerQueue timers(clock);
    ManualExecutor ex;
    auto slept = spawn(ex, nap(timers));
    // Lets nap start and fix its deadline before the clock moves; started later, it would count
    // its 50 ms from a later time.
    ex.run_until_idle();
    clock.advance(49ms);
    ex.run_until_idle();
    EXPECT_FALSE(slept.is_finished());
    clock.advance(1ms);
    // The timer callback only calls wake(); the executor still has to be run for nap to go on.
    ex.run_until_idle();
    ASSERT_TRUE(slept.is_finished());
    EXPECT_EQ(slept.wait().value(), 1);
}

TEST(SaturatingAdd, ClampsAtBothEnds) {
    const auto t = Clock::time_point(1h);
    EXPECT_EQ(saturating_add(t, 1s), Clock::time_point(1h + 1s));
    EXPECT_EQ(saturating_add(t, Clock::duration::max()), Clock::time_point::max());
    EXPECT_EQ(saturating_add(Clock::time_point(-1h), Clock::duration::min()), Clock::time_point::min());
}

TEST(UnixTime, MillisecondsSince1970AndZeroBefore) {
    using std::chrono::system_clock;
    EXPECT_EQ(unix_time_ms(system_clock::time_point(1500ms)), 1500u);
    EXPECT_EQ(unix_time_ms(system_clock::time_point(0ms)), 0u);
    EXPECT_EQ(unix_time_ms(system_clock::time_point(-1s)), 0u);
    // The current time can only be given a floor.
    EXPECT_GT(unix_time_ms(), 1'600'000'000'000u);
}

}  // namespace
}  // namespace qv::runtime
