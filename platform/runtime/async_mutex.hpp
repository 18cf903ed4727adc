#pragma once
// AsyncMutex<T>: a mutex around a T whose waiting coroutines hold no thread.
// Waiters get the lock in the order they asked (FIFO, whether they wait as a
// coroutine, block a thread or hold a ticket taken earlier); unlocking hands
// the lock straight to the first waiter. Neither movable nor copyable; it must outlive its guards.

#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime/executor.hpp"
#include "platform/runtime/task.hpp"

namespace qv::runtime {

template <class T>
class AsyncMutex {
    struct Node {
        std::optional<Waker> waker;  // empty for a blocked thread
        bool granted = false;
    };

public:
    // Holds the lock; unlocks when destroyed (on any thread). Move-only.
    class Guard {
    public:
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        T& operator*() const noexcept { return mutex_->value_; }
        T* operator->() const noexcept { return &mutex_->value_; }
        // Unlocks early; the guard is empty afterwards.
        void unlock() {
            if (auto* m = std::exchange(mutex_, nullptr)) m->release();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) noexcept : mutex_(m) {}
        AsyncMutex* mutex_;
    };

    template <class... Args>
    explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    struct [[nodiscard]] LockAwaiter {
        AsyncMutex* mutex;
        Node node{};
        bool await_ready() noexcept { return mutex->try_acquire(); }
        bool await_suspend(std::coroutine_handle<> h) {
            auto* m = mutex;  // on this stack: the frame may be resumed elsewhere once queued
            return m->enqueue(node, Waker::current(h));
        }
        Guard await_resume() noexcept { return Guard(mutex); }
    };

    // A coroutine: `auto guard = co_await m.lock();`. Waiting holds no thread.
    LockAwaiter lock() noexcept { return LockAwaiter{this}; }

    // A place in the queue taken when it is made and awaited later, maybe on
    // another thread: `auto guard = co_await ticket;` (a named ticket, awaited
    // once). Tickets taken one after another get the lock in that order,
    // whenever their holders come to await them. A ticket dropped unawaited
    // gives its place (or the lock, once granted) to the next waiter.
    // Move-only; the mutex must outlive it.
    class [[nodiscard]] Ticket {
    public:
        Ticket(Ticket&& other) noexcept
            : mutex_(std::exchange(other.mutex_, nullptr)), node_(std::move(other.node_)) {}
        Ticket& operator=(Ticket&&) = delete;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() {
            if (auto* m = std::exchange(mutex_, nullptr)) m->give_up(*node_);
        }

        bool await_ready() {
            std::lock_guard lock(mutex_->mutex_);
            return node_->granted;
        }
        bool await_suspend(std::coroutine_handle<> h) {
            std::lock_guard lock(mutex_->mutex_);
            if (node_->granted) return false;
            node_->waker = Waker::current(h);
            return true;
        }
        Guard await_resume() noexcept { return Guard(std::exchange(mutex_, nullptr)); }

    private:
        friend class AsyncMutex;
        Ticket(AsyncMutex* m, std::unique_ptr<Node> node) noexcept : mutex_(m), node_(std::move(node)) {}
        AsyncMutex* mutex_;
        std::unique_ptr<Node> node_;  // queued by address: kept off the coroutine frame's moves
    };

    // Any thread; never blocks for long. Takes the lock now when it is free,
    // else the last place in the queue.
    Ticket ticket() {
        auto node = std::make_unique<Node>();
        {
            std::lock_guard lock(mutex_);
            if (!locked_) {
                locked_ = true;
                node->granted = true;
            } else {
                waiters_.push_back(node.get());
            }
        }
        return Ticket(this, std::move(node));
    }

    // Any thread. The guard when the mutex is free and nobody waits.
    std::optional<Guard> try_lock() {
        if (!try_acquire()) return std::nullopt;
        return Guard(this);
    }

    // A thread that may block (never a pool worker): waits in the same queue.
    Guard blocking_lock() {
        std::unique_lock lock(mutex_);
        if (!locked_) {
            locked_ = true;
            return Guard(this);
        }
        Node node{};
        waiters_.push_back(&node);
        cv_.wait(lock, [&] { return node.granted; });
        return Guard(this);
    }

    // Any thread. How many coroutines and threads wait for the lock now.
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiters_.size();
    }

    // Any thread. Spawns a job on `executor` that takes the lock, then calls
    // f(T&) with it held; f may return a value or a Task (awaited with the
    // lock still held). Waiting for the lock holds no thread of `executor`.
    template <class F>
    auto spawn_locked(Executor& executor, F f) {
        using R = std::invoke_result_t<F&, T&>;
        if constexpr (detail::is_task<R>) {
            using V = typename R::value_type;
            return spawn(executor, locked_task<V>(*this, std::move(f)));
        } else {
            return spawn(executor, locked_call<R>(*this, std::move(f)));
        }
    }

private:
    template <class V, class F>
    static Task<V> locked_task(AsyncMutex& m, F f) {
        auto guard = co_await m.lock();
        co_return co_await f(*guard);
    }
    template <class R, class F>
    static Task<R> locked_call(AsyncMutex& m, F f) {
        auto guard = co_await m.lock();
        co_return f(*guard);
    }

    bool try_acquire() {
        std::lock_guard lock(mutex_);
        if (locked_) return false;
        locked_ = true;
        return true;
    }

    // True when queued (the caller parks), false when the lock was free.
    bool enqueue(Node& node, Waker waker) {
        std::lock_guard lock(mutex_);
        if (!locked_) {
            locked_ = true;
            return false;
        }
        node.waker = waker;
        waiters_.push_back(&node);
        return true;
    }

    // A ticket dropped unawaited: out of the queue, or the lock passed on.
    void give_up(Node& node) {
        {
            std::lock_guard lock(mutex_);
            if (!node.granted) {
                std::erase(waiters_, &node);
                return;
            }
        }
        release();
    }

    void release() {
        std::optional<Waker> wake;
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            Node* next = waiters_.front();
            waiters_.pop_front();
            next->granted = true;  // the lock passes on; locked_ stays set
            if (next->waker) {
                wake = next->waker;
            } else {
                // Under the lock: the woken thread may destroy the mutex as
                // soon as it has the guard.
                cv_.notify_all();
            }
        }
        if (wake) wake->wake();
    }

    mutable std::mutex mutex_;  // protects locked_ and waiters_
    std::condition_variable cv_;
    bool locked_ = false;
    std::deque<Node*> waiters_;
    T value_;
};

}  // namespace qv::runtime
