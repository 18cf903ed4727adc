/*
 * Stands in for the real host in tests: calls, windows, events and the main loop are plain data
 * behind mutexes. A test starts the app, invokes commands and waits on the returned call. Work for
 * the main thread is queued and runs when the test calls pump(), on the thread that calls it.
 * Handlers and tasks run with the app's mutex released, because they may call back into methods
 * that take it.
 */
#include "platform/host/fake_host.hpp"

namespace qv::host {

bool FakeCall::answered() const {
    std::lock_guard lock(mutex_);
    return answer_.has_value();
}

std::optional<Answer> FakeCall::answer() const {
    std::lock_guard lock(mutex_);
    return answer_;
}

Answer FakeCall::wait(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so an answer that is already there returns at once.
    // A timeout comes back as an error string, in the same form as a command's own error.
    if (!cv_.wait_for(lock, limit, [&] { return answer_.has_value(); }))
        return std::unexpected(std::string("no answer within the test's time limit"));
    return *answer_;
}

void FakeCall::set(Answer answer) {
    {
        std::lock_guard lock(mutex_);
        // The first answer is kept and later ones are merely counted, so a command that answers
        // twice shows in the count without changing the result.
        ++answers_;
        if (!answer_) answer_ = std::move(answer);
    }
    cv_.notify_all();
}

std::expected<void, HostError> FakeWindow::set_focus() {
    std::lock_guard lock(mutex_);
    ++focus_requests_;
    // A hidden or minimized window counts the request but gains no focus, so a caller has to show
    // and restore it first.
    if (visible_ && !minimized_) focused_ = true;
    return {};
}

void FakeWindow::set_visible(bool v) {
    std::lock_guard lock(mutex_);
    visible_ = v;
}

void FakeWindow::set_minimized(bool v) {
    std::lock_guard lock(mutex_);
    minimized_ = v;
}

void FakeWindow::set_focused(bool v) {
    std::lock_guard lock(mutex_);
    focused_ = v;
}

bool FakeWindow::focused() const {
    std::lock_guard lock(mutex_);
    return focused_;
}

int FakeWindow::focus_requests() const {
    std::lock_guard lock(mutex_);
    return focus_requests_;
}

// Plug-ins are built into the app before they are set up. If a setup fails, the half-built app is
// released and its error is returned.
std::expected<std::shared_ptr<FakeApp>, HostError> FakeApp::create(Builder builder) {
    auto config = builder.config();
    std::shared_ptr<FakeApp> app(new FakeApp(std::move(config), builder.take_env()));
    builder.build_into(*app);
    if (auto ok = app->setup_plugins(); !ok) return std::unexpected(ok.error());
    return app;
}

std::expected<void, std::string> FakeApp::start() {
    {
        std::lock_guard lock(mutex_);
        // Windows exist before Ready is delivered, so handlers and the setup hook can look them
        // up. The lock ends with this block for the sake of those callbacks.
        for (const auto& w : config().windows) windows_.push_back(std::make_shared<FakeWindow>(w.label));
    }
    record_run_event(RunEvent::Ready);
    deliver_run_event(RunEvent::Ready);
    return run_setup_hook();
}

std::shared_ptr<FakeCall> FakeApp::invoke(std::string command, Json args) {
    auto call = std::make_shared<FakeCall>();
    // The responder shares ownership of the call, so a late answer still has somewhere to go after
    // the test has dropped its pointer.
    dispatch(Invoke{std::move(command), InvokeBody{std::move(args)},
                    Responder([call](Answer a) { call->set(std::move(a)); }), "main"});
    return call;
}

std::shared_ptr<FakeCall> FakeApp::invoke_raw(std::string command, RawBody body) {
    auto call = std::make_shared<FakeCall>();
    dispatch(Invoke{std::move(command), InvokeBody{std::move(body)},
                    Responder([call](Answer a) { call->set(std::move(a)); }), "main"});
    return call;
}

std::size_t FakeApp::pump() {
    std::deque<std::move_only_function<void()>> tasks;
    {
        std::lock_guard lock(mutex_);
        // Swapping the queue out lets tasks run without the lock and queue more work. That new
        // work waits for the next pump() and is not in the returned count.
        tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
    return tasks.size();
}

std::vector<EmittedEvent> FakeApp::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::optional<EmittedEvent> FakeApp::wait_for_event(std::string_view name, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    std::optional<EmittedEvent> found;
    // Searches all events recorded so far, so one emitted before the call is found at once. With
    // several of the same name the earliest is returned, and a timeout gives an empty optional.
    cv_.wait_for(lock, limit, [&] {
        for (const auto& e : events_)
            if (e.name == name) {
                found = e;
                return true;
            }
        return false;
    });
    return found;
}

std::shared_ptr<FakeWindow> FakeApp::fake_window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_)
        if (w->label() == label) return w;
    return nullptr;
}

std::optional<int> FakeApp::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

std::vector<RunEvent> FakeApp::run_events() const {
    std::lock_guard lock(mutex_);
    return run_events_;
}

std::expected<void, HostError> FakeApp::emit(std::string_view event, Json payload) {
    {
        std::lock_guard lock(mutex_);
        // While an error is set through fail_emits, the event is not recorded and waiters are not
        // woken. Passing an empty optional there restores normal emitting.
        if (emit_error_) return std::unexpected(HostError{*emit_error_});
        events_.push_back(EmittedEvent{std::string(event), std::move(payload)});
    }
    cv_.notify_all();
    return {};
}

void FakeApp::fail_emits(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    emit_error_ = std::move(error);
}

std::shared_ptr<Window> FakeApp::get_window(std::string_view label) {
    return fake_window(label);
}

void FakeApp::run_on_main(std::move_only_function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
}

void FakeApp::request_exit(int code) {
    // Nothing happens until pump() runs the task. After request_exit(1) and request_exit(2), one
    // pump() runs both tasks, but the second returns early and the exit code is 1.
    run_on_main([this, code] {
        {
            std::lock_guard lock(mutex_);
            if (exiting_) return;
            exiting_ = true;
        }
        record_run_event(RunEvent::ExitRequested);
        deliver_run_event(RunEvent::ExitRequested);
        record_run_event(RunEvent::Exit);
        deliver_run_event(RunEvent::Exit);
        std::lock_guard lock(mutex_);
        // Set after both events are delivered, so exit_code() is still empty while the handlers
        // run.
        exit_code_ = code;
    });
}

void FakeApp::record_run_event(RunEvent e) {
    std::lock_guard lock(mutex_);
    run_events_.push_back(e);
}

}  // namespace qv::host
