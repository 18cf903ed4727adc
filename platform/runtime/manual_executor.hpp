#pragma once
// ManualExecutor: an executor for deterministic tests. Posted jobs wait in a
// queue until the test runs them on its own thread, so "has this task parked
// yet?" has an exact answer.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/runtime/executor.hpp"

namespace qv::runtime {

class ManualExecutor final : public Executor {
public:
    // Any thread.
    void post(std::move_only_function<void()> job) override;
    // The driving thread. Runs queued jobs (and those they post) until none
    // is left; returns how many ran.
    std::size_t run_until_idle();
    // The driving thread. Runs one job if there is one.
    bool run_one();
    std::size_t queued() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::move_only_function<void()>> jobs_;
};

}  // namespace qv::runtime
