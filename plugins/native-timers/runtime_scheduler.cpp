/*
 * Sends work that is due straight to the executor and lets the rest wait in the timer queue, whose
 * callback only posts it on.
 */
#include "plugins/native-timers/runtime_scheduler.hpp"

#include <utility>

namespace qv::native_timers {
namespace {

class RuntimeScheduler final : public TimerScheduler {
public:
    RuntimeScheduler(runtime::TimerQueue& queue, runtime::Executor& executor) : queue_(queue), executor_(executor) {}

    // Uses the queue's own clock, so deadlines and the queue's waiting are measured alike.
    TimePoint now() override { return queue_.clock().now(); }

    Handle schedule(TimePoint deadline, std::function<void()> fn) override {
        const TimePoint at = now();
        if (deadline <= at) {
            // Due already (a zero delay, or ticks overdue after a hold-up):
            // straight to the runtime, in order.
            executor_.post(std::move(fn));
            return kNoHandle;
        }
        // The queue takes a delay, not a point in time: a deadline at 150 ms seen at 100 ms waits
        // 50 ms.
        return queue_.add_oneshot(deadline - at, [this, fn = std::move(fn)]() mutable {
            executor_.post(std::move(fn));
        });
    }

    // Work posted directly has no handle and cannot be withdrawn here.
    void cancel(Handle handle) override {
        if (handle != kNoHandle) {
            queue_.cancel(handle);
        }
    }

private:
    static constexpr Handle kNoHandle = 0;  // TimerQueue ids start at 1

    runtime::TimerQueue& queue_;
    runtime::Executor& executor_;
};

}  // namespace

std::shared_ptr<TimerScheduler> make_runtime_scheduler(runtime::TimerQueue& queue, runtime::Executor& executor) {
    return std::make_shared<RuntimeScheduler>(queue, executor);
}

}  // namespace qv::native_timers
