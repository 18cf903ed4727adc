// The application's assembly: the one place in the program that names
// concrete backends (the GTK or headless host, the page's plug-ins, the
// timers, the artwork cache and, as they arrive, the workers behind the two
// command channels). Everything else sees interfaces only. Built into the
// executable, never into a library, so no test or folder can reach it.
#pragma once

#include <string>
#include <vector>

namespace qv::shell {

// Starts logging, assembles the application with its real backends and runs
// it on the calling (main) thread until the host ends; returns the exit code.
// `args` is the whole command line; `headless` picks the headless host.
int run_app(const std::vector<std::string>& args, bool headless);

}  // namespace qv::shell
