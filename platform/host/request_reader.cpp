/*
 * Cuts a byte stream into lines and turns a line into a Request. LineSplitter holds an unfinished
 * line between feed() calls, and finish() releases the last one at the end of input.
 * parse_request() checks depth, then syntax, then the fields, and reports the first problem
 * together with the request's id once that is known.
 */
#include "platform/host/request_reader.hpp"

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/host/json_limits.hpp"

namespace qv::host {
namespace {

// Parses one request line, noting the first key repeated inside an object.
struct ParsedLine {
    Json value;
    std::optional<std::string> repeated_key;
};

ParsedLine parse_line(const std::string& line) {
    ParsedLine out;
    // One key set per open object, so {"a":1,"b":{"a":2}} is fine while {"a":1,"a":2} reports "a".
    // The parser itself accepts repeated keys without an error.
    std::vector<std::set<std::string>> keys;
    // The last argument turns exceptions off: bad text gives a discarded value, which the caller
    // has to check.
    out.value = Json::parse(
        line,
        [&](int, Json::parse_event_t event, Json& parsed) {
            switch (event) {
            case Json::parse_event_t::object_start: keys.emplace_back(); break;
            case Json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && !out.repeated_key)
                    out.repeated_key = parsed.get<std::string>();
                break;
            default: break;
            }
            return true;
        },
        false);
    return out;
}

}  // namespace

void LineSplitter::feed(std::string_view bytes, const std::function<void(Line)>& emit) {
    while (!bytes.empty()) {
        const auto nl = bytes.find('\n');
        const auto piece = bytes.substr(0, nl);
        if (!too_long_) {
            if (pending_.size() + piece.size() > max_) {
                // From here to the next newline the rest of the line is skipped, so an endless
                // line cannot grow the buffer.
                too_long_ = true;
                pending_.clear();
                pending_.shrink_to_fit();
            } else {
                pending_.append(piece);
            }
        }
        if (nl == std::string_view::npos) return;
        // Both members are reset before emit runs, so the next line starts afresh.
        emit(Line{std::exchange(pending_, {}), std::exchange(too_long_, false)});
        bytes.remove_prefix(nl + 1);
    }
}

void LineSplitter::finish(const std::function<void(Line)>& emit) {
    // Input that ended with a newline leaves nothing to emit.
    if (!pending_.empty() || too_long_) emit(Line{std::exchange(pending_, {}), std::exchange(too_long_, false)});
}

std::expected<Request, RequestError> parse_request(const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return std::unexpected(RequestError{});
    // Depth is checked on the text, before the parser builds nested values. The id is not known
    // yet, so the error carries null.
    if (json_text_depth(line) > kMaxJsonDepth)
        return std::unexpected(RequestError{nullptr, "invalid request: " + too_deep_text()});
    auto parsed = parse_line(line);
    Request request;
    auto fail = [&](std::string error) { return std::unexpected(RequestError{request.id, std::move(error)}); };
    if (parsed.value.is_discarded()) return fail("invalid request: not a JSON line");
    if (!parsed.value.is_object()) return fail("invalid request: expected a JSON object");
    // Read before the other fields, so that the errors below can be matched to their request.
    if (auto it = parsed.value.find("id"); it != parsed.value.end()) request.id = *it;
    auto command = parsed.value.find("command");
    if (command == parsed.value.end() || !command->is_string())
        return fail("invalid request: \"command\" must be a string");
    request.command = command->get<std::string>();
    if (parsed.repeated_key)
        return fail("invalid request for command `" + request.command + "`: duplicate key `" + *parsed.repeated_key +
                    "`");

    // "raw" wins over "args" if both are present.
    if (auto raw = parsed.value.find("raw"); raw != parsed.value.end()) {
        RawBody bytes;
        bool valid = raw->is_array();
        if (valid)
            for (const auto& b : *raw) {
                // Refuses -1, 1.5 and 256 rather than cutting them down to a byte.
                if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
                    valid = false;
                    break;
                }
                bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
            }
        if (!valid) return fail("invalid request: \"raw\" must be an array of bytes");
        request.body = std::move(bytes);
    } else if (auto args = parsed.value.find("args"); args != parsed.value.end()) {
        request.body = std::move(*args);
    }
    return request;
}

}  // namespace qv::host
