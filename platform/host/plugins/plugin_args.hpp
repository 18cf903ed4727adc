// What the plug-ins of this folder share: reading the page's arguments and
// the host's answer to a missing or mistyped one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/host/plugins/plugins.hpp"

namespace qv::host::plugins::detail {

// The text in lower case (ASCII letters only).
inline std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The page's arguments are a JSON object; a raw body is refused.
inline const Json* json_args(const Invoke& call) { return std::get_if<Json>(&call.body); }

inline std::optional<std::string> string_arg(const Json& args, const char* name) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

inline Answer invalid(std::string_view arg, std::string_view command) {
    return std::unexpected(invalid_args_text(arg, command));
}

}  // namespace qv::host::plugins::detail
