#pragma once
// Stops the program for an argument no caller of the system passes: prints
// the fixed text to standard error and aborts.
#include <string_view>

namespace cadro {

[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace cadro
