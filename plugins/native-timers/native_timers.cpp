/*
 * Starts and stops timers by id, and turns JSON commands into those operations. A set puts a new
 * cancel token into the shared table and starts a task with it; a clear takes the entry out and
 * cancels its token. Timeouts and intervals share one table and one range of ids, so the two kinds
 * differ only in a flag and in their record types. A command passes from the choice by name,
 * through reading its payload, to the operation, and an error on the way stops it before the table
 * is touched.
 */
#include "plugins/native-timers/native_timers.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/host/host.hpp"
#include "platform/log/log.hpp"

namespace qv::native_timers {

// The table sits behind a shared pointer, so it stays at one address for its tasks when this
// object is moved.
NativeTimers::NativeTimers(std::shared_ptr<TimerEnv> env)
    : env_(std::move(env)), timers_(std::make_shared<TimerTable>()) {}

// The table and the task get the same token; the clears rely on this to stop a task through its
// table entry.
void NativeTimers::start(std::uint64_t id, std::uint64_t duration_ms, bool is_interval, const CancelToken& token) {
    // The entry is in the table before the task starts, so a timer that
    // fires at once finds its own entry to take out.
    timers_->insert(id, token);
    run_timer(env_, timers_, id, duration_ms, is_interval, token);
}

SetTimeoutResponse NativeTimers::set_timeout(const SetTimeoutRequest& request) {
    CancelToken token;
    // The check spares building the debug text when trace logging is off.
    if (log::enabled(log::Level::Trace)) {
        log::trace(kLogTarget, "set_timeout: id: {}, {}", request.timeout_id, debug_string(request));
    }
    start(request.timeout_id, request.timeout, false, token);
    return SetTimeoutResponse{request.timeout_id};
}

SetIntervalResponse NativeTimers::set_interval(const SetIntervalRequest& request) {
    CancelToken token;
    if (log::enabled(log::Level::Trace)) {
        log::trace(kLogTarget, "set_interval: id: {}, {}", request.interval_id, debug_string(request));
    }
    start(request.interval_id, request.interval, true, token);
    return SetIntervalResponse{request.interval_id};
}

ClearTimeoutResponse NativeTimers::clear_timeout(const ClearTimeoutRequest& request) {
    auto taken = timers_->take(request.timeout_id);
    log::trace(kLogTarget, "clear_timeout: id: {}", request.timeout_id);
    // An id without an entry, such as one cleared before, is no error: nothing is cancelled and
    // the answer is the same.
    if (taken) {
        taken->cancel();
    }
    return ClearTimeoutResponse{};
}

ClearIntervalResponse NativeTimers::clear_interval(const ClearIntervalRequest& request) {
    auto taken = timers_->take(request.interval_id);
    log::trace(kLogTarget, "clear_interval: id: {}", request.interval_id);
    if (taken) {
        taken->cancel();
    }
    return ClearIntervalResponse{};
}

namespace {

constexpr std::string_view kPayloadKey = "payload";

std::string invalid_args(std::string_view command, std::string_view message) {
    return host::invalid_args_text(kPayloadKey, command, message);
}

// Reads the record with `read` from args["payload"] and runs `op` on it.
template <typename Read, typename Op>
host::Answer run(std::string_view command, const host::InvokeBody& body, Read read, Op op) {
    const auto* args = std::get_if<host::Json>(&body);
    if (args == nullptr) {
        return std::unexpected(invalid_args(command, "expected JSON arguments, got a raw byte body"));
    }
    // JSON that is no object, such as an array or 7, is treated like an object without the key and
    // gets the same message.
    auto it = args->is_object() ? args->find(kPayloadKey) : args->end();
    if (it == args->end()) {
        return std::unexpected(
            invalid_args(command, fmt::format("command {} missing required key {}", command, kPayloadKey)));
    }
    // The reader gives either the typed record or an error text. With an error, op is not called,
    // so no timer changes.
    auto request = read(*it);
    if (!request) {
        return std::unexpected(invalid_args(command, request.error()));
    }
    // The overload of to_json is chosen by the response type that op returns.
    return to_json(op(*request));
}

}  // namespace

// The lambdas hold state by reference, which is enough because run calls them before it returns.
host::Answer run_timer_command(NativeTimers& state, std::string_view command, const host::InvokeBody& args) {
    if (command == "set_timeout") {
        return run(command, args, read_set_timeout_request, [&](const auto& r) { return state.set_timeout(r); });
    }
    if (command == "set_interval") {
        return run(command, args, read_set_interval_request, [&](const auto& r) { return state.set_interval(r); });
    }
    if (command == "clear_timeout") {
        return run(command, args, read_clear_timeout_request, [&](const auto& r) { return state.clear_timeout(r); });
    }
    if (command == "clear_interval") {
        return run(command, args, read_clear_interval_request,
                   [&](const auto& r) { return state.clear_interval(r); });
    }
    return std::unexpected(fmt::format("unknown command {}", command));
}

}  // namespace qv::native_timers
