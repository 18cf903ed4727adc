// A host without a window: page calls arrive as JSON lines on an input file
// descriptor, answers and emitted events leave as JSON lines on an output
// descriptor. Nothing else is ever written to the output, so the log must go
// elsewhere (standard error or the log file).
//
// Input, one object per line:
//   {"id": 1, "command": "load", "args": {"params": {...}}}
//   {"id": 2, "command": "get_speakers"}                 "args" defaults to {}
//   {"id": 3, "command": "load", "raw": [1, 2, 3]}       a raw byte body
// "id" is any JSON value and is echoed back unchanged.
// Output, one object per line, in the order they happen:
//   {"id": 1, "ok": true, "value": null}
//   {"id": 3, "ok": false, "error": "..."}
//   {"event": "SONG_ENDED", "payload": {...}}
// A line that is not such a request is answered with "ok": false and an
// error text, with the line's "id" when it has one (else null); so is a line
// longer than HeadlessOptions::max_line_bytes or nested deeper than 128
// levels (with "id" null).
//
// The run ends when request_exit() is called, or after the input reaches its
// end and every call made so far has been answered (exit code 0).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/host/host.hpp"

namespace qv::host {

inline constexpr std::size_t kMaxRequestLineBytes = 16 * 1024 * 1024;

struct HeadlessOptions {
    int input_fd = STDIN_FILENO;
    int output_fd = STDOUT_FILENO;
    std::size_t max_line_bytes = kMaxRequestLineBytes;
};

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

// Runs the app on the calling thread, which becomes its main thread: sets up
// the plug-ins, delivers Ready, runs the set-up hook, then serves calls until
// the app exits. Returns the exit code; a failed plug-in set-up or set-up hook
// writes its message to standard error and returns 1.
int run_headless(Builder builder, HeadlessOptions options = {});

}  // namespace qv::host
