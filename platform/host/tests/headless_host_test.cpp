/*
 * Runs the headless host on a worker thread, writes request lines into one pipe and compares the
 * JSON lines that come back through another. A builder decides how commands are answered. After
 * the input is closed, the tests read up to the end of the output before they take the exit code,
 * since that end shows that the host has nothing left to say. The line splitter is also tested
 * alone, without pipes or threads.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/host/headless_host.hpp"
#include "platform/host/request_reader.hpp"

namespace qv::host {
namespace {

// Runs a headless host on its own thread over two pipes.
class HeadlessRun {
public:
    // The thread captures this, so the object must stay at one address until the run is over. The
    // builder is moved into the lambda, which is mutable so that it can be moved on into the host.
    explicit HeadlessRun(Builder builder) {
        EXPECT_EQ(::pipe(in_), 0);
        EXPECT_EQ(::pipe(out_), 0);
        result_ = std::async(std::launch::async, [this, b = std::move(builder)]() mutable {
            // The write end is closed as soon as the host returns. Without that, a reader in
            // next() would block for ever instead of seeing the end of the output.
            const int code = run_headless(std::move(b), HeadlessOptions{in_[0], out_[1]});
            ::close(out_[1]);
            return code;
        });
    }
    // Closing the input first lets a host that is still reading come to its end, otherwise the
    // wait would hang. The read ends are closed after the wait, so the host thread does not lose a
    // descriptor it is still using. After exit_code() the future is no longer valid and the wait
    // is skipped.
    ~HeadlessRun() {
        close_input();
        if (result_.valid()) result_.wait();
        ::close(in_[0]);
        ::close(out_[0]);
    }
    void send(const std::string& line) {
        const std::string l = line + "\n";
        // A line larger than the pipe's capacity blocks here until the host has read enough of it.
        ASSERT_EQ(::write(in_[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    void close_input() {
        // The exchange leaves -1 behind, so the call from the destructor after a test's own call
        // does not close the descriptor twice.
        if (in_[1] >= 0) ::close(std::exchange(in_[1], -1));
    }
    // Next output line as JSON; null at the end of the output.
    Json next() {
        while (true) {
            // One read may bring several lines or part of one. What follows the newline stays in
            // buffer_ for the next call.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                auto line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return Json::parse(line);
            }
            char chunk[1024];
            const ssize_t n = ::read(out_[0], chunk, sizeof chunk);
            // A read error counts as the end too, and an unterminated rest in buffer_ is not
            // returned.
            if (n <= 0) return nullptr;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // May be called once, because get() empties the future. It blocks until the host ends, so the
    // input must be closed first unless the host exits by itself.
    int exit_code() { return result_.get(); }

private:
    // The host reads from in_[0] and the test writes to in_[1]. For out_ the roles are reversed.
    int in_[2] = {-1, -1};
    int out_[2] = {-1, -1};
    std::string buffer_;
    std::future<int> result_;
};

// Returning false leaves the call unanswered by this handler, and the host then reports the
// command as not found. The "echo" branch needs a JSON body, since std::get throws when the body
// is raw. The "bytes" branch answers with the size of a raw body, so [1,2,255] gives 3, and with 0
// for a JSON body.
Builder echo_builder() {
    Builder b;
    b.invoke_handler([](const AppHandle&, Invoke& call) {
        if (call.command == "echo") {
            call.responder.resolve(std::get<Json>(call.body));
            return true;
        }
        if (call.command == "bytes") {
            call.responder.resolve(std::holds_alternative<RawBody>(call.body) ? std::get<RawBody>(call.body).size() : 0u);
            return true;
        }
        return false;
    });
    return b;
}

// The id is repeated in an error when the line was a JSON object that carried one, as with 3 and
// 5. It is null when there is no object to take it from, as with "not json" and [1].
TEST(HeadlessHost, AnswersEveryRequestAndRejectsMalformedLines) {
    HeadlessRun run(echo_builder());
    struct Case {
        std::string request;
        Json answer;
    };
    const std::vector<Case> cases = {
        {R"({"id":1,"command":"echo","args":{"params":{"b":1,"a":2}}})",
         Json::parse(R"({"id":1,"ok":true,"value":{"params":{"b":1,"a":2}}})")},
        {R"({"id":"x","command":"echo"})", Json::parse(R"({"id":"x","ok":true,"value":{}})")},
        {R"({"id":2,"command":"bytes","raw":[1,2,255]})", Json::parse(R"({"id":2,"ok":true,"value":3})")},
        {R"({"id":3,"command":"bytes","raw":[256]})",
         Json::parse(R"({"id":3,"ok":false,"error":"invalid request: \"raw\" must be an array of bytes"})")},
        {R"({"id":4,"command":"Echo"})", Json::parse(R"({"id":4,"ok":false,"error":"command Echo not found"})")},
        {R"({"id":5})", Json::parse(R"({"id":5,"ok":false,"error":"invalid request: \"command\" must be a string"})")},
        {R"(not json)", Json::parse(R"({"id":null,"ok":false,"error":"invalid request: not a JSON line"})")},
        {R"([1])", Json::parse(R"({"id":null,"ok":false,"error":"invalid request: expected a JSON object"})")},
        {R"({"id":6,"command":"echo","args":{"params":{"a":1,"a":2}}})",
         Json::parse(R"({"id":6,"ok":false,"error":"invalid request for command `echo`: duplicate key `a`"})")},
    };
    for (const auto& c : cases) {
        run.send(c.request);
        // Comparing the dumped text is stricter than comparing values: 3 and 3.0 are equal as
        // numbers but differ here.
        EXPECT_EQ(run.next().dump(), c.answer.dump()) << c.request;
    }
    run.close_input();
    EXPECT_EQ(run.next(), nullptr);
    EXPECT_EQ(run.exit_code(), 0);
}

TEST(HeadlessHost, RefusesDeeplyNestedAndOverlongLinesAndGoesOn) {
    HeadlessRun run(echo_builder());
    // These are 120,000 bytes of brackets, far below the line limit, so it is the depth check that
    // refuses the line. The answer has a null id although the line carries 1.
    const std::string deep = std::string(60'000, '[') + std::string(60'000, ']');
    run.send(R"({"id":1,"command":"echo","args":)" + deep + "}");
    EXPECT_EQ(run.next().dump(),
              R"({"id":null,"ok":false,"error":"invalid request: nested deeper than 128 levels"})");
    // A line just above the limit, sent whole: refused, and the next line is read as usual.
    std::string long_line = R"({"id":2,"command":"echo","args":")";
    // Fills up to one byte past the limit, and the closing quote and brace add two more, so the
    // line has 16777219 bytes before its newline.
    long_line += std::string(kMaxRequestLineBytes - long_line.size() + 1, 'x') + "\"}";
    // The write blocks until the host has drained the pipe, so it runs on its own thread while
    // this one waits for the answer. The join comes before the next send, so that two lines cannot
    // mix in the pipe.
    std::thread writer([&] { run.send(long_line); });
    EXPECT_EQ(run.next().dump(),
              R"({"id":null,"ok":false,"error":"invalid request: a line longer than 16777216 bytes"})");
    writer.join();
    run.send(R"({"id":3,"command":"echo","args":[[1]]})");
    EXPECT_EQ(run.next().dump(), R"({"id":3,"ok":true,"value":[[1]]})");
    run.close_input();
    EXPECT_EQ(run.next(), nullptr);
    EXPECT_EQ(run.exit_code(), 0);
}

TEST(LineSplitter, SplitsAcrossChunksAndDropsOverlongLines) {
    const std::string input = "ab\n\ncdefgh\nij\nklmnop";  // "cdefgh" and the unterminated "klmnop" are too long
    // With chunks of 5, "cdefgh" arrives as "c" and "defgh" and its newline in the piece after, so
    // the length must be carried across calls. A chunk of 100 hands over the 20 bytes at once.
    for (std::size_t chunk : {1u, 2u, 5u, 100u}) {
        LineSplitter lines(5);
        std::vector<std::string> out;
        auto emit = [&](LineSplitter::Line l) { out.push_back(l.too_long ? "<long>" : l.text); };
        for (std::size_t i = 0; i < input.size(); i += chunk) lines.feed(std::string_view(input).substr(i, chunk), emit);
        lines.finish(emit);
        EXPECT_EQ(out, (std::vector<std::string>{"ab", "", "<long>", "ij", "<long>"})) << chunk;
    }
}

// The handler parks the responder in a promise, which lets the test close the input while the
// answer is still owed. What the callbacks capture by reference is declared before the run and so
// outlives the host thread.
TEST(HeadlessHost, EndOfInputWaitsForOutstandingAnswersAndEventsShareTheOutput) {
    std::promise<Responder> held;
    std::vector<RunEvent> events;
    Builder b;
    b.invoke_handler([&](const AppHandle&, Invoke& call) {
        held.set_value(std::move(call.responder));
        return true;
    });
    b.on_run_event([&](const AppHandle&, RunEvent e) { events.push_back(e); });
    std::weak_ptr<App> app;
    b.setup([&](AppHandle a) -> std::expected<void, std::string> {
        app = a;
        return {};
    });
    HeadlessRun run(std::move(b));
    run.send(R"({"id":7,"command":"slow"})");
    // Waiting here also ensures that the handler has been called before the input closes. The
    // promise can be set once, so this test sends a single request.
    auto responder = held.get_future().get();
    run.close_input();
    // The event goes out while request 7 is unanswered, and reading it before resolving shows that
    // the output is still open.
    app.lock()->emit("PLAYING", Json{{"zone_id", "z"}});
    EXPECT_EQ(run.next().dump(), R"({"event":"PLAYING","payload":{"zone_id":"z"}})");
    responder.resolve(42);
    EXPECT_EQ(run.next().dump(), R"({"id":7,"ok":true,"value":42})");
    EXPECT_EQ(run.next(), nullptr);
    EXPECT_EQ(run.exit_code(), 0);
    // Reading events without a lock is sound here because exit_code() has already waited for the
    // host thread to finish.
    EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
}

TEST(HeadlessHost, RequestedExitEndsTheRunWithItsCodeWhileInputIsOpen) {
    Builder b = echo_builder();
    b.setup([](AppHandle a) -> std::expected<void, std::string> {
        a->request_exit(5);
        return {};
    });
    HeadlessRun run(std::move(b));
    // The input is still open at this point, so the exit code 5 can come only from the request
    // made in setup.
    EXPECT_EQ(run.exit_code(), 5);
}

// An error from setup becomes exit code 1, without any input being sent or closed beforehand.
TEST(HeadlessHost, FailedSetupEndsTheRun) {
    Builder b;
    b.setup([](AppHandle) -> std::expected<void, std::string> { return std::unexpected("no cache"); });
    HeadlessRun run(std::move(b));
    EXPECT_EQ(run.exit_code(), 1);
}

}  // namespace
}  // namespace qv::host
