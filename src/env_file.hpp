// The optional ".env" file read at process start.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace qv::shell {

struct EnvAccess {
    std::function<std::optional<std::string>(const std::string& name)> get;
    std::function<void(const std::string& name, const std::string& value)> set;
};
// The process environment (getenv / setenv).
EnvAccess process_env_access();

struct EnvFileResult {
    std::optional<std::filesystem::path> file;  // the ".env" found, if any
    int loaded = 0;                             // variables set from it
    std::vector<std::string> names;             // their names, in file order
    std::optional<std::string> error;           // why the file could not be read
    std::vector<std::string> warnings;          // a refused file, skipped lines and variables
};

// The program's own settings (QUORVALUNE_*) that a ".env" file may set. Not
// among them: the service address and origins and the crash-report DSN
// (QUORVALUNE_SERVICE_URL, QUORVALUNE_SERVICE_ORIGINS, QUORVALUNE_SENTRY_DSN),
// which come from the real environment only, and the update address and key
// (QUORVALUNE_UPDATER_ENDPOINT, QUORVALUNE_UPDATER_PUBKEY), which are built
// into the program.
bool is_program_setting(std::string_view name);

struct EnvFileOptions {
    // The search goes no higher than this folder when it starts inside it
    // (none: up to the root).
    std::optional<std::filesystem::path> home;
    // The user a file and its folder must belong to.
    uid_t uid = ::getuid();
    // Which variables may be set from the file.
    std::function<bool(std::string_view name)> allowed = is_program_setting;
};

// The user's home folder ($HOME when absolute), for EnvFileOptions::home.
std::optional<std::filesystem::path> home_folder();

// Looks for ".env" in `start`, then in each parent up to the home folder
// (or the root, starting outside it); reads the first one found line by line
// and sets each allowed variable it defines unless the variable is already
// set; other variables are skipped with a warning. A file not owned by
// `uid`, or that group or others may write, or in a folder that group or
// others may write, is not read (a warning says why). A malformed line is
// skipped with a warning naming its number; the rest is read. Lines: `KEY=value`, optionally `export KEY=...`;
// blank lines and lines starting with '#' are skipped; a value may be
// wrapped in single quotes (taken as is) or double quotes (with the escapes
// backslash-n, -t, -r and backslash before any other character); an
// unquoted value is trimmed and ends at " #".
EnvFileResult load_env_file(const std::filesystem::path& start, const EnvAccess& env,
                            const EnvFileOptions& options = {});

}  // namespace qv::shell
