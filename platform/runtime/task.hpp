#pragma once
// Task<T>: a lazy coroutine; spawn() runs one on an executor and hands back a
// JoinHandle; block_on() runs one to completion on the calling thread.

#include <atomic>
#include <concepts>
#include <condition_variable>
#include <deque>
#include <coroutine>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/executor.hpp"

namespace qv::runtime {

template <class T = void>
class Task;

namespace detail {

// Whoever comes second of "the task finished" and "the awaiter finished
// suspending" resumes the awaiter. Tasks are resumed by a plain call instead
// of symmetric transfer: unoptimised g++ builds do not turn the transfer into
// a tail call, and a loop awaiting many tasks that finish at once would
// overflow the stack.
struct TaskFinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> h) const noexcept {
        auto& promise = h.promise();
        if (promise.finished_or_suspended.exchange(true, std::memory_order_acq_rel)) promise.continuation.resume();
    }
    void await_resume() const noexcept {}
};

struct TaskPromiseBase {
    std::coroutine_handle<> continuation;
    std::atomic<bool> finished_or_suspended{false};
    std::exception_ptr error;

    std::suspend_always initial_suspend() const noexcept { return {}; }
    TaskFinalAwaiter final_suspend() const noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct TaskPromise : TaskPromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <class U = T>
        requires std::is_convertible_v<U&&, T>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() const noexcept {}
    void take() const {
        if (error) std::rethrow_exception(error);
    }
};

}  // namespace detail

// A lazy coroutine: nothing runs until it is awaited (or spawned). Awaiting
// it runs it on the awaiting thread until it first parks; its result, or the
// exception it threw, is handed to the awaiter. Move-only; destroying a Task
// that never ran destroys its frame. Coroutine lambdas: pass what the body
// needs as parameters, not captures, when the lambda object dies before the
// task finishes.
template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;
    using value_type = T;

    Task() noexcept = default;
    explicit Task(std::coroutine_handle<promise_type> h) noexcept : handle_(h) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    bool valid() const noexcept { return static_cast<bool>(handle_); }

    struct Awaiter {
        std::coroutine_handle<promise_type> handle;
        bool await_ready() const noexcept { return !handle || handle.done(); }
        bool await_suspend(std::coroutine_handle<> awaiting) const noexcept {
            handle.promise().continuation = awaiting;
            handle.resume();  // runs until the task parks or ends
            // False: it already ended, carry on without suspending.
            return !handle.promise().finished_or_suspended.exchange(true, std::memory_order_acq_rel);
        }
        T await_resume() const { return handle.promise().take(); }
    };
    Awaiter operator co_await() & noexcept { return Awaiter{handle_}; }
    Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

private:
    std::coroutine_handle<promise_type> handle_;
};

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>{std::coroutine_handle<TaskPromise<T>>::from_promise(*this)};
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>{std::coroutine_handle<TaskPromise<void>>::from_promise(*this)};
}

// A coroutine that owns itself: started by resuming its handle, destroys its
// frame when it ends.
struct Detached {
    struct promise_type {
        Detached get_return_object() noexcept {
            return Detached{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        void unhandled_exception() const noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

template <class T>
struct JoinState {
    std::mutex mutex;
    std::condition_variable done_cv;
    std::optional<std::expected<T, TaskError>> result;
    std::optional<Waker> waiter;

    void complete(std::expected<T, TaskError> r) {
        std::optional<Waker> w;
        {
            std::lock_guard lock(mutex);
            result.emplace(std::move(r));
            w = std::exchange(waiter, std::nullopt);
        }
        done_cv.notify_all();
        if (w) w->wake();
    }
};

inline TaskError task_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        return TaskError{e.what()};
    } catch (...) {
        return TaskError{"unknown exception"};
    }
}

}  // namespace detail

// The result of a spawned task or job. wait() blocks the calling thread;
// `co_await handle` parks the awaiting coroutine. Either yields the value, or
// TaskError when the task threw. The result can be taken once. Dropping the
// handle detaches the task (it still runs to the end).
template <class T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) noexcept : state_(std::move(state)) {}

    bool valid() const noexcept { return static_cast<bool>(state_); }

    // Any thread. True once the result is there.
    bool is_finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->result.has_value();
    }

    // A thread that may block (never a pool worker waiting on its own pool).
    std::expected<T, TaskError> wait() {
        auto st = state_;
        std::unique_lock lock(st->mutex);
        st->done_cv.wait(lock, [&] { return st->result.has_value(); });
        return std::move(*st->result);
    }

    struct Awaiter {
        std::shared_ptr<detail::JoinState<T>> state;
        bool await_ready() const {
            std::lock_guard lock(state->mutex);
            return state->result.has_value();
        }
        bool await_suspend(std::coroutine_handle<> h) const {
            auto st = state;  // on this stack: the frame may be resumed elsewhere once published
            std::lock_guard lock(st->mutex);
            if (st->result) return false;
            st->waiter = Waker::current(h);
            return true;
        }
        std::expected<T, TaskError> await_resume() const {
            std::lock_guard lock(state->mutex);
            return std::move(*state->result);
        }
    };
    Awaiter operator co_await() const noexcept { return Awaiter{state_}; }

private:
    std::shared_ptr<detail::JoinState<T>> state_;
};

namespace detail {

template <class T>
Detached drive(Task<T> task, std::shared_ptr<JoinState<T>> state) {
    std::optional<std::expected<T, TaskError>> result;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            result.emplace();
        } else {
            result.emplace(co_await std::move(task));
        }
    } catch (...) {
        result.emplace(std::unexpected(task_error_from_current_exception()));
    }
    state->complete(std::move(*result));
}

template <class F>
using JobResult = std::invoke_result_t<F&>;

// Runs `f` and stores its value or its exception as TaskError.
template <class F>
void run_job(F& f, JoinState<JobResult<F>>& state) {
    using R = JobResult<F>;
    std::optional<std::expected<R, TaskError>> result;
    try {
        if constexpr (std::is_void_v<R>) {
            f();
            result.emplace();
        } else {
            result.emplace(f());
        }
    } catch (...) {
        result.emplace(std::unexpected(task_error_from_current_exception()));
    }
    state.complete(std::move(*result));
}

template <class>
inline constexpr bool is_task = false;
template <class T>
inline constexpr bool is_task<Task<T>> = true;

}  // namespace detail

// Any thread. Starts `task` on `executor`; an exception thrown in it becomes
// TaskError in the handle and never leaves the executor's thread.
template <class T>
JoinHandle<T> spawn(Executor& executor, Task<T> task) {
    auto state = std::make_shared<detail::JoinState<T>>();
    auto driver = detail::drive(std::move(task), state);
    executor.post([h = driver.handle] { h.resume(); });
    return JoinHandle<T>(std::move(state));
}

// Any thread. Runs the plain callable `f` as a job on `executor`; its return
// value, or TaskError when it throws, lands in the handle.
template <class F>
    requires std::invocable<F&> && (!detail::is_task<std::decay_t<F>>)
JoinHandle<detail::JobResult<std::decay_t<F>>> spawn(Executor& executor, F&& f) {
    using Fn = std::decay_t<F>;
    auto state = std::make_shared<detail::JoinState<detail::JobResult<Fn>>>();
    executor.post([fn = Fn(std::forward<F>(f)), state]() mutable { detail::run_job(fn, *state); });
    return JoinHandle<detail::JobResult<Fn>>(std::move(state));
}

namespace detail {

// The block_on loop: jobs posted to it run on the thread inside block_on.
class LoopExecutor final : public Executor {
public:
    void post(std::move_only_function<void()> job) override;
    void finish();
    void run();  // until finish()

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::move_only_function<void()>> jobs_;
    bool finished_ = false;
};

template <class T>
Detached drive_blocking(Task<T> task, std::optional<T>& value, std::exception_ptr& error, LoopExecutor& loop) {
    try {
        value.emplace(co_await std::move(task));
    } catch (...) {
        error = std::current_exception();
    }
    loop.finish();
}

inline Detached drive_blocking_void(Task<void> task, std::exception_ptr& error, LoopExecutor& loop) {
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    loop.finish();
}

}  // namespace detail

// A thread that may block, never from inside a task. Runs `task` to the end
// on the calling thread (coroutines it wakes resume here too) and returns its
// value; an exception thrown in the task is rethrown here.
template <class T>
T block_on(Task<T> task) {
    detail::LoopExecutor loop;
    detail::ExecutorScope scope(&loop);
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        auto d = detail::drive_blocking_void(std::move(task), error, loop);
        loop.post([h = d.handle] { h.resume(); });
        loop.run();
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> value;
        auto d = detail::drive_blocking(std::move(task), value, error, loop);
        loop.post([h = d.handle] { h.resume(); });
        loop.run();
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
}

}  // namespace qv::runtime
