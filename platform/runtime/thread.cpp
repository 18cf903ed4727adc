/*
 * Starts threads whose body cannot let an exception out. Both ways of starting one set the default
 * scheduling and the name, then hand the body to run_thread_root, which reports a throw through
 * report_thread_failure. spawn_thread returns a running thread that owns all it needs, while
 * run_joined_thread uses pthreads directly to choose the stack size and blocks until the body is
 * done.
 */
#include "platform/runtime/thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/log/log.hpp"

namespace qv::runtime {

void set_thread_name(std::string_view name) noexcept {
    std::array<char, 16> buf{};
    // Keeps one byte of the zeroed buffer as terminator. Linux refuses a longer name outright
    // instead of cutting it.
    const auto n = std::min(name.size(), buf.size() - 1);
    std::copy_n(name.data(), n, buf.data());
    pthread_setname_np(pthread_self(), buf.data());
}

std::string thread_name() {
    std::array<char, 16> buf{};
    if (pthread_getname_np(pthread_self(), buf.data(), buf.size()) != 0) return {};
    return buf.data();
}

TaskError report_thread_failure(std::string_view target, std::string_view action) noexcept {
    // Taken before logging, so the error is in hand even if the log call throws; this function is
    // noexcept, so an escaping exception would end the process.
    TaskError error = detail::task_error_from_current_exception();
    try {
        log::error(target, "Failed to {}: {}", action, error.text);
    } catch (...) {
        // Logging itself failed (out of memory): the error is still handed back.
    }
    return error;
}

namespace {

// Lives on the stack of run_joined_thread and points at its arguments, which works because that
// function does not return before the join.
struct JoinedRun {
    const ThreadRole* role;
    std::move_only_function<void()>* body;
    std::optional<TaskError> failed;
};

void* run_joined(void* arg) {
    auto* run = static_cast<JoinedRun*>(arg);
    set_thread_name(run->role->name);
    run->failed = run_thread_root(run->role->target, run->role->action, *run->body);
    return nullptr;
}

}  // namespace

std::expected<void, JoinedThreadError> run_joined_thread(const ThreadRole& role, std::size_t stack_bytes,
                                                         std::move_only_function<void()> body) {
    using Kind = JoinedThreadError::Kind;
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0)
        return std::unexpected(JoinedThreadError{Kind::NotStarted, std::strerror(rc)});
    JoinedRun run{&role, &body, std::nullopt};
    pthread_t thread{};
    // The pthread calls return their error code instead of setting errno. The first failure skips
    // the later steps and supplies the text.
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    // The default policy, explicitly: nothing real-time is inherited.
    sched_param param{};
    // Without this the policy and priority set below would be ignored in favour of the creator's.
    if (rc == 0) rc = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    if (rc == 0) rc = pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    if (rc == 0) rc = pthread_attr_setschedparam(&attr, &param);
    if (rc == 0) rc = pthread_create(&thread, &attr, &run_joined, &run);
    pthread_attr_destroy(&attr);
    // Must come before the join, since no thread exists to be joined when creation failed.
    if (rc != 0) return std::unexpected(JoinedThreadError{Kind::NotStarted, std::strerror(rc)});
    pthread_join(thread, nullptr);
    if (run.failed) return std::unexpected(JoinedThreadError{Kind::Failed, std::move(run.failed->text)});
    return {};
}

void use_default_scheduling() noexcept {
    sched_param param{};
    param.sched_priority = 0;
    (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);  // lowering is always allowed
}

std::thread spawn_thread(ThreadRole role, std::move_only_function<void()> body,
                         std::move_only_function<void(TaskError)> on_failure) {
    // Mutable because calling the stored move-only functions needs non-const access.
    return std::thread([role = std::move(role), body = std::move(body), on_failure = std::move(on_failure)]() mutable {
        use_default_scheduling();
        set_thread_name(role.name);
        auto failed = run_thread_root(role.target, role.action, body);
        if (failed && on_failure) {
            // An exception leaving a std::thread's function would terminate the process.
            try {
                on_failure(std::move(*failed));
            } catch (...) {
            }
        }
    });
}

}  // namespace qv::runtime
