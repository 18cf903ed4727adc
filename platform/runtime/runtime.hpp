#pragma once
// The task runtime: small primitives on std::thread and C++20 coroutines.
//
// Threads and who may call what
// - Task<T> is lazy: it runs when awaited, or when spawn() puts it on an
//   Executor. block_on() runs one on the calling thread (a thread that may
//   block: main, a thread root; never inside a task).
// - ThreadPool workers run tasks and short jobs; BlockingPool threads run work
//   that blocks (file and network I/O, long loops). spawn_blocking() hands a
//   callable to a BlockingPool and the caller awaits or waits for the result.
// - A coroutine that parks (channel send on a full channel, recv, oneshot,
//   AsyncMutex::lock, JoinHandle, sleep_for) holds no thread; it is
//   resumed on the executor it was running on when it parked (inline, on the
//   waking thread, if it ran on a thread without one).
// - blocking_send / blocking_recv / blocking_lock / JoinHandle::wait block the
//   calling thread: use them only on threads that may block, never on a pool
//   worker (it would stall the pool's other tasks).
// - Senders, JoinHandle::is_finished, Executor::post, TimerQueue's add and
//   cancel and every try_ operation may be called from any thread.
// - An exception thrown in a spawned task or job ends at its root: it becomes
//   TaskError in the JoinHandle (plain posted jobs and timer callbacks log
//   "Failed to run job/timer: ..." instead); none escapes a thread. Threads
//   of their own are started with spawn_thread (thread.hpp): named, and
//   guarded the same way.
// - Parked coroutines are never cancelled: a task must not be destroyed while
//   it is parked, and an executor must outlive the tasks that run on it.
// - Tests: ManualExecutor runs posted jobs only when the test says so, and
//   ManualClock fires due timers inside advance(), so "has it parked yet?"
//   and "has the timer fired?" have exact answers without sleeping.
// - Writing an awaiter: g++ 12 destroys a braced temporary operand of
//   co_await twice (`co_await Foo{...}`). Return awaiters from a function
//   (`co_await make_foo()`) or name them (`Foo f{...}; co_await f;`).

#include "platform/runtime/async_mutex.hpp"   // IWYU pragma: export
#include "platform/runtime/channel.hpp"       // IWYU pragma: export
#include "platform/runtime/errors.hpp"        // IWYU pragma: export
#include "platform/runtime/executor.hpp"      // IWYU pragma: export
#include "platform/runtime/files.hpp"         // IWYU pragma: export
#include "platform/runtime/manual_executor.hpp"  // IWYU pragma: export
#include "platform/runtime/numeric.hpp"       // IWYU pragma: export
#include "platform/runtime/oneshot.hpp"       // IWYU pragma: export
#include "platform/runtime/pools.hpp"         // IWYU pragma: export
#include "platform/runtime/task.hpp"          // IWYU pragma: export
#include "platform/runtime/text.hpp"          // IWYU pragma: export
#include "platform/runtime/thread.hpp"        // IWYU pragma: export
#include "platform/runtime/time.hpp"          // IWYU pragma: export
