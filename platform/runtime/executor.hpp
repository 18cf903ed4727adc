#pragma once
// Executors run jobs on their own threads; Waker resumes a parked coroutine
// on the executor it was running on.

#include <coroutine>
#include <functional>

namespace qv::runtime {

class Executor {
public:
    virtual ~Executor() = default;
    // Any thread. Queues `job` to run later on one of this executor's
    // threads; never runs it inline and never blocks for long. A job posted
    // after the executor shut down is dropped.
    virtual void post(std::move_only_function<void()> job) = 0;
};

// The executor whose thread is running the caller (a pool worker or a
// block_on loop), or nullptr on any other thread.
Executor* current_executor() noexcept;

namespace detail {

// Marks the calling thread as running `executor` for the scope's lifetime.
class ExecutorScope {
public:
    explicit ExecutorScope(Executor* executor) noexcept;
    ~ExecutorScope();
    ExecutorScope(const ExecutorScope&) = delete;
    ExecutorScope& operator=(const ExecutorScope&) = delete;

private:
    Executor* previous_;
};

}  // namespace detail

// A parked coroutine and where to resume it. wake() posts the resumption to
// the executor that was current when the coroutine parked, or resumes it
// inline when it parked on a thread without one.
struct Waker {
    std::coroutine_handle<> handle;
    Executor* executor = nullptr;

    static Waker current(std::coroutine_handle<> h) noexcept { return Waker{h, current_executor()}; }

    void wake() const {
        if (executor != nullptr) {
            executor->post([h = handle] { h.resume(); });
        } else {
            handle.resume();
        }
    }
};

}  // namespace qv::runtime
