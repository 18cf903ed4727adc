#pragma once
// A TimerScheduler on a hand-driven clock: advance() moves the clock, then
// runs every due function in deadline order on the calling thread,
// including those that become due while it runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "plugins/native-timers/timer_task.hpp"

namespace qv::native_timers::testing {

class ManualScheduler : public TimerScheduler {
public:
    TimePoint now() override;
    Handle schedule(TimePoint deadline, std::function<void()> fn) override;
    void cancel(Handle handle) override;

    void advance(std::chrono::milliseconds d);
    std::size_t pending() const;

private:
    mutable std::mutex mutex_;  // protects now_, next_, queue_
    TimePoint now_{std::chrono::hours(1)};
    Handle next_ = 1;
    std::map<std::pair<TimePoint, Handle>, std::function<void()>> queue_;
};

}  // namespace qv::native_timers::testing
