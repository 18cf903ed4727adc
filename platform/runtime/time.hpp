#pragma once
// Time: the Clock interface (SystemClock for real time, ManualClock for
// tests), TimerQueue (one-shot and repeating timers, cancellable), sleeping
// coroutines, and Unix time in milliseconds.
//
// Deadlines saturate: a delay too large for the clock gives a deadline at the
// end of time (the timer never fires) instead of wrapping into the past.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "platform/runtime/executor.hpp"

namespace qv::runtime {

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    // Any thread.
    virtual time_point now() const = 0;

    // For TimerQueue's thread: waits on `cv` (with `lock` held) until
    // notified, or until `deadline` when this clock follows real time.
    virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            time_point deadline) const = 0;
    // `on_advance` is called on the advancing thread after the clock is moved
    // by hand; a clock that follows real time never calls it. Returns a token
    // for unsubscribe.
    virtual std::uint64_t subscribe(std::function<void()> on_advance) = 0;
    virtual void unsubscribe(std::uint64_t token) = 0;
};

// std::chrono::steady_clock.
class SystemClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    time_point deadline) const override;
    std::uint64_t subscribe(std::function<void()>) override { return 0; }
    void unsubscribe(std::uint64_t) override {}

    // The process-wide instance.
    static SystemClock& instance();
};

// A clock that moves only when told to. advance() fires every timer of every
// TimerQueue on this clock that became due, on the advancing thread, before
// it returns. Starts at steady_clock's epoch plus one hour.
class ManualClock final : public Clock {
public:
    time_point now() const override { return time_point(duration(now_.load())); }
    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    time_point deadline) const override;
    std::uint64_t subscribe(std::function<void()> on_advance) override;
    void unsubscribe(std::uint64_t token) override;

    // Any thread, but not from a timer callback. Saturates at the end of time.
    void advance(duration d);

private:
    std::atomic<duration::rep> now_{std::chrono::duration_cast<duration>(std::chrono::hours(1)).count()};
    std::mutex subscribers_mutex_;  // held while subscribers are called
    std::map<std::uint64_t, std::function<void()>> subscribers_;
    std::uint64_t next_token_ = 1;
};

// t + d, clamped to the clock's range instead of overflowing.
Clock::time_point saturating_add(Clock::time_point t, Clock::duration d) noexcept;

// Converts any duration to Clock::duration, clamped to its range (NaN gives 0).
template <class Rep, class Period>
Clock::duration saturating_duration(std::chrono::duration<Rep, Period> d) noexcept {
    using Wide = std::chrono::duration<long double, Clock::duration::period>;
    const Wide w = std::chrono::duration_cast<Wide>(d);
    if (w.count() != w.count()) return Clock::duration::zero();
    if (w >= Wide(static_cast<long double>(Clock::duration::max().count()))) return Clock::duration::max();
    if (w <= Wide(static_cast<long double>(Clock::duration::min().count()))) return Clock::duration::min();
    return std::chrono::duration_cast<Clock::duration>(d);
}

using TimerId = std::uint64_t;

// Timers on a Clock. Callbacks run on the queue's own thread ("<name>"), or
// on the thread calling ManualClock::advance, one at a time; they must be
// short (post longer work to an executor). A callback that throws is logged
// ("Failed to run timer: ...") and, if repeating, stays scheduled.
class TimerQueue {
public:
    using Callback = std::move_only_function<void()>;

    explicit TimerQueue(Clock& clock, std::string name = "timers");
    // Not from a timer callback. Drops every pending timer, joins the thread.
    ~TimerQueue();
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    // Any thread. Runs `fn` once, `delay` from now.
    template <class Rep, class Period>
    TimerId add_oneshot(std::chrono::duration<Rep, Period> delay, Callback fn) {
        return add(saturating_duration(delay), Clock::duration::zero(), std::move(fn));
    }
    // Any thread. Runs `fn` every `interval` (an interval under 1 ms is taken
    // as 1 ms), first at now + interval. Ticks missed because the clock
    // jumped are skipped, not caught up.
    template <class Rep, class Period>
    TimerId add_repeating(std::chrono::duration<Rep, Period> interval, Callback fn) {
        auto i = std::max<Clock::duration>(saturating_duration(interval), std::chrono::milliseconds(1));
        return add(i, i, std::move(fn));
    }
    // Any thread. True when the timer was pending; it will not start again
    // (a callback already running finishes).
    bool cancel(TimerId id);
    // Any thread. Timers scheduled and not cancelled or finished.
    std::size_t pending() const;

    Clock& clock() const noexcept { return clock_; }

private:
    struct Entry {
        Clock::time_point deadline;
        Clock::duration interval;  // zero for one-shot
        std::shared_ptr<Callback> callback;
    };

    TimerId add(Clock::duration delay, Clock::duration interval, Callback fn);
    void fire_due();
    void run();

    Clock& clock_;
    std::string name_;
    mutable std::mutex mutex_;  // protects entries_, order_, next_id_, stopping_
    std::condition_variable cv_;
    std::map<TimerId, Entry> entries_;
    std::set<std::pair<Clock::time_point, TimerId>> order_;
    TimerId next_id_ = 1;
    bool stopping_ = false;
    std::mutex fire_mutex_;  // one firing pass at a time
    std::uint64_t subscription_ = 0;
    std::thread thread_;
};

// The process-wide timer queue on SystemClock.
TimerQueue& system_timers();

// A coroutine: `co_await sleep_for(timers, 50ms)` parks (holding no thread)
// until the duration has passed on `timers`' clock.
struct [[nodiscard]] SleepAwaiter {
    TimerQueue* timers;
    Clock::time_point deadline;

    bool await_ready() const { return timers->clock().now() >= deadline; }
    void await_suspend(std::coroutine_handle<> h) const {
        Waker w = Waker::current(h);
        auto* t = timers;  // on this stack: the frame may be resumed before this returns
        auto delay = deadline - t->clock().now();
        t->add_oneshot(delay, [w] { w.wake(); });
    }
    void await_resume() const noexcept {}
};

template <class Rep, class Period>
SleepAwaiter sleep_for(TimerQueue& timers, std::chrono::duration<Rep, Period> d) {
    return SleepAwaiter{&timers, saturating_add(timers.clock().now(), saturating_duration(d))};
}
// On the process-wide timer queue (real time).
template <class Rep, class Period>
SleepAwaiter sleep_for(std::chrono::duration<Rep, Period> d) {
    return sleep_for(system_timers(), d);
}

// Milliseconds since 1970-01-01 UTC; 0 for times before it.
std::uint64_t unix_time_ms(std::chrono::system_clock::time_point t) noexcept;
std::uint64_t unix_time_ms() noexcept;

}  // namespace qv::runtime
