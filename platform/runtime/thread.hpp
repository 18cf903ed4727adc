#pragma once
// Thread roots. Every thread the program starts is named (so a stack dump or
// `top -H` says what is what) and ends in a catch-all: an exception becomes
// the task error and one "Failed to <action>: <error>" line at error level;
// none ends the process.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/task.hpp"

namespace qv::runtime {

// Names the calling thread; Linux keeps the first 15 bytes.
void set_thread_name(std::string_view name) noexcept;

// Puts the calling thread on the default scheduling policy (SCHED_OTHER,
// priority 0), whatever it inherited from the thread that created it: only
// audio render threads run real-time. Every thread the program starts calls
// it first.
void use_default_scheduling() noexcept;
// The calling thread's name ("" when it cannot be read).
std::string thread_name();

// Inside a catch block only: logs "Failed to <action>: <error>" at error
// level under `target` and gives the error.
TaskError report_thread_failure(std::string_view target, std::string_view action) noexcept;

// Runs `body` on the calling thread as a thread root: nothing escapes it.
// Gives the error when `body` threw (already logged), nothing otherwise.
template <class F>
std::optional<TaskError> run_thread_root(std::string_view target, std::string_view action, F&& body) noexcept {
    try {
        std::forward<F>(body)();
        return std::nullopt;
    } catch (...) {
        return report_thread_failure(target, action);
    }
}

// What a thread is, for its name and its failure line.
struct ThreadRole {
    std::string name;    // at most 15 bytes are kept, e.g. "song-monitor"
    std::string target;  // the log target of the failure line
    std::string action;  // "Failed to <action>: <error>"
};

// Why run_joined_thread did not run its body to the end.
struct JoinedThreadError {
    enum class Kind { NotStarted, Failed };
    Kind kind;
    std::string text;  // the system's reason, or the body's error
};

// Runs `body` as a thread root on a new thread named after `role`, with a
// stack of `stack_bytes`, and waits for it. NotStarted when the thread could
// not be made (no memory, a stack size the system refuses); Failed when
// `body` threw (already logged as "Failed to <action>: <error>").
std::expected<void, JoinedThreadError> run_joined_thread(const ThreadRole& role, std::size_t stack_bytes,
                                                         std::move_only_function<void()> body);

// Starts a thread named after `role` that runs `body` as a thread root. When
// `body` throws, `on_failure` (if any) gets the task error on that thread,
// after the failure line; whatever it throws is dropped.
std::thread spawn_thread(ThreadRole role, std::move_only_function<void()> body,
                         std::move_only_function<void(TaskError)> on_failure = {});

}  // namespace qv::runtime
