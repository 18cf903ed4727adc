#pragma once
// Stops the program for an argument no caller of the system passes: prints
// the fixed text to standard error and aborts (the output package's own).
#include "audio/output/output.hpp"

namespace cadro {

using vask::fatal;

}  // namespace cadro
