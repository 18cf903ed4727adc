/*
 * Gives tests a clock that moves only through advance, which runs the due functions on the
 * caller's own thread.
 */
#include "plugins/native-timers/tests/manual_scheduler_support.hpp"

namespace qv::native_timers::testing {

TimerScheduler::TimePoint ManualScheduler::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

TimerScheduler::Handle ManualScheduler::schedule(TimePoint deadline, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    Handle h = next_++;
    // Keyed by deadline, then handle. Handles grow, so functions with equal deadlines run in the
    // order they were scheduled.
    queue_.emplace(std::pair{deadline, h}, std::move(fn));
    return h;
}

void ManualScheduler::cancel(Handle handle) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->first.second == handle) {
            dropped = std::move(it->second);
            queue_.erase(it);
            return;
        }
    }
}

void ManualScheduler::advance(std::chrono::milliseconds d) {
    // The clock jumps first and the due functions run late, as they would
    // on a runtime that was held up.
    TimePoint target;
    {
        std::lock_guard lock(mutex_);
        now_ += d;
        target = now_;
    }
    // The queue is looked at afresh each round, so work that a function schedules at or before
    // target still runs in this call.
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            auto it = queue_.begin();
            if (it == queue_.end() || it->first.first > target) {
                return;
            }
            fn = std::move(it->second);
            queue_.erase(it);
        }
        // Called without the lock, because the function may call now or schedule, which take the
        // same mutex.
        fn();
    }
}

std::size_t ManualScheduler::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace qv::native_timers::testing
