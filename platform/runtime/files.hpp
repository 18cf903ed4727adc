#pragma once
// File helpers shared by every folder that keeps user data on disk.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::runtime {

// Replaces `target` with `bytes` so that a reader (or a crash) only ever sees
// the old file or the whole new one: creates the parent folders, writes a
// temporary file "<prefix><name>.tmp-XXXXXX" beside the target (prefix "."
// unless given: a folder whose names must never be taken for a temporary
// file's picks a prefix they cannot start with), syncs it and renames
// it into place. On failure the temporary file is removed, the target is left
// as it was, and the error says what failed ("Failed to write <path>: ...").
// Blocks on disk I/O: call it from a thread that may block.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                       std::string_view temporary_prefix = ".");

}  // namespace qv::runtime
