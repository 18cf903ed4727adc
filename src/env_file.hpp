// The optional ".env" file read at process start.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qv::shell {

struct EnvAccess {
    std::function<std::optional<std::string>(const std::string& name)> get;
    std::function<void(const std::string& name, const std::string& value)> set;
};
// The process environment (getenv / setenv).
EnvAccess process_env_access();

struct EnvFileResult {
    std::optional<std::filesystem::path> file;  // the ".env" read, if any
    int loaded = 0;                             // variables set from it
    std::optional<std::string> error;           // why reading stopped early
};

// Looks for ".env" in `start`, then in each parent up to the root; reads the
// first one found line by line and sets each variable it defines unless the
// variable is already set. Reading stops at the first malformed line,
// keeping what came before. Lines: `KEY=value`, optionally `export KEY=...`;
// blank lines and lines starting with '#' are skipped; a value may be
// wrapped in single quotes (taken as is) or double quotes (with the escapes
// backslash-n, -t, -r and backslash before any other character); an
// unquoted value is trimmed and ends at " #".
EnvFileResult load_env_file(const std::filesystem::path& start, const EnvAccess& env);

}  // namespace qv::shell
