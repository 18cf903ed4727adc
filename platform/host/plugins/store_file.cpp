/*
 * Turns a stream into a JSON object in two steps, bounded reading and then checked parsing, and
 * reports failures as text.
 */
#include "platform/host/plugins/store_file.hpp"

#include "platform/host/host.hpp"

namespace qv::host::plugins {

std::expected<std::string, std::string> read_store_text(std::istream& in) {
    std::string text;
    char buffer[64 * 1024];
    // The last, short block fails the read but still has a count: 100 KiB arrives as 64 and then
    // 36.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxStoreFileBytes)
            return std::unexpected("larger than " + std::to_string(kMaxStoreFileBytes) + " bytes");
    }
    if (in.bad()) return std::unexpected(std::string("read error"));
    return text;
}

std::expected<StoreValue, std::string> parse_store_text(std::string_view text) {
    // Checked on the text, before parsing builds any nested values.
    if (json_text_depth(text) > kMaxJsonDepth) return std::unexpected(too_deep_text());
    StoreValue value = StoreValue::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::unexpected(std::string("not a JSON object"));
    return value;
}

}  // namespace qv::host::plugins
