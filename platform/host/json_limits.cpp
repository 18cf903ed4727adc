/*
 * Refuses JSON text that nests too deeply before the recursive parser sees it. json_text_depth
 * tracks brackets and string state without building values; parse_outside_json runs it first and
 * parses only text within the limit.
 */
#include "platform/host/json_limits.hpp"

namespace qv::host {

std::size_t json_text_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            // The character after a backslash is passed over, so an escaped quote does not end the
            // string.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
        case '"': in_string = true; break;
        case '[':
        case '{':
            if (++depth > deepest) {
                deepest = depth;
                // With a limit of 2, "[[[[" returns 3 at the third bracket.
                if (deepest > limit) return deepest;
            }
            break;
        case ']':
        case '}':
            // The check keeps the unsigned count from wrapping: "]][" gives 1.
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return deepest;
}

std::string too_deep_text(std::size_t limit) { return "nested deeper than " + std::to_string(limit) + " levels"; }

std::expected<Json, std::string> parse_outside_json(std::string_view text, std::size_t max_depth) {
    if (json_text_depth(text, max_depth) > max_depth) return std::unexpected(too_deep_text(max_depth));
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::unexpected(std::string("not JSON"));
    return value;
}

}  // namespace qv::host
