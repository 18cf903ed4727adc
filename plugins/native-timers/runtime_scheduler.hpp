#pragma once
// The TimerScheduler of running timers on the task runtime: deadlines wait in
// a TimerQueue and their work runs as jobs on an executor (the host's task
// runtime), never on the queue's thread.
#include <memory>

#include "platform/runtime/runtime.hpp"
#include "plugins/native-timers/timer_task.hpp"

namespace qv::native_timers {

// Both must outlive every timer scheduled through the result.
std::shared_ptr<TimerScheduler> make_runtime_scheduler(runtime::TimerQueue& queue, runtime::Executor& executor);

}  // namespace qv::native_timers
