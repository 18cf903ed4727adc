#pragma once
// Text helpers shared by every folder.

#include <string>
#include <string_view>

namespace qv::runtime {

// A text in its debug form: in double quotes, with quote and backslash
// escaped, "\n", "\r", "\t" and "\0" as such, other control characters as
// "\u{1f}". Bytes from 0x80 up are kept as they are.
std::string debug_quote(std::string_view text);

}  // namespace qv::runtime
