// The 22 page commands and the dispatcher that starts them.
//
// A command body reads its parameter record from "params", takes what it
// needs from the app's managed state (the orchestrator or download channel's
// sender, or the now-playing controls of src/common), does its work and
// answers the call: a JSON value resolves it, an error text rejects it.
// Bodies run as tasks on the command runtime, one per call, never on the
// host's main thread.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/host/host.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/common/common.hpp"

namespace qv::shell {

using CommandBody = runtime::Task<host::Answer> (*)(host::InvokeBody args, host::AppHandle app);

// The body of one of the 22 commands, matched exactly; nullptr otherwise.
CommandBody find_command(std::string_view name);
// The 22 names, in the page's table order.
std::span<const std::string_view> command_names();

// The host's command handler: for one of the 22 names it starts the body as a
// detached task on `executor` with the call moved into it and returns true;
// otherwise it leaves the call alone and returns false. Never blocks.
bool app_invoke_handler(const host::AppHandle& app, host::Invoke& call, runtime::Executor& executor);

// The executor command bodies run on: a multi-threaded pool shared by every
// call, started on first use and kept for the life of the process.
runtime::Executor& command_runtime();

}  // namespace qv::shell
