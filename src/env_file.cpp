#include "src/env_file.hpp"

#include <cstdlib>
#include <fstream>

#include "platform/host/host.hpp"

namespace qv::shell {
namespace {

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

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
            std::size_t i = 1;
            bool closed = false;
            for (; i < raw.size(); ++i) {
                const char c = raw[i];
                if (c == '"') {
                    closed = true;
                    break;
                }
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
        if (!raw.empty() && raw[0] != '#') return std::nullopt;  // text after the closing quote
        return value;
    }
    if (auto comment = raw.find(" #"); comment != std::string_view::npos) raw = trim(raw.substr(0, comment));
    return std::string(raw);
}

}  // namespace

EnvAccess process_env_access() {
    return EnvAccess{
        [lookup = host::process_env()](const std::string& name) { return lookup(name.c_str()); },
        [](const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 0); },
    };
}

EnvFileResult load_env_file(const std::filesystem::path& start, const EnvAccess& env) {
    EnvFileResult result;
    std::error_code ec;
    auto dir = std::filesystem::absolute(start, ec);
    if (ec) return result;
    while (true) {
        auto candidate = dir / ".env";
        if (std::filesystem::is_regular_file(candidate, ec)) {
            result.file = candidate;
            break;
        }
        if (!dir.has_parent_path() || dir.parent_path() == dir) return result;
        dir = dir.parent_path();
    }
    std::ifstream in(*result.file);
    if (!in) {
        result.error = "cannot read " + result.file->string();
        return result;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string_view text = trim(line);
        if (text.empty() || text[0] == '#') continue;
        if (text.starts_with("export ")) text = trim(text.substr(7));
        const auto eq = text.find('=');
        const std::string_view key = eq == std::string_view::npos ? text : trim(text.substr(0, eq));
        std::optional<std::string> value;
        if (eq != std::string_view::npos && valid_key(key)) value = parse_value(text.substr(eq + 1));
        if (!value) {
            result.error = "malformed line " + std::to_string(number) + " in " + result.file->string();
            return result;
        }
        const std::string name(key);
        if (!env.get(name)) {
            env.set(name, *value);
            ++result.loaded;
        }
    }
    return result;
}

}  // namespace qv::shell
