/*
 * One worker sleeps until the earliest deadline in the shared queue, then runs that job with the
 * mutex released, so a job may itself call after() without deadlock.
 */
#include "platform/host/plugins/scheduler.hpp"

namespace qv::host::plugins {

// worker_ is declared last, so the mutex, queue and flag exist before run() uses them.
ThreadScheduler::ThreadScheduler() : worker_([this] { run(); }) {}

ThreadScheduler::~ThreadScheduler() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

void ThreadScheduler::after(std::chrono::milliseconds delay, std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        queue_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
    }
    wake_.notify_all();
}

void ThreadScheduler::run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (queue_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto due = queue_.begin()->first;
        if (std::chrono::steady_clock::now() < due) {
            // An earlier job or the destructor can end this wait, so the loop looks at the front
            // again.
            wake_.wait_until(lock, due);
            continue;
        }
        auto fn = std::move(queue_.begin()->second);
        queue_.erase(queue_.begin());
        lock.unlock();
        try {
            fn();
        } catch (...) {
            // A job never takes the worker down.
        }
        lock.lock();
    }
}

}  // namespace qv::host::plugins
