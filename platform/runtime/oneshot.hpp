#pragma once
// One-shot reply channel: one value, sent once. The receiver gets the value,
// or RecvError ("closed") when the sender was dropped without sending.

#include <condition_variable>
#include <coroutine>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/executor.hpp"

namespace qv::runtime {

namespace detail {

template <class T>
struct OneshotState {
    std::mutex mutex;  // protects everything below
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    std::optional<Waker> waiter;

    // Marks the sender finished (with or without a value) and wakes the receiver.
    void finish_locked_and_wake(std::unique_lock<std::mutex>& lock) {
        sender_gone = true;
        auto w = std::exchange(waiter, std::nullopt);
        lock.unlock();
        cv.notify_all();
        if (w) w->wake();
    }
};

}  // namespace detail

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) noexcept : state_(std::move(s)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { release(); }

    // Any thread. Delivers `value` and uses the sender up; fails with the
    // value handed back when the receiver is gone or it was already used.
    std::expected<void, SendError<T>> send(T value) {
        auto st = std::exchange(state_, nullptr);
        if (!st) return std::unexpected(SendError<T>{std::move(value)});
        std::unique_lock lock(st->mutex);
        if (st->receiver_gone) {
            st->sender_gone = true;
            return std::unexpected(SendError<T>{std::move(value)});
        }
        st->value.emplace(std::move(value));
        st->finish_locked_and_wake(lock);
        return {};
    }

    // Any thread. True when the receiver is gone (or this sender is used up).
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

private:
    void release() {
        if (auto st = std::exchange(state_, nullptr)) {
            std::unique_lock lock(st->mutex);
            st->finish_locked_and_wake(lock);
        }
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) noexcept : state_(std::move(s)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    struct [[nodiscard]] Awaiter {
        std::shared_ptr<detail::OneshotState<T>> state;
        bool await_ready() const {
            if (!state) return true;
            std::lock_guard lock(state->mutex);
            return state->sender_gone;
        }
        bool await_suspend(std::coroutine_handle<> h) const {
            auto st = state;  // on this stack: the frame may be resumed elsewhere once published
            std::lock_guard lock(st->mutex);
            if (st->sender_gone) return false;
            st->waiter = Waker::current(h);
            return true;
        }
        std::expected<T, RecvError> await_resume() const { return take(state); }
    };

    // A coroutine: `co_await rx`. The value can be taken once.
    Awaiter operator co_await() noexcept { return Awaiter{state_}; }

    // A thread that may block (never a pool worker).
    std::expected<T, RecvError> blocking_recv() {
        if (!state_) return std::unexpected(RecvError{});
        {
            std::unique_lock lock(state_->mutex);
            state_->cv.wait(lock, [&] { return state_->sender_gone; });
        }
        return take(state_);
    }

    // Any thread. Never waits: TryRecvError::empty while the sender may still send.
    std::expected<T, TryRecvError> try_recv() {
        if (!state_) return std::unexpected(TryRecvError::closed);
        std::lock_guard lock(state_->mutex);
        if (!state_->sender_gone) return std::unexpected(TryRecvError::empty);
        if (!state_->value) return std::unexpected(TryRecvError::closed);
        T v = std::move(*state_->value);
        state_->value.reset();
        return v;
    }

private:
    static std::expected<T, RecvError> take(const std::shared_ptr<detail::OneshotState<T>>& st) {
        if (!st) return std::unexpected(RecvError{});
        std::lock_guard lock(st->mutex);
        if (!st->value) return std::unexpected(RecvError{});
        T v = std::move(*st->value);
        st->value.reset();
        return v;
    }
    void release() {
        if (auto st = std::exchange(state_, nullptr)) {
            std::lock_guard lock(st->mutex);
            st->receiver_gone = true;
            st->waiter.reset();
        }
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

// Any thread.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace qv::runtime
