/*
 * Finds the nearest ".env" file by walking up from a start folder, checks who may write it, and
 * copies permitted variables into an environment reached through two callbacks. The file is opened
 * once, and both the checks and the read use that descriptor. Its text is then split into lines,
 * each parsed into a name and a value and filtered by the caller's predicate. Variables already
 * set are left alone. Problems end up in the result as an error or as warnings; a bad line does
 * not stop the lines after it.
 */
#include "src/env_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/host/host.hpp"

namespace qv::shell {
namespace {

// Carriage returns count as blanks, so files with CRLF line ends parse like the others. The result
// is a view into the argument and lives no longer than its text.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// Accepts ASCII letters, digits, '_' and '.', with no digit in first place. The ranges are spelled
// out, so the locale has no influence.
bool valid_key(std::string_view key) {
    if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
    for (char c : key)
        if (!(c == '_' || c == '.' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// Parses the value part of a line; nullopt when malformed.
std::optional<std::string> parse_value(std::string_view raw) {
    raw = trim(raw);
    // An empty value is valid and differs from nullopt: "KEY=" defines an empty string, while
    // nullopt makes the caller skip the line.
    if (raw.empty()) return std::string();
    const char quote = raw[0];
    if (quote == '\'' || quote == '"') {
        const auto close = raw.find(quote, 1);
        std::string value;
        if (quote == '\'') {
            if (close == std::string_view::npos) return std::nullopt;
            value = std::string(raw.substr(1, close - 1));
            raw = raw.substr(close + 1);
        } else {
            // The closing quote is found by scanning, because a quote after a backslash belongs to
            // the value. For "a\"b" # x the value is a"b, and the rest after the real closing
            // quote is a comment.
            std::size_t i = 1;
            bool closed = false;
            for (; i < raw.size(); ++i) {
                const char c = raw[i];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash as the very last character has nothing to escape and is kept; the
                // value is then unclosed and rejected.
                if (c == '\\' && i + 1 < raw.size()) {
                    const char e = raw[++i];
                    value.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e);
                } else {
                    value.push_back(c);
                }
            }
            if (!closed) return std::nullopt;
            raw = raw.substr(i + 1);
        }
        raw = trim(raw);
        // Only a comment may follow the closing quote.
        if (!raw.empty() && raw[0] != '#') return std::nullopt;  // text after the closing quote
        return value;
    }
    // A '#' ends the value only after a space: a#b # c gives a#b.
    if (auto comment = raw.find(" #"); comment != std::string_view::npos) raw = trim(raw.substr(0, comment));
    return std::string(raw);
}

constexpr std::size_t kMaxFileBytes = 1024 * 1024;

// Why `file` (in `folder`) may not be trusted; nullopt when it may.
std::optional<std::string> untrusted(const std::filesystem::path& folder, const struct stat& file, uid_t uid) {
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) return "cannot inspect its folder: " + std::string(std::strerror(errno));
    // The folder counts as well as the file, since whoever can write a folder can replace the
    // files in it whatever their own mode.
    if (dir.st_mode & (S_IWGRP | S_IWOTH)) return std::string("its folder may be written by other users");
    if (!S_ISREG(file.st_mode)) return std::string("it is not a regular file");
    if (file.st_uid != uid) return std::string("it belongs to another user");
    if (file.st_mode & (S_IWGRP | S_IWOTH)) return std::string("it may be written by other users");
    return std::nullopt;
}

// Without a trailing separator: "/home/u/" is "/home/u".
std::filesystem::path normal(const std::filesystem::path& path) {
    auto p = path.lexically_normal();
    // The root has no relative part and stays "/", where taking a parent would achieve nothing.
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

// Compares whole path components, so "/home/u2" is not inside "/home/u", which a plain text prefix
// would claim. A folder is inside itself. Both paths should already be normalized.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

}  // namespace

namespace {

// Program settings a ".env" file may not give, and why.
std::optional<std::string_view> refused_setting(std::string_view name) {
    if (name == "QUORVALUNE_SERVICE_URL" || name == "QUORVALUNE_SERVICE_ORIGINS" || name == "QUORVALUNE_SENTRY_DSN")
        return "taken from the environment only";
    if (name == "QUORVALUNE_UPDATER_ENDPOINT" || name == "QUORVALUNE_UPDATER_PUBKEY") return "built into the program";
    return std::nullopt;
}

}  // namespace

bool is_program_setting(std::string_view name) {
    return name.starts_with("QUORVALUNE_") && !refused_setting(name);
}

std::optional<std::filesystem::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0' || !std::filesystem::path(home).is_absolute()) return std::nullopt;
    return normal(home);
}

EnvAccess process_env_access() {
    return EnvAccess{
        [lookup = host::process_env()](const std::string& name) { return lookup(name.c_str()); },
        [](const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 0); },
    };
}

EnvFileResult load_env_file(const std::filesystem::path& start, const EnvAccess& env,
                            const EnvFileOptions& options) {
    EnvFileResult result;
    std::error_code ec;
    auto dir = normal(std::filesystem::absolute(start, ec));
    if (ec) return result;
    std::optional<std::filesystem::path> stop;
    // The stop applies only when the search starts inside the home folder. From "/home/u/a" it
    // tries "/home/u/a" and "/home/u" and ends there; from "/srv/x" it goes on to "/".
    if (options.home && inside(dir, normal(*options.home))) stop = normal(*options.home);
    while (true) {
        auto candidate = dir / ".env";
        // The status of the link itself is taken, so a dangling link still ends the search and is
        // then reported as unreadable instead of being passed over for a parent's file.
        if (std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) {
            result.file = candidate;
            break;
        }
        if (stop && dir == *stop) return result;
        if (!dir.has_parent_path() || dir.parent_path() == dir) return result;
        dir = dir.parent_path();
    }
    const auto refuse = [&](const std::string& why) {
        result.warnings.push_back("ignored " + result.file->string() + ": " + why);
        return result;
    };
    // The checks look at the file that is read: opened first, inspected through the descriptor.
    const int fd = ::open(result.file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        result.error = "cannot read " + result.file->string();
        return result;
    }
    struct stat st {};
    std::optional<std::string> why;
    if (::fstat(fd, &st) != 0) why = "cannot inspect it";
    if (!why) why = untrusted(dir, st, options.uid);
    std::string text;
    if (!why) {
        char buffer[4096];
        // Reading stops soon after the limit is passed, so memory stays bounded even if the file
        // grows meanwhile. A file of exactly the limit is accepted, as the next read returns 0.
        while (text.size() <= kMaxFileBytes) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ::close(fd);
                result.error = "cannot read " + result.file->string();
                return result;
            }
            if (n == 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        if (text.size() > kMaxFileBytes) why = "it is larger than 1 MiB";
    }
    ::close(fd);
    if (why) return refuse(*why);

    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string_view text_line = trim(line);
        if (text_line.empty() || text_line[0] == '#') continue;
        // The seven characters of "export " are cut, and further blanks before the name are
        // trimmed.
        if (text_line.starts_with("export ")) text_line = trim(text_line.substr(7));
        const auto eq = text_line.find('=');
        const std::string_view key = eq == std::string_view::npos ? text_line : trim(text_line.substr(0, eq));
        std::optional<std::string> value;
        // A line without '=' or with a bad name leaves the value empty, so it shares the warning
        // for a malformed value.
        if (eq != std::string_view::npos && valid_key(key)) value = parse_value(text_line.substr(eq + 1));
        if (!value) {
            result.warnings.push_back("skipped line " + std::to_string(number) + " of " + result.file->string() +
                                      ": not NAME=value");
            continue;
        }
        // The key is a view into the line buffer, which the next getline overwrites; the copy is
        // what the callbacks and the result keep.
        const std::string name(key);
        // An empty predicate permits nothing.
        if (!options.allowed || !options.allowed(name)) {
            const auto why = refused_setting(name);
            result.warnings.push_back("skipped " + name + " in " + result.file->string() + ": " +
                                      std::string(why ? *why : "not a setting of this program"));
            continue;
        }
        // A variable that is already set is passed over without a warning and is not counted in
        // the result.
        if (!env.get(name)) {
            env.set(name, *value);
            ++result.loaded;
            result.names.push_back(name);
        }
    }
    return result;
}

}  // namespace qv::shell
