#pragma once
// The task behind one native timer and the "native-timers:timer_fired" event.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plugins/native-timers/timer_table.hpp"

namespace qv::native_timers {

inline constexpr std::string_view kTimerFiredEvent = "native-timers:timer_fired";
// The log target of the plug-in's records.
inline constexpr std::string_view kLogTarget = "quorvalune_native_timers::timers";

// Payload of one "native-timers:timer_fired" event.
struct TimerFiredPayload {
    std::uint64_t timer_id = 0;
    bool is_interval = false;
};

// {"timerId":<id>,"isInterval":<bool>}, in this member order.
nlohmann::ordered_json to_json(const TimerFiredPayload& payload);

// Emits an event to every listener; the error is the host's display text.
// Called from runtime worker threads, several at once.
using EmitFn = std::function<std::expected<void, std::string>(std::string_view event,
                                                              const nlohmann::ordered_json& payload)>;

// What a timer needs of the task runtime: a steady clock and deadlines that
// run a function once on a worker thread (never on a thread that holds a
// lock of the scheduler), cancellable. Any thread.
class TimerScheduler {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Handle = std::uint64_t;

    virtual ~TimerScheduler() = default;
    virtual TimePoint now() = 0;
    // Runs fn once at or after deadline. A deadline in the past is due at once.
    virtual Handle schedule(TimePoint deadline, std::function<void()> fn) = 0;
    // Drops the function of handle when it has not run yet; no effect otherwise.
    virtual void cancel(Handle handle) = 0;
};

// Everything a running timer shares with the plug-in.
struct TimerEnv {
    EmitFn emit;
    std::shared_ptr<TimerScheduler> scheduler;
};

// `start + count * step`, saturating at the clock's largest time point.
TimerScheduler::TimePoint saturating_deadline(TimerScheduler::TimePoint start, std::uint64_t count,
                                              std::chrono::milliseconds::rep step_ms);

// Starts a timer and returns at once; it runs until it fires (one-shot) or
// until cancel_token is cancelled. A one-shot fires once, duration_ms after
// this call. A repeating timer fires at start + k * period (k = 1, 2, ...);
// ticks that are overdue fire back to back and keep that phase. A period of
// 0 ms is taken as 1 ms.
void run_timer(std::shared_ptr<TimerEnv> env, std::shared_ptr<TimerTable> timers, std::uint64_t timer_id,
               std::uint64_t duration_ms, bool is_interval, CancelToken cancel_token);

// One firing: emits the event (its failure is logged at error level) and,
// for a one-shot, takes the timer's own entry out of the table.
void on_timer_fired(const TimerEnv& env, TimerTable& timers, std::uint64_t timer_id, bool is_interval,
                    const CancelToken& token);

}  // namespace qv::native_timers
