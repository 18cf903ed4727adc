/*
 * Implements the clocks and the queue that fires timers on them. The queue keeps each timer by id
 * and also in a set sorted by deadline; add, cancel and fire_due change both together under
 * mutex_. Firing has two drivers that meet in fire_due: the queue's own thread, which sleeps until
 * the earliest deadline, and a ManualClock, which calls its subscribers from advance(). Callbacks
 * run without mutex_, so they may add or cancel timers.
 */
#include "platform/runtime/time.hpp"

#include <pthread.h>

#include <exception>

#include "platform/log/log.hpp"
#include "platform/runtime/thread.hpp"

namespace qv::runtime {

void SystemClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             time_point deadline) const {
    // The end of time stands for no deadline, so only a notify ends this wait.
    if (deadline == time_point::max()) {
        cv.wait(lock);
    } else {
        cv.wait_until(lock, deadline);
    }
}

SystemClock& SystemClock::instance() {
    static SystemClock clock;
    return clock;
}

void ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point) const {
    cv.wait(lock);  // advance() fires due timers itself
}

std::uint64_t ManualClock::subscribe(std::function<void()> on_advance) {
    std::lock_guard lock(subscribers_mutex_);
    auto token = next_token_++;
    subscribers_.emplace(token, std::move(on_advance));
    return token;
}

void ManualClock::unsubscribe(std::uint64_t token) {
    // advance() holds this mutex while it calls subscribers, so none is still running in it once
    // this returns.
    std::lock_guard lock(subscribers_mutex_);
    subscribers_.erase(token);
}

void ManualClock::advance(duration d) {
    std::lock_guard lock(subscribers_mutex_);
    auto current = now_.load();
    duration::rep next;
    while (true) {
        // Overflow can only happen in the direction of the step, so its sign picks the end to
        // clamp to.
        if (__builtin_add_overflow(current, d.count(), &next)) {
            next = d.count() > 0 ? duration::max().count() : duration::min().count();
        }
        // A failed exchange reloads current, and next is then worked out again from it.
        if (now_.compare_exchange_weak(current, next)) break;
    }
    for (auto& [token, fn] : subscribers_) fn();
}

Clock::time_point saturating_add(Clock::time_point t, Clock::duration d) noexcept {
    Clock::duration::rep r;
    if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &r)) {
        return d.count() > 0 ? Clock::time_point::max() : Clock::time_point::min();
    }
    return Clock::time_point(Clock::duration(r));
}

TimerQueue::TimerQueue(Clock& clock, std::string name) : clock_(clock), name_(std::move(name)) {
    subscription_ = clock_.subscribe([this] { fire_due(); });
    thread_ = std::thread([this] {
        use_default_scheduling();
        run();
    });
}

TimerQueue::~TimerQueue() {
    // Comes first so that no advancing thread can enter fire_due while the queue is being torn
    // down.
    clock_.unsubscribe(subscription_);
    {
        // Setting the flag under the lock keeps run() from missing it between its check and its
        // wait.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

TimerId TimerQueue::add(Clock::duration delay, Clock::duration interval, Callback fn) {
    TimerId id;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
        // A negative delay counts as zero, which makes the timer due at once.
        auto deadline = saturating_add(clock_.now(), std::max(delay, Clock::duration::zero()));
        entries_.emplace(id, Entry{deadline, interval, std::make_shared<Callback>(std::move(fn))});
        order_.emplace(deadline, id);
        // Under the lock: a due timer may fire, and its owner destroy this
        // queue, before an unlocked notify would run.
        cv_.notify_all();
    }
    return id;
}

bool TimerQueue::cancel(TimerId id) {
    std::shared_ptr<Callback> dropped;  // destroyed outside the lock
    // Declared after dropped and so released before it. If something the callback captured used
    // this queue in its destructor, it would otherwise lock mutex_ twice.
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    order_.erase({it->second.deadline, id});
    dropped = std::move(it->second.callback);
    entries_.erase(it);
    return true;
}

std::size_t TimerQueue::pending() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void TimerQueue::fire_due() {
    // Held while callbacks run. If the queue's thread is already firing, advance() waits here, so
    // it cannot return before those callbacks finish.
    std::lock_guard firing(fire_mutex_);
    for (;;) {
        std::shared_ptr<Callback> callback;
        {
            std::lock_guard lock(mutex_);
            if (order_.empty()) return;
            // Read again for each timer, so one that a callback adds and that is already due fires
            // in this same pass.
            const auto now = clock_.now();
            auto [deadline, id] = *order_.begin();
            if (deadline > now || deadline == Clock::time_point::max()) return;
            order_.erase(order_.begin());
            auto it = entries_.find(id);
            Entry& entry = it->second;
            if (entry.interval == Clock::duration::zero()) {
                callback = std::move(entry.callback);
                entries_.erase(it);
            } else {
                // Shares ownership, so the callback stays alive while it runs even if it cancels
                // its own timer.
                callback = entry.callback;
                // Counting from the old deadline keeps late firing from adding up. With deadline
                // 8000, interval 2000 and now 16000, the result 10000 has passed, so the next tick
                // goes to 18000.
                auto next = saturating_add(deadline, entry.interval);
                if (next <= now) next = saturating_add(now, entry.interval);
                entry.deadline = next;
                order_.emplace(next, id);
            }
        }
        try {
            (*callback)();
        } catch (const std::exception& e) {
            log::error(log::target::app, "Failed to run timer: {}", e.what());
        } catch (...) {
            log::error(log::target::app, "Failed to run timer: unknown exception");
        }
    }
}

void TimerQueue::run() {
    set_thread_name(name_);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        auto next = order_.empty() ? Clock::time_point::max() : order_.begin()->first;
        if (next != Clock::time_point::max() && next <= clock_.now()) {
            // fire_due locks mutex_ itself, so holding it here would deadlock.
            lock.unlock();
            fire_due();
            lock.lock();
            continue;
        }
        // A new timer, a stop or a spurious wakeup just goes round the loop, which works out the
        // earliest deadline afresh.
        clock_.wait_until(lock, cv_, next);
    }
}

TimerQueue& system_timers() {
    // Built on first use. The clock is created first, as an argument, and is therefore destroyed
    // after the queue that refers to it.
    static TimerQueue timers(SystemClock::instance(), "qv-timers");
    return timers;
}

std::uint64_t unix_time_ms(std::chrono::system_clock::time_point t) noexcept {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // One second before 1970 gives -1000, which would wrap to a huge number if cast directly.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_time_ms() noexcept { return unix_time_ms(std::chrono::system_clock::now()); }

}  // namespace qv::runtime
