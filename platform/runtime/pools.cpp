/*
 * Implements three executors that share one pattern: post queues a job under a mutex, and a loop
 * takes it off, unlocks, runs it through run_guarded and locks again. t_current_executor records
 * which executor the present thread is working for. LoopExecutor stops once finish has been
 * called, while both pools drain their queues before their threads leave. BlockingPool also starts
 * threads on demand, and each ending thread leaves its handle in finished_ for another thread to
 * join.
 */
#include "platform/runtime/pools.hpp"

#include <exception>

#include "platform/log/log.hpp"
#include "platform/runtime/thread.hpp"

namespace qv::runtime {

namespace {

thread_local Executor* t_current_executor = nullptr;

void run_guarded(std::move_only_function<void()>& job) noexcept {
    try {
        job();
    } catch (const std::exception& e) {
        log::error(log::target::app, "Failed to run job: {}", e.what());
    } catch (...) {
        log::error(log::target::app, "Failed to run job: unknown exception");
    }
}

}  // namespace

Executor* current_executor() noexcept { return t_current_executor; }

namespace detail {

// Saving the previous value lets scopes nest: an inner scope hands the outer executor back when it
// ends.
ExecutorScope::ExecutorScope(Executor* executor) noexcept : previous_(t_current_executor) {
    t_current_executor = executor;
}
ExecutorScope::~ExecutorScope() { t_current_executor = previous_; }

// Both notify with the lock held: once the loop sees the task finished,
// block_on returns and destroys this executor, so nothing may touch it after
// the lock is released.
void LoopExecutor::post(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    cv_.notify_one();
}

void LoopExecutor::finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    cv_.notify_one();
}

void LoopExecutor::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return finished_ || !jobs_.empty(); });
        // Checked before the queue, so jobs still waiting when finish is called are destroyed
        // unrun with the executor.
        if (finished_) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        run_guarded(job);
        job = nullptr;
        lock.lock();
    }
}

}  // namespace detail

ThreadPool::ThreadPool(std::size_t workers, std::string name) : name_(std::move(name)) {
    if (workers == 0) workers = 1;
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this, i] { run(i); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

// Notifies with the lock held: a worker may run the job as soon as it is
// queued, and its owner may then destroy the pool, so post must not touch
// the pool once the lock is released.
void ThreadPool::post(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    cv_.notify_one();
}

void ThreadPool::run(std::size_t index) {
    set_thread_name(name_ + "-" + std::to_string(index));
    detail::ExecutorScope scope(this);
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping and drained
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        run_guarded(job);
        job = nullptr;  // destroy captures outside the lock
        lock.lock();
    }
}

BlockingPool::BlockingPool(std::string name, std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
    std::vector<std::thread> finished;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        cv_.notify_all();
        // Once live_ is 0, every thread has moved its handle to finished_, so the joins below
        // cover those no post has collected.
        all_gone_cv_.wait(lock, [&] { return live_ == 0; });
        finished = std::move(finished_);
    }
    for (auto& t : finished) t.join();
}

void BlockingPool::post(std::move_only_function<void()> job) {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mutex_);
        // With no thread left to run it, a job posted this late is dropped.
        if (stopping_ && live_ == 0) return;
        jobs_.push_back(std::move(job));
        if (idle_ > 0) {
            // Claiming the sleeper here, not when it wakes, keeps two quick posts from counting on
            // the same thread: with idle_ at 1, the first lowers it to 0 and the second starts a
            // new thread if the limit allows.
            --idle_;
            ++signals_;
            cv_.notify_one();
        } else if (live_ < max_threads_) {
            start_thread_locked();
        }
        finished = take_finished_locked();
    }
    // Joined after unlocking, since an ending thread adds itself to finished_ while holding mutex_
    // and must release it before it can exit.
    for (auto& t : finished) t.join();
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return live_;
}

void BlockingPool::start_thread_locked() {
    ++live_;
    std::thread t([this] {
        use_default_scheduling();
        run();
    });
    auto id = t.get_id();
    // The new thread waits for mutex_ in run() until the caller unlocks, so this entry exists
    // before the thread looks itself up.
    threads_.emplace(id, std::move(t));
}

std::vector<std::thread> BlockingPool::take_finished_locked() { return std::exchange(finished_, {}); }

void BlockingPool::run() {
    std::unique_lock lock(mutex_);
    set_thread_name(name_ + "-" + std::to_string(started_++));
    detail::ExecutorScope scope(this);
    for (;;) {
        while (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            run_guarded(job);
            job = nullptr;
            lock.lock();
        }
        if (stopping_) break;
        ++idle_;
        cv_.wait_for(lock, keep_alive_, [&] { return signals_ > 0 || stopping_; });
        if (signals_ > 0) {
            --signals_;  // the poster already took us off idle_
            continue;
        }
        // The wait ended by timeout or shutdown and no post claimed this thread, so it takes
        // itself off the idle count.
        --idle_;
        if (!stopping_ && jobs_.empty()) break;  // idle for keep_alive
    }
    auto self = threads_.find(std::this_thread::get_id());
    finished_.push_back(std::move(self->second));
    threads_.erase(self);
    if (--live_ == 0) all_gone_cv_.notify_all();
}

}  // namespace qv::runtime
