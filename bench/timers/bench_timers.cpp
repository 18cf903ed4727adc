// What a timer command costs the caller: starting a timer (token, table
// insert, deadline on the runtime's timer queue) and clearing it again, on
// the real system clock and a real thread pool.
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/runtime/runtime.hpp"
#include "plugins/native-timers/native_timers.hpp"

namespace {

using namespace qv::native_timers;

void BM_SetAndClear(benchmark::State& state) {
    qv::runtime::ThreadPool pool(2, "bench-timers");
    auto env = std::make_shared<TimerEnv>();
    env->emit = [](std::string_view, const nlohmann::ordered_json&) -> std::expected<void, std::string> {
        return {};
    };
    env->scheduler = make_runtime_scheduler(qv::runtime::system_timers(), pool);
    NativeTimers timers(env);
    const bool interval = state.range(0) != 0;
    std::uint64_t id = 0;
    for (auto _ : state) {
        ++id;
        if (interval) {
            timers.set_interval({id % 64, 60'000});
        } else {
            timers.set_timeout({id % 64, 60'000});
        }
        timers.clear_timeout({id % 64});
    }
}
BENCHMARK(BM_SetAndClear)->Arg(0)->Arg(1)->ArgName("interval");

}  // namespace

BENCHMARK_MAIN();
