/*
 * Writes records to spdlog's default logger with the target in brackets before the message, and
 * lets callers ask beforehand whether a trace record would be written.
 */
#include "plugins/native-timers/timers_log.hpp"

#include <spdlog/spdlog.h>

namespace qv::native_timers {

bool trace_enabled() {
    return spdlog::default_logger_raw()->should_log(spdlog::level::trace);
}

void log_trace(std::string_view message) {
    spdlog::trace("[{}] {}", kLogTarget, message);
}

void log_error(std::string_view message) {
    spdlog::error("[{}] {}", kLogTarget, message);
}

}  // namespace qv::native_timers
