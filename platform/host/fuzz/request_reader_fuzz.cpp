// The headless host's request reader: the input is split into lines in
// chunks of a size taken from the first byte, and every line is read as a
// request. What is accepted must be within the nesting limit and print.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/host/json_limits.hpp"
#include "platform/host/request_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::host;
    if (size < 1) return 0;
    const std::size_t chunk = (data[0] % 64) + 1;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    LineSplitter lines(4096);
    std::size_t total = 0;
    const auto read = [&](LineSplitter::Line line) {
        if (line.too_long && !line.text.empty()) __builtin_trap();
        if (line.text.size() > 4096) __builtin_trap();
        total += line.text.size();
        auto request = parse_request(line.text);
        if (!request) {
            (void)request.error().id.dump(-1, ' ', false, Json::error_handler_t::replace);
            return;
        }
        if (json_value_depth(request->id) > kMaxJsonDepth) __builtin_trap();
        (void)request->id.dump(-1, ' ', false, Json::error_handler_t::replace);
        if (const auto* body = std::get_if<Json>(&request->body)) {
            if (json_value_depth(*body) > kMaxJsonDepth) __builtin_trap();
            (void)body->dump(-1, ' ', false, Json::error_handler_t::replace);
            Json copy = *body;
            if (copy != *body) __builtin_trap();
        }
    };
    for (std::size_t i = 0; i < input.size(); i += chunk) lines.feed(input.substr(i, chunk), read);
    lines.finish(read);
    if (total > input.size()) __builtin_trap();
    return 0;
}
