#pragma once
// CancelToken and TimerTable: the registry of running native timers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace qv::native_timers {

// A cancellation token with any number of handles (copies). Cancelling
// through one handle cancels it for all, runs the registered callbacks once
// and may be repeated without effect. Any thread.
class CancelToken {
public:
    CancelToken();

    // Marks the token cancelled and runs the callbacks registered so far, on
    // the calling thread, outside the token's own lock.
    void cancel() const;
    bool is_cancelled() const;

    // Runs fn when the token is cancelled: at once (on this thread) when it
    // already is. fn must not throw.
    void on_cancel(std::function<void()> fn) const;

    // True when both handles refer to the same token.
    bool same_token(const CancelToken& other) const { return state_ == other.state_; }

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Map from the page's timer id to the token of the newest timer started
// under it. Timeouts and intervals share the one id space. Every removal
// also cancels the removed token, after the table's lock is released (the
// token's callbacks stop the timer in the scheduler). Any thread; each call
// holds the lock for one map operation.
class TimerTable {
public:
    // Registers token under id; a token that was there is dropped and
    // cancelled.
    void insert(std::uint64_t id, CancelToken token);

    // Takes the entry of id out, if any, without cancelling it: the caller
    // cancels it after the lock is released.
    std::optional<CancelToken> take(std::uint64_t id);

    // For a fired one-shot timer: removes and cancels the entry of id only
    // when it still holds `token`, so that a timer started since under the
    // same id keeps its entry. True when it removed it.
    bool remove_if_owned(std::uint64_t id, const CancelToken& token);

    bool contains(std::uint64_t id) const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;  // protects entries_
    std::unordered_map<std::uint64_t, CancelToken> entries_;
};

}  // namespace qv::native_timers
