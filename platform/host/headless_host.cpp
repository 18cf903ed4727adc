/*
 * Serves the app from one main thread that works through a task queue, while a second thread waits
 * on the input, the exit signals and a wake-up pipe. The input thread handles no request itself:
 * it posts lines, the end of input and signals through run_on_main(), so their order in the queue
 * is the order in which they are acted on. handle_line() gives each call a responder that may
 * write its answer from another thread and then lowers a shared count of open calls. Both ways of
 * ending, an explicit request and an idle app after the input ended, go through request_exit().
 */
#include "platform/host/headless_host.hpp"

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <thread>

#include "platform/host/request_reader.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::host {
namespace {

// The write end of the pipe that carries SIGTERM, SIGINT and SIGHUP to the
// input thread of the running headless app; -1 when none runs.
std::atomic<int> g_signal_pipe{-1};

// Runs in signal context, so it only loads an atomic and calls write(), then puts errno back for
// the code it interrupted. A full pipe drops the byte, which does no harm: the bytes already there
// wake the input thread.
void on_exit_signal(int signal) {
    const int saved = errno;
    const int fd = g_signal_pipe.load();
    const auto byte = static_cast<char>(signal);
    if (fd >= 0) (void)!::write(fd, &byte, 1);
    errno = saved;
}

constexpr int kExitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Serialises whole lines onto the output descriptor. Any thread.
class LineWriter {
public:
    explicit LineWriter(int fd) : fd_(fd) {}
    void write(const Json& value) {
        // The negative indent keeps the value on one line and line breaks inside strings are
        // escaped, so the newline added below is the only one. The replace handler substitutes
        // invalid UTF-8 instead of throwing.
        std::string line = value.dump(-1, ' ', false, Json::error_handler_t::replace);
        line.push_back('\n');
        std::lock_guard lock(mutex_);
        const char* p = line.data();
        std::size_t left = line.size();
        // write() may take only part of a line; the lock is held until the rest is out, so lines
        // from two threads cannot mix.
        while (left > 0) {
            const ssize_t n = ::write(fd_, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // reader gone: the line is lost
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
    std::mutex mutex_;
};

class HeadlessWindow final : public Window {
public:
    explicit HeadlessWindow(std::string label) : label_(std::move(label)) {}
    std::string label() const override { return label_; }
    std::expected<void, HostError> set_focus() override { return {}; }

private:
    std::string label_;
};

class HeadlessApp final : public App {
public:
    HeadlessApp(AppConfig config, EnvLookup env, HeadlessOptions options)
        : App(std::move(config), std::move(env)), options_(options),
          writer_(std::make_shared<LineWriter>(options.output_fd)) {
        // `this->` is needed: the parameter `config` hides the accessor and has already been moved
        // from.
        for (const auto& w : this->config().windows) windows_.push_back(std::make_shared<HeadlessWindow>(w.label));
    }

    std::expected<void, HostError> emit(std::string_view event, Json payload) override {
        Json line = Json::object();
        line["event"] = std::string(event);
        line["payload"] = std::move(payload);
        writer_->write(line);
        return {};
    }

    std::shared_ptr<Window> get_window(std::string_view label) override {
        // The list is filled in the constructor and not changed afterwards, so it is read without
        // a lock.
        for (const auto& w : windows_)
            if (w->label() == label) return w;
        return nullptr;
    }

    // Queues the task even when called on the main thread, so a caller never sees it run before
    // this returns.
    void run_on_main(std::move_only_function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        cv_.notify_one();
    }

    void request_exit(int code) override {
        // The first request wins: after request_exit(3), a later request_exit(0) finds exiting_
        // set and the run still returns 3.
        run_on_main([this, code] {
            if (exiting_) return;
            exiting_ = true;
            deliver_run_event(RunEvent::ExitRequested);
            deliver_run_event(RunEvent::Exit);
            exit_code_ = code;
            // Locked only after the events are delivered, because their handlers may call
            // run_on_main(), which takes the same non-recursive mutex.
            std::lock_guard lock(mutex_);
            done_ = true;
        });
    }

    int run() {
        if (auto ok = setup_plugins(); !ok) {
            std::fprintf(stderr, "%s\n", ok.error().message.c_str());
            return 1;
        }
        deliver_run_event(RunEvent::Ready);
        if (auto ok = run_setup_hook(); !ok) {
            std::fprintf(stderr, "Failed to setup app: %s\n", ok.error().c_str());
            return 1;
        }
        // Both ends of the signal pipe are non-blocking: the handler must not hang on a full pipe,
        // and the input thread drains it until a read would block.
        if (::pipe(wake_) != 0 || ::pipe2(signals_, O_CLOEXEC | O_NONBLOCK) != 0) {
            std::perror("pipe");
            return 1;
        }
        // The session ending (SIGTERM, SIGHUP) or ^C closes the program as
        // the window does: what is pending is saved.
        g_signal_pipe.store(signals_[1]);
        struct sigaction action {};
        action.sa_handler = &on_exit_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        struct sigaction previous[std::size(kExitSignals)] {};
        for (std::size_t i = 0; i < std::size(kExitSignals); ++i) ::sigaction(kExitSignals[i], &action, &previous[i]);
        // Input ends the run also when the reader fails.
        std::thread reader = runtime::spawn_thread({"headless-input", std::string(log::target::app), "read the input"},
                                                   [this] { read_input(); }, [this](runtime::TaskError) {
                                                       run_on_main([this] {
                                                           input_ended_ = true;
                                                           exit_when_idle();
                                                       });
                                                   });
        while (true) {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return !tasks_.empty() || done_; });
            // done_ alone does not end the loop: tasks still queued, and those they post in turn,
            // run first.
            if (tasks_.empty() && done_) break;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            // Released before the call so that the task itself can post more work.
            lock.unlock();
            task();
        }
        // The input thread may be blocked in poll() with nothing left to read; this byte makes it
        // return, so the join can finish.
        char byte = 0;
        while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
        }
        reader.join();
        // Handlers go back first, then the descriptor is withdrawn, then the pipes are closed, so
        // a late signal cannot write to a closed or reused descriptor.
        for (std::size_t i = 0; i < std::size(kExitSignals); ++i) ::sigaction(kExitSignals[i], &previous[i], nullptr);
        g_signal_pipe.store(-1);
        for (int fd : {wake_[0], wake_[1], signals_[0], signals_[1]}) ::close(fd);
        return exit_code_;
    }

private:
    // Reader thread: splits the input into lines and posts each to the main
    // thread. Each byte is scanned once; a line longer than the limit is
    // answered with an error and its bytes are dropped up to its newline.
    void read_input() {
        LineSplitter lines(options_.max_line_bytes);
        char buffer[64 * 1024];
        const auto post = [this](LineSplitter::Line line) {
            if (line.too_long) {
                run_on_main([this] { refuse_line("invalid request: a line longer than " +
                                                 std::to_string(options_.max_line_bytes) + " bytes"); });
            } else {
                run_on_main([this, text = std::move(line.text)] { handle_line(text); });
            }
        };
        const auto end_of_input = [&] {
            // Whatever finish() hands to post is queued ahead of the end marker, so those requests
            // are counted before exit_when_idle() looks at the count.
            lines.finish(post);
            run_on_main([this] {
                input_ended_ = true;
                exit_when_idle();
            });
        };
        // After the input ends, exit signals are still heard until the run ends.
        bool input_open = true;
        while (true) {
            // poll() skips an entry whose descriptor is -1. Without this, an input at its end
            // would be reported ready again and again and the loop would spin.
            pollfd fds[3] = {{input_open ? options_.input_fd : -1, POLLIN, 0}, {wake_[0], POLLIN, 0},
                             {signals_[0], POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents) return;
            if (fds[2].revents) {
                char signal = 0;
                // Several pending signals become one exit request; the last byte read is the one
                // logged.
                while (::read(signals_[0], &signal, 1) == 1) {
                }
                run_on_main([this, signal] {
                    log::info(log::target::app, "Asked by signal {} to end; closing as the window does", int(signal));
                    request_exit(0);
                });
            }
            // Hang-up and error flags count as ready too; the read then returns zero or fails,
            // which is treated as the end of input.
            if (!input_open || !fds[0].revents) continue;
            const ssize_t n = ::read(options_.input_fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                input_open = false;
                end_of_input();
                continue;
            }
            lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)), post);
        }
        // Reached only when poll() fails. If the input had already ended, its end was posted then
        // and is not posted twice.
        if (input_open) end_of_input();
    }

    // Main thread.
    void exit_when_idle() {
        // Called at the end of input and again when the count drops to zero, since either can come
        // last.
        if (input_ended_ && outstanding_->load() == 0) request_exit(0);
    }

    // Main thread.
    void refuse_line(const std::string& error, Json id = nullptr) {
        Json out = Json::object();
        out["id"] = std::move(id);
        out["ok"] = false;
        out["error"] = error;
        writer_->write(out);
    }

    // Main thread.
    void handle_line(const std::string& line) {
        auto request = parse_request(line);
        if (!request) {
            // A request that fails with an empty error text gets no answer at all.
            if (!request.error().error.empty()) refuse_line(request.error().error, std::move(request.error().id));
            return;
        }
        const Json id = std::move(request->id);
        const std::string name = std::move(request->command);
        InvokeBody body = std::move(request->body);

        // Counted before dispatch, because the call may be answered inside it, as an unknown
        // command is, and the count would fall below zero.
        outstanding_->fetch_add(1);
        std::weak_ptr<App> weak = weak_from_this();
        // The sink shares the writer and the counter, so an answer given after the app is gone
        // still has both. The app is held weakly: a plug-in it owns may keep the responder, and a
        // strong handle would form a cycle.
        Responder responder([writer = writer_, outstanding = outstanding_, weak, id](Answer answer) {
            Json out = Json::object();
            out["id"] = id;
            out["ok"] = answer.has_value();
            if (answer)
                out["value"] = std::move(*answer);
            else
                out["error"] = std::move(answer.error());
            writer->write(out);
            // fetch_sub() returns the old value: with two calls open, the first answer sees 2 and
            // does nothing, the second sees 1 and posts the idle check. The answer is written
            // before this, so the exit cannot overtake it.
            if (outstanding->fetch_sub(1) == 1)
                if (auto app = weak.lock())
                    app->run_on_main([weak] {
                        if (auto a = std::static_pointer_cast<HeadlessApp>(weak.lock())) a->exit_when_idle();
                    });
        });
        // Calls carry the window label "main" whatever windows the configuration lists.
        dispatch(Invoke{name, std::move(body), std::move(responder), "main"});
    }

    HeadlessOptions options_;
    std::shared_ptr<LineWriter> writer_;
    std::vector<std::shared_ptr<HeadlessWindow>> windows_;
    std::shared_ptr<std::atomic<int>> outstanding_ = std::make_shared<std::atomic<int>>(0);

    std::mutex mutex_;  // protects tasks_ and done_
    std::condition_variable cv_;
    std::deque<std::move_only_function<void()>> tasks_;
    bool done_ = false;

    // Main thread only.
    bool exiting_ = false;
    bool input_ended_ = false;
    int exit_code_ = 0;
    int wake_[2] = {-1, -1};
    int signals_[2] = {-1, -1};  // exit signals, from on_exit_signal to the input thread
};

}  // namespace

int run_headless(Builder builder, HeadlessOptions options) {
    // With SIGPIPE ignored, writing to a closed output fails with an error that LineWriter
    // handles, instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    auto config = builder.config();
    // The app must live in a shared_ptr before build_into() and run(), since handle() and
    // weak_from_this() depend on it.
    auto app = std::make_shared<HeadlessApp>(std::move(config), builder.take_env(), options);
    builder.build_into(*app);
    return app->run();
}

}  // namespace qv::host
