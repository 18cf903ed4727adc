#pragma once
// Thread pools: ThreadPool (fixed workers, for tasks) and BlockingPool
// (elastic, for work that blocks: file and network I/O, long loops).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/executor.hpp"
#include "platform/runtime/task.hpp"

namespace qv::runtime {

// A fixed number of named worker threads ("<name>-<n>") taking jobs in FIFO
// order. A job that throws is logged ("Failed to run job: ...") and the
// worker carries on.
class ThreadPool final : public Executor {
public:
    ThreadPool(std::size_t workers, std::string name);
    // Not from one of its own workers. Runs every job already queued (and
    // those they post), then joins the workers.
    ~ThreadPool() override;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Any thread.
    void post(std::move_only_function<void()> job) override;
    std::size_t size() const noexcept { return threads_.size(); }

private:
    void run(std::size_t index);

    std::string name_;
    std::mutex mutex_;  // protects jobs_ and stopping_
    std::condition_variable cv_;
    std::deque<std::move_only_function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Elastic pool for blocking work: a job never waits behind another running
// job while fewer than `max_threads` threads exist; a new thread is started
// when none is idle, and a thread idle for `keep_alive` ends.
class BlockingPool final : public Executor {
public:
    explicit BlockingPool(std::string name, std::size_t max_threads = 512,
                          std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
    // Not from one of its own threads. Runs every queued job, then joins.
    ~BlockingPool() override;
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Any thread.
    void post(std::move_only_function<void()> job) override;
    // Any thread. Threads alive now (running or idle).
    std::size_t thread_count() const;

private:
    void run();
    void start_thread_locked();
    std::vector<std::thread> take_finished_locked();

    std::string name_;
    std::size_t max_threads_;
    std::chrono::milliseconds keep_alive_;
    mutable std::mutex mutex_;  // protects everything below
    std::condition_variable cv_;
    std::condition_variable all_gone_cv_;
    std::deque<std::move_only_function<void()>> jobs_;
    std::size_t idle_ = 0;     // threads waiting that no post has claimed
    std::size_t signals_ = 0;  // claimed wake-ups not yet taken by a thread
    std::size_t live_ = 0;
    std::size_t started_ = 0;
    bool stopping_ = false;
    std::map<std::thread::id, std::thread> threads_;
    std::vector<std::thread> finished_;  // ended threads waiting to be joined
};

// Any thread. Runs `f` on `pool`; `co_await` the handle (or wait() on it) for
// its value, or TaskError when it threw.
template <class F>
JoinHandle<detail::JobResult<std::decay_t<F>>> spawn_blocking(BlockingPool& pool, F&& f) {
    return spawn(static_cast<Executor&>(pool), std::forward<F>(f));
}

}  // namespace qv::runtime
