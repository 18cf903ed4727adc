// In-memory host for unit tests. The test thread plays the main thread:
// create() sets up the plug-ins, start() delivers Ready and runs the set-up
// hook, invoke() dispatches a page call, pump() runs what other threads
// posted to the main thread (run_on_main, request_exit). Emitted events and
// answers are recorded; waits are bounded so that a broken test fails
// instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>

#include "platform/host/host.hpp"

namespace qv::host {

// The answer side of one call made through FakeApp::invoke. Any thread.
class FakeCall {
public:
    bool answered() const;
    std::optional<Answer> answer() const;
    // Waits for the answer; gives up after `limit` with the error
    // "no answer within the test's time limit".
    Answer wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    friend class FakeApp;
    void set(Answer answer);
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::optional<Answer> answer_;
    int answers_ = 0;
};

struct EmittedEvent {
    std::string name;
    Json payload;
};

class FakeWindow : public Window {
public:
    explicit FakeWindow(std::string label) : label_(std::move(label)) {}
    std::string label() const override { return label_; }
    std::expected<void, HostError> set_focus() override;

    void set_visible(bool v);
    void set_minimized(bool v);
    void set_focused(bool v);
    bool focused() const;
    int focus_requests() const;

private:
    std::string label_;
    mutable std::mutex mutex_;
    bool visible_ = true;
    bool minimized_ = false;
    bool focused_ = false;
    int focus_requests_ = 0;
};

class FakeApp final : public App {
public:
    // Builds the app and sets up the builder's plug-ins (on the calling
    // thread). Fails when a plug-in's set-up fails.
    static std::expected<std::shared_ptr<FakeApp>, HostError> create(Builder builder);

    // Creates the windows, delivers Ready and runs the set-up hook; returns its result.
    std::expected<void, std::string> start();
    // Dispatches a call with JSON arguments (an empty object by default).
    std::shared_ptr<FakeCall> invoke(std::string command, Json args = Json::object());
    // Dispatches a call whose body is raw bytes.
    std::shared_ptr<FakeCall> invoke_raw(std::string command, RawBody body);
    // Runs every task posted to the main thread so far, then returns how many ran.
    std::size_t pump();

    std::vector<EmittedEvent> events() const;
    // Waits until an event of that name was emitted (bounded like FakeCall::wait).
    std::optional<EmittedEvent> wait_for_event(std::string_view name,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    std::shared_ptr<FakeWindow> fake_window(std::string_view label) const;
    // The code passed to request_exit once the exit has been pumped.
    std::optional<int> exit_code() const;
    std::vector<RunEvent> run_events() const;

    // Records the event, or fails with the text given to fail_emits.
    std::expected<void, HostError> emit(std::string_view event, Json payload) override;
    // Later emits fail with `error` (none: they succeed again).
    void fail_emits(std::optional<std::string> error);
    std::shared_ptr<Window> get_window(std::string_view label) override;
    void run_on_main(std::move_only_function<void()> task) override;
    void request_exit(int code) override;

private:
    FakeApp(AppConfig config, EnvLookup env) : App(std::move(config), std::move(env)) {}
    void record_run_event(RunEvent e);

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<EmittedEvent> events_;
    std::optional<std::string> emit_error_;
    std::deque<std::move_only_function<void()>> tasks_;
    std::vector<std::shared_ptr<FakeWindow>> windows_;
    std::optional<int> exit_code_;
    std::vector<RunEvent> run_events_;
    bool exiting_ = false;
};

}  // namespace qv::host
