#pragma once
// The native timers plug-in "native-timers": timeouts and intervals that the
// page keeps in the back end, each firing reported to every listener as the
// event "native-timers:timer_fired" with {"timerId":<id>,"isInterval":<bool>}.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/host/host.hpp"
#include "platform/runtime/runtime.hpp"
#include "plugins/native-timers/runtime_scheduler.hpp"
#include "plugins/native-timers/timer_records.hpp"
#include "plugins/native-timers/timer_table.hpp"
#include "plugins/native-timers/timer_task.hpp"

namespace qv::native_timers {

inline constexpr std::string_view kPluginName = "native-timers";

// The plug-in's state: the table of running timers and what every timer
// task needs to run and to emit. The four operations never fail and never
// wait beyond the table's lock; any thread, concurrently.
class NativeTimers {
public:
    explicit NativeTimers(std::shared_ptr<TimerEnv> env);

    // Starts a one-shot timer under the request's id, replacing any timer
    // of either kind that runs under it.
    SetTimeoutResponse set_timeout(const SetTimeoutRequest& request);
    // Starts a repeating timer under the request's id, replacing any timer
    // of either kind that runs under it.
    SetIntervalResponse set_interval(const SetIntervalRequest& request);
    // Both clears stop the timer under the id, whatever its kind.
    ClearTimeoutResponse clear_timeout(const ClearTimeoutRequest& request);
    ClearIntervalResponse clear_interval(const ClearIntervalRequest& request);

    const TimerTable& timers() const { return *timers_; }

private:
    void start(std::uint64_t id, std::uint64_t duration_ms, bool is_interval, const CancelToken& token);

    std::shared_ptr<TimerEnv> env_;
    std::shared_ptr<TimerTable> timers_;
};

// Runs one command: reads "payload" from the call's arguments, calls the
// operation and gives the answer, or the invalid-arguments text with which
// the call is rejected (then no timer is started or cleared).
// `command` must be one of the four names.
host::Answer run_timer_command(NativeTimers& state, std::string_view command, const host::InvokeBody& body);

// The plug-in "native-timers" for the host's builder: its set-up puts a
// NativeTimers into the app's managed state; each call runs as a job on
// `runtime` (the host's task runtime) and answers itself. Timers wait on
// `timers` and fire as jobs on `runtime`. Both must outlive the app.
std::unique_ptr<host::Plugin> native_timers_init(runtime::Executor& runtime,
                                                 runtime::TimerQueue& timers = runtime::system_timers());

}  // namespace qv::native_timers
