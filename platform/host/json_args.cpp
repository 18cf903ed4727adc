/*
 * Builds the readable texts for arguments that do not fit. describe_json_value names a value's
 * kind, and for scalars its content too; invalid_type_text puts that into a sentence, which has
 * the form of a reason that invalid_args_text can append.
 */
#include "platform/host/json_args.hpp"

namespace qv::host {

std::string describe_json_value(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    // dump() adds the quotes and escapes itself, so no backticks are put around a string.
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
    }
    // Reached only by a discarded value, the mark of a failed parse.
    return "value";
}

std::string invalid_type_text(const Json& value, std::string_view expected) {
    return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

std::string invalid_args_text(std::string_view arg, std::string_view command, std::string_view reason) {
    std::string text = "invalid args `" + std::string(arg) + "` for command `" + std::string(command) + "`";
    if (!reason.empty()) text += ": " + std::string(reason);
    return text;
}

}  // namespace qv::host
