#pragma once
// Multi-producer, single-consumer channels.
//
// bounded_channel<T>(n) holds at most n messages. A coroutine's send on a
// full channel parks (no thread is held) and completes when a receive makes
// room; blocking_send does the same for a thread that may block. Messages are
// received in the order their sends completed, and parked sends complete in
// the order they parked. unbounded_channel<T>() never makes a send wait.
//
// When the receiver is gone, every parked send and every later send fails
// with SendError ("channel closed") that hands the message back. The receiver
// sees the end (nullopt) once every sender is gone and the queue is empty, or
// once a sender closed the channel for all of them (Sender::close) and the
// queue is empty; sends after the close fail the same way.
//
// Senders are copyable and usable from any thread; the receiver is move-only
// and used by one consumer at a time.

#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/executor.hpp"

namespace qv::runtime {

namespace detail {

template <class T>
struct SendNode {
    explicit SendNode(T v) : value(std::move(v)) {}
    std::optional<T> value;  // moved into the queue on success, still here on failure
    std::optional<Waker> waker;  // empty for a blocking sender
    bool done = false;
    bool delivered = false;
};

template <class T>
class ChannelState {
public:
    explicit ChannelState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void drop_sender() {
        std::move_only_function<void()> notify;
        bool blocked;
        {
            std::lock_guard lock(mutex_);
            if (--senders_ != 0) return;
            notify = std::move(recv_notify_);
            recv_notify_ = nullptr;
            blocked = blocked_ > 0;
        }
        if (blocked) cv_.notify_all();
        if (notify) notify();
    }

    void drop_receiver() {
        std::vector<Waker> wake;
        std::deque<T> dropped;
        bool blocked;
        {
            std::lock_guard lock(mutex_);
            receiver_alive_ = false;
            recv_notify_ = nullptr;
            for (SendNode<T>* node : parked_) {
                node->done = true;
                if (node->waker) wake.push_back(*node->waker);
            }
            parked_.clear();
            dropped.swap(queue_);
            blocked = blocked_ > 0;
        }
        if (blocked) cv_.notify_all();
        for (auto& w : wake) w.wake();
    }

    bool receiver_alive() const {
        std::lock_guard lock(mutex_);
        return receiver_alive_;
    }

    // Ends the channel for every sender: parked and later sends fail, the
    // receiver sees the end once it has taken what is queued.
    void close() {
        std::vector<Waker> wake;
        std::move_only_function<void()> notify;
        bool blocked;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
            for (SendNode<T>* node : parked_) {
                node->done = true;
                if (node->waker) wake.push_back(*node->waker);
            }
            parked_.clear();
            notify = std::move(recv_notify_);
            recv_notify_ = nullptr;
            blocked = blocked_ > 0;
        }
        if (blocked) cv_.notify_all();
        for (auto& w : wake) w.wake();
        if (notify) notify();
    }

    bool closed_for_senders() const {
        std::lock_guard lock(mutex_);
        return !receiver_alive_ || closed_;
    }

    // Tries to send without waiting. On success the node's value is consumed.
    enum class Outcome { delivered, closed, full };
    Outcome try_push(std::optional<T>& value) {
        std::move_only_function<void()> notify;
        bool blocked;
        {
            std::lock_guard lock(mutex_);
            if (!receiver_alive_ || closed_) return Outcome::closed;
            if (!parked_.empty() || queue_.size() >= capacity_) return Outcome::full;
            queue_.push_back(std::move(*value));
            value.reset();
            notify = std::move(recv_notify_);
            recv_notify_ = nullptr;
            blocked = blocked_ > 0;
        }
        if (blocked) cv_.notify_all();
        if (notify) notify();
        return Outcome::delivered;
    }

    // Sends or parks `node` with `waker`. Returns false when the send finished
    // at once (node->done tells how), true when it parked.
    bool push_or_park(SendNode<T>& node, Waker waker) {
        std::move_only_function<void()> notify;
        bool blocked;
        {
            std::lock_guard lock(mutex_);
            if (!receiver_alive_ || closed_) {
                node.done = true;
                return false;
            }
            if (parked_.empty() && queue_.size() < capacity_) {
                queue_.push_back(std::move(*node.value));
                node.value.reset();
                node.done = node.delivered = true;
                notify = std::move(recv_notify_);
                recv_notify_ = nullptr;
                blocked = blocked_ > 0;
            } else {
                node.waker = waker;
                parked_.push_back(&node);
                return true;
            }
        }
        if (blocked) cv_.notify_all();
        if (notify) notify();
        return false;
    }

    // Sends, blocking the calling thread while the channel is full.
    void blocking_push(SendNode<T>& node) {
        std::move_only_function<void()> notify;
        {
            std::unique_lock lock(mutex_);
            if (!receiver_alive_ || closed_) {
                node.done = true;
                return;
            }
            if (parked_.empty() && queue_.size() < capacity_) {
                queue_.push_back(std::move(*node.value));
                node.value.reset();
                node.done = node.delivered = true;
                notify = std::move(recv_notify_);
                recv_notify_ = nullptr;
                if (blocked_ > 0) cv_.notify_all();
            } else {
                parked_.push_back(&node);
                ++blocked_;
                cv_.wait(lock, [&] { return node.done; });
                --blocked_;
                return;
            }
        }
        if (notify) notify();
    }

    // Takes the next message. Empty with `closed` set when every sender is
    // gone and the queue is drained.
    std::optional<T> try_pop(bool& closed) {
        std::optional<Waker> wake;
        std::optional<T> out;
        bool blocked = false;
        {
            std::lock_guard lock(mutex_);
            out = pop_locked(wake, blocked);
            closed = !out && ended_locked();
        }
        if (blocked) cv_.notify_all();
        if (wake) wake->wake();
        return out;
    }

    std::optional<T> blocking_pop() {
        std::optional<Waker> wake;
        std::optional<T> out;
        bool blocked = false;
        {
            std::unique_lock lock(mutex_);
            ++blocked_;
            cv_.wait(lock, [&] { return !queue_.empty() || ended_locked(); });
            --blocked_;
            out = pop_locked(wake, blocked);
        }
        if (blocked) cv_.notify_all();
        if (wake) wake->wake();
        return out;
    }

    // Registers `notify` to be called once a message arrives or the last
    // sender goes. Returns false (and registers nothing) when that is already so.
    bool register_notify(std::move_only_function<void()> notify) {
        std::lock_guard lock(mutex_);
        if (!queue_.empty() || ended_locked()) return false;
        recv_notify_ = std::move(notify);
        return true;
    }

    void clear_notify() {
        std::move_only_function<void()> old;
        std::lock_guard lock(mutex_);
        old = std::move(recv_notify_);
        recv_notify_ = nullptr;
    }

private:
    // No message can come any more once the queue is empty.
    bool ended_locked() const { return senders_ == 0 || closed_; }

    std::optional<T> pop_locked(std::optional<Waker>& wake, bool& blocked) {
        if (queue_.empty()) return std::nullopt;
        std::optional<T> out(std::move(queue_.front()));
        queue_.pop_front();
        // Room was made: complete the longest-parked send.
        if (!parked_.empty()) {
            SendNode<T>* node = parked_.front();
            parked_.pop_front();
            queue_.push_back(std::move(*node->value));
            node->value.reset();
            node->done = node->delivered = true;
            if (node->waker) {
                wake = *node->waker;
            } else {
                blocked = true;
            }
        }
        return out;
    }

    mutable std::mutex mutex_;  // protects everything below
    std::condition_variable cv_;  // blocking senders and the blocking receiver
    std::deque<T> queue_;
    std::size_t capacity_;
    std::size_t senders_ = 1;
    std::size_t blocked_ = 0;  // threads waiting on cv_
    bool receiver_alive_ = true;
    bool closed_ = false;  // Sender::close
    std::deque<SendNode<T>*> parked_;
    std::move_only_function<void()> recv_notify_;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    // An unconnected sender: every send fails with "channel closed".
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) noexcept : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) state_->add_sender();
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(const Sender& other) {
        if (this != &other) *this = Sender(other);
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { release(); }

    struct [[nodiscard]] SendAwaiter {
        std::shared_ptr<detail::ChannelState<T>> state;
        detail::SendNode<T> node;

        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> h) {
            if (!state) {
                node.done = true;
                return false;
            }
            auto st = state;  // on this stack: the frame may be resumed elsewhere once parked
            return st->push_or_park(node, Waker::current(h));
        }
        std::expected<void, SendError<T>> await_resume() {
            if (node.delivered) return {};
            return std::unexpected(SendError<T>{std::move(*node.value)});
        }
    };

    // A coroutine. Parks while the channel is full.
    SendAwaiter send(T value) const { return SendAwaiter{state_, detail::SendNode<T>(std::move(value))}; }

    // A thread that may block (never a pool worker): blocks while full.
    std::expected<void, SendError<T>> blocking_send(T value) const {
        detail::SendNode<T> node(std::move(value));
        if (state_) state_->blocking_push(node);
        if (node.delivered) return {};
        return std::unexpected(SendError<T>{std::move(*node.value)});
    }

    // Any thread. Never waits.
    std::expected<void, TrySendError<T>> try_send(T value) const {
        std::optional<T> v(std::move(value));
        auto outcome = state_ ? state_->try_push(v) : detail::ChannelState<T>::Outcome::closed;
        switch (outcome) {
        case detail::ChannelState<T>::Outcome::delivered:
            return {};
        case detail::ChannelState<T>::Outcome::full:
            return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::full, std::move(*v)});
        case detail::ChannelState<T>::Outcome::closed:
            break;
        }
        return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::closed, std::move(*v)});
    }

    // Any thread. True once the receiver is gone or the channel was closed.
    bool is_closed() const { return !state_ || state_->closed_for_senders(); }

    // Any thread. Closes the channel for every sender (this one's copies and
    // all others): sends parked now and every later send fail with "channel
    // closed"; the receiver takes what is queued, then sees the end.
    void close() const {
        if (state_) state_->close();
    }

private:
    void release() {
        if (state_) {
            state_->drop_sender();
            state_.reset();
        }
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) noexcept : state_(std::move(state)) {}
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    struct [[nodiscard]] RecvAwaiter {
        std::shared_ptr<detail::ChannelState<T>> state;
        std::optional<T> result;
        bool closed = false;

        bool await_ready() {
            if (!state) return closed = true;
            result = state->try_pop(closed);
            return result.has_value() || closed;
        }
        bool await_suspend(std::coroutine_handle<> h) {
            auto st = state;  // on this stack: the frame may be resumed elsewhere once registered
            Waker w = Waker::current(h);
            return st->register_notify([w] { w.wake(); });
        }
        std::optional<T> await_resume() {
            if (!result && !closed) result = state->try_pop(closed);
            return std::move(result);
        }
    };

    // A coroutine. Parks until a message arrives; nullopt once every sender
    // is gone and the queue is empty.
    RecvAwaiter recv() { return RecvAwaiter{state_, std::nullopt}; }

    // A thread that may block (never a pool worker).
    std::optional<T> blocking_recv() {
        if (!state_) return std::nullopt;
        return state_->blocking_pop();
    }

    // Any thread. Never waits.
    std::expected<T, TryRecvError> try_recv() {
        bool closed = true;
        std::optional<T> v = state_ ? state_->try_pop(closed) : std::nullopt;
        if (v) return std::move(*v);
        return std::unexpected(closed ? TryRecvError::closed : TryRecvError::empty);
    }

    // Used by select: see ChannelState::register_notify.
    bool register_notify(std::move_only_function<void()> notify) {
        return state_ && state_->register_notify(std::move(notify));
    }
    void clear_notify() {
        if (state_) state_->clear_notify();
    }

private:
    void release() {
        if (state_) {
            state_->drop_receiver();
            state_.reset();
        }
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// Type names for the two kinds of channel; both share Sender and Receiver.
template <class T>
using BoundedSender = Sender<T>;
template <class T>
using BoundedReceiver = Receiver<T>;
template <class T>
using UnboundedSender = Sender<T>;
template <class T>
using UnboundedReceiver = Receiver<T>;

// Any thread. A capacity of 0 is taken as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    return bounded_channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace qv::runtime
