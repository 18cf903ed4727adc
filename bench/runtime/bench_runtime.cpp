// Channel throughput and AsyncMutex hand-over latency, each next to a plain
// std::mutex + std::condition_variable equivalent measured in the same run.
// Ends with the ratios (runtime time / plain time; below 1 is faster).

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"

namespace {

using namespace qv::runtime;

// One iteration moves this many messages, so thread start-up is spread over 20000 of them.
constexpr int kBatch = 20000;
constexpr std::size_t kCapacity = 128;

// The plain baseline: a bounded queue under one mutex and two condition variables.
class PlainQueue {
public:
    explicit PlainQueue(std::size_t capacity) : capacity_(capacity) {}
    void push(int v) {
        // The mutex is dropped before the notify, so the woken consumer does not run straight into
        // a lock still held here. The predicate form of wait also copes with spurious wake-ups.
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return queue_.size() < capacity_; });
        queue_.push_back(v);
        lock.unlock();
        not_empty_.notify_one();
    }
    int pop() {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return !queue_.empty(); });
        int v = queue_.front();
        queue_.pop_front();
        lock.unlock();
        not_full_.notify_one();
        return v;
    }

private:
    std::mutex mutex_;
    // One condition per direction: push signals not_empty_, pop signals not_full_. With a single
    // producer and a single consumer, notify_one is enough.
    std::condition_variable not_empty_, not_full_;
    std::deque<int> queue_;
    std::size_t capacity_;
};

void BM_PlainQueueThroughput(benchmark::State& state) {
    for (auto _ : state) {
        PlainQueue q(kCapacity);
        std::thread producer([&] {
            for (int i = 0; i < kBatch; ++i) q.push(i);
        });
        long sum = 0;
        // The queue has no closed state, so this loop must pop exactly as many values as the
        // producer pushes; one more pop would wait forever.
        for (int i = 0; i < kBatch; ++i) sum += q.pop();
        producer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ChannelBlockingThroughput(benchmark::State& state) {
    for (auto _ : state) {
        auto [tx, rx] = bounded_channel<int>(kCapacity);
        // Moving tx into the closure leaves no live sender on the receiving side. The receive loop
        // has no count and ends on an empty result, which needs the sender to go away with the
        // finished producer.
        std::thread producer([tx = std::move(tx)] {
            for (int i = 0; i < kBatch; ++i) (void)tx.blocking_send(i);
        });
        long sum = 0;
        while (auto v = rx.blocking_recv()) sum += *v;
        producer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// The sender is taken by value so that the coroutine owns it. It is destroyed when the coroutine
// ends, and that is what lets the loop in consume finish.
Task<void> produce(Sender<int> tx) {
    for (int i = 0; i < kBatch; ++i) (void)co_await tx.send(i);
}

Task<long> consume(Receiver<int> rx) {
    long sum = 0;
    while (auto v = co_await rx.recv()) sum += *v;
    co_return sum;
}

void BM_ChannelAsyncThroughput(benchmark::State& state) {
    // The pool outlives all iterations, so starting its workers is not timed, whereas the two
    // thread-based benchmarks start a producer thread in each iteration.
    ThreadPool pool(2, "bench");
    for (auto _ : state) {
        auto [tx, rx] = bounded_channel<int>(kCapacity);
        auto consumer = spawn(pool, consume(std::move(rx)));
        // The producer's handle is not kept: the consumer finishes only after the sender is gone,
        // so waiting for the consumer covers both.
        spawn(pool, produce(std::move(tx)));
        benchmark::DoNotOptimize(consumer.wait());
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

constexpr int kHandOvers = 20000;

// Two threads pass a turn back and forth through a mutex and a condition variable.
void BM_PlainMutexHandOver(benchmark::State& state) {
    for (auto _ : state) {
        std::mutex m;
        std::condition_variable cv;
        int turn = 0;
        // Each player waits until turn equals its own number, then sets it to the other's: 0
        // becomes 1 and 1 becomes 0. Both play 10000 rounds, which gives the 20000 hand-overs
        // reported per iteration.
        auto player = [&](int me) {
            for (int i = 0; i < kHandOvers / 2; ++i) {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return turn == me; });
                turn = 1 - me;
                lock.unlock();
                cv.notify_one();
            }
        };
        std::thread other(player, 1);
        player(0);
        other.join();
    }
    state.SetItemsProcessed(state.iterations() * kHandOvers);
}

// Four coroutines on two workers take the same AsyncMutex in turn. They all
// start queued, and with more lockers than workers one is nearly always
// waiting, so FIFO hands each unlock straight to the next in line; the
// handover_share counter says which share of the acquisitions were unlocked
// with a waiter queued.
constexpr int kLockers = 4;

// Both references must stay valid until the coroutine ends, so the caller waits for every handle
// before m goes out of scope.
Task<void> contend(AsyncMutex<long>& m, int rounds, std::atomic<long>& handovers) {
    for (int i = 0; i < rounds; ++i) {
        auto guard = co_await m.lock();
        ++*guard;
        // Read while the guard is still held, so a non-zero count means that the unlock at the end
        // of this round finds a waiter.
        if (m.waiting() > 0) handovers.fetch_add(1, std::memory_order_relaxed);
    }
}

void BM_AsyncMutexHandOver(benchmark::State& state) {
    ThreadPool pool(2, "bench");
    std::atomic<long> handovers{0};
    for (auto _ : state) {
        AsyncMutex<long> m(0);
        // Holding the lock here makes every locker queue up before the first one can run; the loop
        // below waits until all four are counted as waiting.
        auto start = m.blocking_lock();
        std::vector<JoinHandle<void>> lockers;
        // Each locker does 20000 / 4 = 5000 rounds. kHandOvers must stay divisible by kLockers, or
        // fewer acquisitions happen than are reported.
        for (int i = 0; i < kLockers; ++i) lockers.push_back(spawn(pool, contend(m, kHandOvers / kLockers, handovers)));
        while (m.waiting() < kLockers) std::this_thread::yield();
        start.unlock();
        for (auto& l : lockers) (void)l.wait();
        benchmark::DoNotOptimize(*m.blocking_lock());
    }
    state.SetItemsProcessed(state.iterations() * kHandOvers);
    // The counter adds up over all iterations, hence the division by the iteration count too. It
    // stays a little below 1, since the last acquisition of an iteration has nobody behind it.
    state.counters["handover_share"] =
        static_cast<double>(handovers.load()) / static_cast<double>(state.iterations() * kHandOvers);
}

// Much of the work runs on other threads, so wall time is the figure to compare. UseRealTime also
// appends "/real_time" to the benchmark's name, and main looks the results up under that full
// name.
BENCHMARK(BM_PlainQueueThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelBlockingThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelAsyncThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainMutexHandOver)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsyncMutexHandOver)->UseRealTime()->Unit(benchmark::kMillisecond);

// Prints the usual table and remembers each benchmark's real time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // Aggregates such as mean or median, and runs without iterations, are left out. If a
            // name is reported again, the later time replaces the earlier one.
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        // The base class does the printing; without this call the usual table would be missing.
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratio(const char* what, const std::string& ours, const std::string& plain) const {
        auto a = times_.find(ours), b = times_.find(plain);
        // A benchmark excluded by a command line filter has no entry, so its ratio is skipped. The
        // last test keeps the division valid.
        if (a == times_.end() || b == times_.end() || b->second <= 0) return;
        // The times are in each benchmark's own unit, so both sides must be registered with the
        // same one. For example 12 ms against 16 ms prints 0.75.
        std::printf("ratio %-34s %6.2f  (%s / %s)\n", what, a->second / b->second, ours.c_str(), plain.c_str());
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // kBatch stands for both counts in this line, so it holds only while kHandOvers has the same
    // value.
    std::printf("\n%d messages or hand-overs per iteration; ratio = runtime time / plain mutex+condvar time\n",
                kBatch);
    reporter.print_ratio("channel, blocking threads", "BM_ChannelBlockingThroughput/real_time",
                         "BM_PlainQueueThroughput/real_time");
    reporter.print_ratio("channel, coroutines on a pool", "BM_ChannelAsyncThroughput/real_time",
                         "BM_PlainQueueThroughput/real_time");
    reporter.print_ratio("AsyncMutex hand-over", "BM_AsyncMutexHandOver/real_time",
                         "BM_PlainMutexHandOver/real_time");
    benchmark::Shutdown();
    return 0;
}
