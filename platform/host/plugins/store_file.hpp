#pragma once
// Reading a store file: its text is from outside the process (any program of
// the user may have written it), so its size and nesting are limited.

#include <cstddef>
#include <expected>
#include <istream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::host::plugins {

// Store content: plain JSON, members in ascending order of their names.
using StoreValue = nlohmann::json;

// A store file longer than this is not read.
inline constexpr std::size_t kMaxStoreFileBytes = 256 * 1024 * 1024;

// A store file's text, refused past kMaxStoreFileBytes.
std::expected<std::string, std::string> read_store_text(std::istream& in);
// A store file's content: a JSON object nested no deeper than kMaxJsonDepth.
std::expected<StoreValue, std::string> parse_store_text(std::string_view text);

}  // namespace qv::host::plugins
