#pragma once
// Runs a function once after a delay. Stores use it for automatic saving;
// tests drive a manual one.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace qv::host::plugins {

class Scheduler {
public:
    virtual ~Scheduler() = default;
    // Any thread. `fn` runs later on the scheduler's own thread.
    virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

// One worker thread and a deadline-ordered queue. The destructor drops what
// has not run yet and joins the worker.
class ThreadScheduler final : public Scheduler {
public:
    ThreadScheduler();
    ~ThreadScheduler() override;
    ThreadScheduler(const ThreadScheduler&) = delete;
    ThreadScheduler& operator=(const ThreadScheduler&) = delete;

    void after(std::chrono::milliseconds delay, std::function<void()> fn) override;

private:
    void run();

    std::mutex mutex_;  // guards queue_ and stop_
    std::condition_variable wake_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> queue_;
    bool stop_ = false;
    std::thread worker_;
};

}  // namespace qv::host::plugins
