#pragma once
// Limits for JSON that comes from outside the process (page calls, request
// lines, store files, messages of a later start, service answers). The JSON
// library parses, copies, prints and compares nested values recursively, so
// text nested deeper than a fixed limit is refused before it is parsed.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/host/host.hpp"

namespace qv::host {

inline constexpr std::size_t kMaxJsonDepth = 128;

// The deepest nesting of arrays and objects in `text` (strings skipped; the
// text need not be valid JSON), counted up to `limit + 1` at most. One pass.
std::size_t json_text_depth(std::string_view text, std::size_t limit = kMaxJsonDepth);

// The nesting depth of a value: 0 for a scalar, 1 for a flat array or
// object. Iterative; counts up to `limit + 1` at most.
template <class J>
std::size_t json_value_depth(const J& value, std::size_t limit = kMaxJsonDepth) {
    std::size_t deepest = 0;
    std::vector<std::pair<const J*, std::size_t>> stack{{&value, 0}};
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        if (!node->is_structured()) continue;
        const std::size_t inner = depth + 1;
        if (inner > deepest) {
            deepest = inner;
            if (deepest > limit) return deepest;
        }
        for (const auto& child : *node) stack.emplace_back(&child, inner);
    }
    return deepest;
}

// "nested deeper than 128 levels".
std::string too_deep_text(std::size_t limit = kMaxJsonDepth);

// Parses JSON text from outside: an error when it is nested deeper than
// `max_depth` or is not JSON.
std::expected<Json, std::string> parse_outside_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace qv::host
