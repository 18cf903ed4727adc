/*
 * Runs timers on a scheduler that only knows single deadlines. run_timer builds a TimerRun, whose
 * start() hooks a stop callback to the token and schedules the first tick. A tick emits the event
 * through on_timer_fired; then a one-shot leaves the table and an interval schedules its next
 * tick. Cancellation may come from another thread at any point, and stopped_ and handle_, both
 * under the run's mutex, decide whether a further tick is scheduled.
 */
#include "plugins/native-timers/timer_task.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"

namespace qv::native_timers {

nlohmann::ordered_json to_json(const TimerFiredPayload& payload) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["timerId"] = payload.timer_id;
    out["isInterval"] = payload.is_interval;
    return out;
}

TimerScheduler::TimePoint saturating_deadline(TimerScheduler::TimePoint start, std::uint64_t count,
                                              std::chrono::milliseconds::rep step_ms) {
    using Duration = TimerScheduler::TimePoint::duration;
    using Rep = Duration::rep;
    constexpr Rep kMax = std::numeric_limits<Rep>::max();
    constexpr Rep kPerMs = std::chrono::duration_cast<Duration>(std::chrono::milliseconds(1)).count();
    const Rep base = start.time_since_epoch().count();
    if (base < 0 || step_ms < 0) {
        return start;  // steady clocks start at or after their epoch
    }
    const Rep room = kMax - base;  // how far the clock can still go
    // count * step_ms * kPerMs <= room, checked without overflowing.
    const auto steps = static_cast<std::uint64_t>(step_ms);
    const auto limit = static_cast<std::uint64_t>(room / kPerMs);
    // Dividing avoids the overflow that count * steps could have. With limit 9 and steps 2, count
    // 4 passes (9 / 2 = 4), while count 5 gives the largest time point because 10 ms would not
    // fit.
    if (count != 0 && steps != 0 && (steps > limit || count > limit / steps)) {
        return TimerScheduler::TimePoint::max();
    }
    return start + Duration(static_cast<Rep>(count * steps) * kPerMs);
}

void on_timer_fired(const TimerEnv& env, TimerTable& timers, std::uint64_t timer_id, bool is_interval,
                    const CancelToken& token) {
    auto emitted = env.emit(kTimerFiredEvent, to_json(TimerFiredPayload{timer_id, is_interval}));
    if (!emitted) {
        log::error(kLogTarget, "Failed to emit timer fired event: {}", emitted.error());
    }
    // This runs after a failed emit too; otherwise the entry of a one-shot that will not fire
    // again would stay in the table.
    if (!is_interval) {
        timers.remove_if_owned(timer_id, token);
    }
}

namespace {

// One running timer. Owned by its pending deadline (the scheduler holds the
// function that holds it); its token only holds a weak reference, so a
// cancelled timer is freed as soon as the scheduler drops its deadline.
class TimerRun : public std::enable_shared_from_this<TimerRun> {
public:
    TimerRun(std::shared_ptr<TimerEnv> env, std::shared_ptr<TimerTable> timers, std::uint64_t timer_id,
             std::uint64_t duration_ms, bool is_interval, CancelToken token)
        : env_(std::move(env)),
          timers_(std::move(timers)),
          timer_id_(timer_id),
          is_interval_(is_interval),
          token_(std::move(token)) {
        // A period of 0 would tick without end; the shortest period is 1 ms.
        const std::uint64_t ms = is_interval ? std::max<std::uint64_t>(duration_ms, 1) : duration_ms;
        constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
        // Without the cap, a duration above the signed maximum would turn negative, and
        // saturating_deadline would return start and make the timer due at once.
        step_ms_ = static_cast<std::chrono::milliseconds::rep>(std::min(ms, kMaxMs));
    }

    void start() {
        start_ = env_->scheduler->now();
        // weak_from_this() needs a shared_ptr that already owns the object, so this cannot move
        // into the constructor. The callback is registered before the first schedule: a token that
        // is already cancelled runs stop() right here, and schedule_next() then finds stopped_
        // set.
        std::weak_ptr<TimerRun> weak = weak_from_this();
        token_.on_cancel([weak] {
            if (auto self = weak.lock()) {
                self->stop();
            }
        });
        schedule_next();
    }

private:
    // Schedules tick `ticks_ + 1` unless the timer was stopped meanwhile.
    void schedule_next() {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        // Tick k is due at start_ + k * step_ms_, so delays do not add up. With a period of 100 ms
        // and a first tick served at 130 ms, the second is still due at 200 ms.
        ++ticks_;
        const auto deadline = saturating_deadline(start_, ticks_, step_ms_);
        // The lock is held across schedule() so that a fire() that begins at once on a worker
        // waits until handle_ is stored. Otherwise it could clear handle_ first and leave a spent
        // handle behind.
        handle_ = env_->scheduler->schedule(deadline, [self = shared_from_this()] { self->fire(); });
    }

    void stop() {
        std::optional<TimerScheduler::Handle> handle;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            // An empty handle_ means that no tick is pending, as before the first schedule or
            // while fire() runs. Then stopped_ alone keeps the next tick from being scheduled.
            handle = std::exchange(handle_, std::nullopt);
        }
        if (handle) {
            env_->scheduler->cancel(*handle);
        }
    }

    void fire() {
        {
            std::lock_guard lock(mutex_);
            handle_.reset();
        }
        // Cancelling a handle has no effect once its function has begun, so a tick can get here
        // after the cancel and is dropped. A cancel that comes after this check still lets the one
        // event out.
        if (token_.is_cancelled()) {
            return;
        }
        on_timer_fired(*env_, *timers_, timer_id_, is_interval_, token_);
        if (is_interval_) {
            schedule_next();
        }
    }

    const std::shared_ptr<TimerEnv> env_;
    const std::shared_ptr<TimerTable> timers_;
    const std::uint64_t timer_id_;
    const bool is_interval_;
    const CancelToken token_;
    std::chrono::milliseconds::rep step_ms_ = 0;
    TimerScheduler::TimePoint start_{};

    std::mutex mutex_;  // protects stopped_, ticks_, handle_
    bool stopped_ = false;
    std::uint64_t ticks_ = 0;
    std::optional<TimerScheduler::Handle> handle_;
};

}  // namespace

void run_timer(std::shared_ptr<TimerEnv> env, std::shared_ptr<TimerTable> timers, std::uint64_t timer_id,
               std::uint64_t duration_ms, bool is_interval, CancelToken cancel_token) {
    auto run = std::make_shared<TimerRun>(std::move(env), std::move(timers), timer_id, duration_ms, is_interval,
                                          std::move(cancel_token));
    run->start();
}

}  // namespace qv::native_timers
