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
// end and every call made so far has been answered (exit code 0). SIGTERM,
// SIGINT and SIGHUP end it as request_exit(0) does, so the plug-ins save what
// is pending as they do when the window closes; the signals' former handlers
// are back once run_headless() returns.
#pragma once

#include <unistd.h>

#include <cstddef>


#include "platform/host/host.hpp"

namespace qv::host {

// Longer request lines are refused.
inline constexpr std::size_t kMaxRequestLineBytes = 16 * 1024 * 1024;

struct HeadlessOptions {
    int input_fd = STDIN_FILENO;
    int output_fd = STDOUT_FILENO;
    std::size_t max_line_bytes = kMaxRequestLineBytes;
};

// Runs the app on the calling thread, which becomes its main thread: sets up
// the plug-ins, delivers Ready, runs the set-up hook, then serves calls until
// the app exits. Returns the exit code; a failed plug-in set-up or set-up hook
// writes its message to standard error and returns 1.
int run_headless(Builder builder, HeadlessOptions options = {});

}  // namespace qv::host
