#pragma once
// Log records of the timers plug-in, on its own target.
#include <string_view>

namespace qv::native_timers {

inline constexpr std::string_view kLogTarget = "quorvalune_native_timers::timers";

bool trace_enabled();
void log_trace(std::string_view message);
void log_error(std::string_view message);

}  // namespace qv::native_timers
