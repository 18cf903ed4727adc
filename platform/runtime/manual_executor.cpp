/*
 * Keeps posted jobs in a mutex-guarded queue and runs them, oldest first, on whichever thread
 * calls run_one or run_until_idle.
 */
#include "platform/runtime/manual_executor.hpp"

namespace qv::runtime {

void ManualExecutor::post(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
}

bool ManualExecutor::run_one() {
    std::move_only_function<void()> job;
    {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return false;
        job = std::move(jobs_.front());
        jobs_.pop_front();
    }
    // The lock is already released here, so the job may itself call post without deadlocking.
    detail::ExecutorScope scope(this);
    job();
    return true;
}

std::size_t ManualExecutor::run_until_idle() {
    std::size_t n = 0;
    while (run_one()) ++n;
    return n;
}

std::size_t ManualExecutor::queued() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

}  // namespace qv::runtime
