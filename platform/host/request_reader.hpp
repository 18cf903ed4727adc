#pragma once
// Reading the headless host's input: splitting it into lines and each line
// into a request. Input from outside: every field is checked, and lines that
// are too long or nested too deep are refused.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/host/host.hpp"

namespace qv::host {

// Splits a byte stream into lines (without the newline), looking at each
// byte once. A line longer than `max_bytes` is given as too_long, empty.
class LineSplitter {
public:
    struct Line {
        std::string text;
        bool too_long = false;
    };
    explicit LineSplitter(std::size_t max_bytes) : max_(max_bytes) {}
    void feed(std::string_view bytes, const std::function<void(Line)>& emit);
    // The end of the stream: an unterminated last line is given too.
    void finish(const std::function<void(Line)>& emit);

private:
    std::size_t max_;
    std::string pending_;
    bool too_long_ = false;
};

// One request line, read.
struct Request {
    Json id = nullptr;
    std::string command;
    InvokeBody body = Json::object();
};
// Why a line is refused: the answer's "id" and error text. An empty text
// means the line is ignored (a blank line).
struct RequestError {
    Json id = nullptr;
    std::string error;
};
std::expected<Request, RequestError> parse_request(const std::string& line);

}  // namespace qv::host
