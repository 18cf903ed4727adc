/*
 * Keeps the running timers by id and carries their cancellation. All handles of a token share one
 * state, so a cancel made through the table reaches callbacks that were registered through another
 * handle. Where callbacks have to run, the data is changed under the mutex, what must be called is
 * moved out, and the call is made after the lock is released. A callback may therefore call back
 * into the token or the table without a deadlock.
 */
#include "plugins/native-timers/timer_table.hpp"

#include <utility>
#include <vector>

namespace qv::native_timers {

struct CancelToken::State {
    mutable std::mutex mutex;  // protects cancelled, callbacks
    bool cancelled = false;
    std::vector<std::function<void()>> callbacks;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) {
            return;
        }
        state_->cancelled = true;
        // The swap empties the shared list, so the callbacks and what they captured are freed when
        // this call ends, even while handles to the token live on.
        callbacks.swap(state_->callbacks);
    }
    for (auto& fn : callbacks) {
        fn();
    }
}

bool CancelToken::is_cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

void CancelToken::on_cancel(std::function<void()> fn) const {
    {
        std::lock_guard lock(state_->mutex);
        // The check and the push share the lock with cancel(): fn either gets into the list before
        // the swap or sees the flag and runs below, so it is neither lost nor run twice.
        if (!state_->cancelled) {
            state_->callbacks.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

void TimerTable::insert(std::uint64_t id, CancelToken token) {
    std::optional<CancelToken> replaced;
    {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = entries_.try_emplace(id, token);
        // try_emplace leaves an existing entry as it was, so the old token can be moved out and
        // the new one put in its place under the same lock.
        if (!inserted) replaced = std::exchange(it->second, std::move(token));
    }
    if (replaced) replaced->cancel();
}

std::optional<CancelToken> TimerTable::take(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) {
        return std::nullopt;
    }
    CancelToken token = std::move(it->second);
    entries_.erase(it);
    return token;
}

bool TimerTable::remove_if_owned(std::uint64_t id, const CancelToken& token) {
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end() || !it->second.same_token(token)) {
            return false;
        }
        entries_.erase(it);
    }
    token.cancel();  // the same token as the entry's
    return true;
}

bool TimerTable::contains(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(id);
}

std::size_t TimerTable::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace qv::native_timers
