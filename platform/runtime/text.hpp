#pragma once
// Text helpers shared by every folder.

#include <string>
#include <string_view>

namespace qv::runtime {

// A text in its debug form: in double quotes, with quote and backslash
// escaped, "\n", "\r", "\t" and "\0" as such, other control characters as
// "\u{1f}". Bytes from 0x80 up are kept as they are.
std::string debug_quote(std::string_view text);

// True when `name` is one safe path component: only ASCII letters, digits,
// '-', '_' and '.', and neither empty nor "." nor "..".
bool is_safe_file_name(std::string_view name);

}  // namespace qv::runtime
