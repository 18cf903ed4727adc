#pragma once
// The texts command-argument readers give for a JSON value of the wrong
// kind, shared so that every command words them alike.

#include <string>
#include <string_view>

#include "platform/host/host.hpp"

namespace qv::host {

// What a value looks like to a reader: "null", "boolean `true`",
// "integer `5`", "floating point `0.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const Json& value);

// "invalid type: <description>, expected <expected>".
std::string invalid_type_text(const Json& value, std::string_view expected);

// "invalid args `<arg>` for command `<command>`", then ": <reason>" when a
// reason is given.
std::string invalid_args_text(std::string_view arg, std::string_view command, std::string_view reason = {});

}  // namespace qv::host
