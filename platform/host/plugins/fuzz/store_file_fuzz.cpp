// The store file reader: any text is either refused or gives a JSON object
// within the nesting limit that is written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "platform/host/host.hpp"
#include "platform/host/plugins/store_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::host::plugins;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    auto text = read_store_text(in);
    if (!text || text->size() != size) __builtin_trap();
    auto value = parse_store_text(*text);
    if (!value) return 0;
    if (!value->is_object()) __builtin_trap();
    if (qv::host::json_value_depth(*value) > qv::host::kMaxJsonDepth) __builtin_trap();
    // What a save writes (compact) reads back as the same content.
    const std::string saved = value->dump(-1, ' ', false, StoreValue::error_handler_t::strict);
    auto again = parse_store_text(saved);
    if (!again || *again != *value) __builtin_trap();
    return 0;
}
