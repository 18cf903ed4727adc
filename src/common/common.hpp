// What every subsystem shares: the parameter records of the page commands,
// the messages of the orchestrator and download channels, the output-device
// and speaker records, and the now-playing interface. This folder depends on
// nothing above platform/, so the orchestrator, the download manager, the
// media controls and the command layer can all use it without a cycle.
#pragma once

#include "src/common/device_info.hpp"           // IWYU pragma: export
#include "src/common/download_command.hpp"      // IWYU pragma: export
#include "src/common/now_playing.hpp"           // IWYU pragma: export
#include "src/common/orchestrator_command.hpp"  // IWYU pragma: export
#include "src/common/params.hpp"                // IWYU pragma: export
