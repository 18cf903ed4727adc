/*
 * Runs a child process with fork and execve and feeds its output to the caller through shared
 * state. start() builds the pipes, forks, and learns over a separate report pipe whether execve
 * succeeded. A reader thread per captured stream then runs pump(), which fills lines_ or err_
 * under mutex_ and signals changed_, where read_line() and wait_for_err() sleep. Shutdown has a
 * fixed order: close standard input, reap the child, stop and join the readers through the stop_
 * eventfd, and close stop_ last.
 */
#include "src/tests/support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>

extern char** environ;

namespace qv::process_testing {

namespace {

namespace fs = std::filesystem;

// Leaves -1 behind, so a descriptor can be passed here repeatedly, or after its ownership has
// moved elsewhere, and is closed only once.
void close_fd(int& fd) {
    if (fd >= 0) ::close(std::exchange(fd, -1));
}

// Both ends close on exec: only what the child dup2s onto 0, 1 and 2 survives.
void make_pipe(int (&fds)[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
}

std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = dirs.find(':');
        // An empty entry means the current folder: with PATH "/a::/b" and name "x" the candidates
        // are "/a/x", "./x" and "/b/x". For the last entry colon is npos, so substr takes the
        // rest.
        const std::string dir(dirs.substr(0, colon));
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    throw std::system_error(ENOENT, std::generic_category(), name + " is not on PATH");
}

int open_output(const Output& output) {
    // This runs before fork(), so without append an existing file is emptied even if the child
    // then fails to start.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (output.append ? O_APPEND : O_TRUNC);
    const int fd = ::open(output.path.c_str(), flags, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + output.path.string());
    return fd;
}

// What the child reports through the error pipe when it cannot start.
struct StartFailure {
    int stage;  // 0: chdir, 1: execve
    int error;
};

}  // namespace

std::vector<std::string> inherited_env(std::initializer_list<std::string_view> drop) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry = *e;
        bool dropped = false;
        // An empty prefix matches every entry and would drop them all; an empty list keeps
        // everything.
        for (auto prefix : drop) dropped = dropped || entry.starts_with(prefix);
        if (!dropped) env.emplace_back(entry);
    }
    return env;
}

ChildProcess::ChildProcess(ChildOptions options)
    : stop_signal_(options.stop_signal), stop_grace_(options.stop_grace) {
    try {
        start(options);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the same teardown happens
        // here. wait() also reaps a child that was forked but failed in chdir or execve.
        close_input();
        wait();
        close_fd(stop_);
        throw;
    }
}

ChildProcess::~ChildProcess() {
    close_input();
    if (pid_ > 0) {
        if (stop_signal_ != 0) ::kill(pid_, stop_signal_);
        // The grace period applies even when no stop signal is set, since closing standard input
        // may be enough to end the child. The child is not reaped until wait(), so its pid still
        // refers to it here.
        if (!exited_by(Clock::now() + stop_grace_)) ::kill(pid_, SIGKILL);
    }
    wait();
    close_fd(stop_);
}

void ChildProcess::start(const ChildOptions& options) {
    if (options.argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "no program to start");
    // Everything the child needs is ready before fork(): after it, the child
    // only calls functions that are safe in a copy of a threaded process.
    const std::string program = find_program(options.argv[0]);
    // execve takes writable char pointers, so the strings are copied. The pointers lead into these
    // copies, which must not be changed or resized from here on.
    std::vector<std::string> argv_text = options.argv;
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = options.env ? *options.env : inherited_env();
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string cwd = options.cwd.string();

    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");

    // The child's ends: [0] read, [1] write. Closed on every path out.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
    int out_file = -1, err_file = -1;
    // Holds pointers, not values, so a descriptor handed over with std::exchange reads as -1 and
    // is skipped. On success this also closes the parent's copies of the child's ends; otherwise
    // the readers would never see the end of the output.
    struct Closer {
        std::vector<int*> fds;
        ~Closer() {
            for (int* fd : fds) close_fd(*fd);
        }
    } closer{{&in[0], &in[1], &out[0], &out[1], &err[0], &err[1], &report[0], &report[1], &out_file, &err_file}};
    make_pipe(in);
    make_pipe(report);
    if (options.out.to == Output::To::Pipe) make_pipe(out);
    if (options.out.to == Output::To::File) out_file = open_output(options.out);
    if (options.err.to == Output::To::Pipe) make_pipe(err);
    if (options.err.to == Output::To::File) err_file = open_output(options.err);

    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
        if (options.own_process_group) ::setpgid(0, 0);
        ::dup2(in[0], 0);
        if (out[1] >= 0) ::dup2(out[1], 1);
        if (out_file >= 0) ::dup2(out_file, 1);
        if (err[1] >= 0) ::dup2(err[1], 2);
        if (err_file >= 0) ::dup2(err_file, 2);
        // Must follow the setup of descriptor 1, because it copies whatever that refers to at this
        // moment.
        if (options.err.to == Output::To::Stdout) ::dup2(1, 2);
        StartFailure failure{0, 0};
        if (cwd.empty() || ::chdir(cwd.c_str()) == 0) {
            ::execve(program.c_str(), argv.data(), envp.data());
            failure.stage = 1;
        }
        failure.error = errno;
        [[maybe_unused]] auto n = ::write(report[1], &failure, sizeof failure);
        ::_exit(127);
    }

    // The read below ends only when no write end is left. A successful execve closes the child's
    // copy through close-on-exec, so the parent's own copy has to go first.
    close_fd(report[1]);
    StartFailure failure{};
    ssize_t n;
    do {
        n = ::read(report[0], &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    // A full record means the child failed; a read of 0 bytes means execve replaced it and the
    // pipe simply closed.
    if (n == static_cast<ssize_t>(sizeof failure)) {
        throw std::system_error(failure.error, std::generic_category(),
                                failure.stage == 0 ? "chdir " + cwd : "execve " + program);
    }

    in_ = std::exchange(in[1], -1);
    if (out[0] >= 0) {
        out_reader_ = std::thread([this, fd = std::exchange(out[0], -1)] { read_out(fd); });
    } else {
        // With no pipe there is no reader to set this, and read_line() would wait forever instead
        // of returning nullopt.
        out_done_ = true;
    }
    if (err[0] >= 0) {
        err_reader_ = std::thread([this, fd = std::exchange(err[0], -1)] { read_err(fd); });
    } else {
        err_done_ = true;
    }
}

template <class Take>
void ChildProcess::pump(int fd, Take take) {
    char buf[4096];
    bool stopping = false;
    while (true) {
        // Once stopping, poll is skipped: the descriptor is non-blocking, so read() drains the
        // buffer and then fails, which ends the loop.
        if (!stopping) {
            pollfd p[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (p[1].revents != 0) {
                // The child was reaped: take what is buffered, then end
                // (a grandchild may still hold the pipe open).
                stopping = true;
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            } else if (p[0].revents == 0) {
                continue;
            }
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            take(std::string_view(buf, static_cast<std::size_t>(n)));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // the end, an error, or nothing more buffered while stopping
        }
    }
    ::close(fd);
}

void ChildProcess::read_out(int fd) {
    std::string partial;
    pump(fd, [&](std::string_view chunk) {
        // Only this thread touches partial, so it needs no lock. A chunk "ab\ncd" queues "ab" and
        // keeps "cd" until its line break arrives in a later chunk.
        partial.append(chunk);
        std::lock_guard lock(mutex_);
        for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
            lines_.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
        changed_.notify_all();
    });
    std::lock_guard lock(mutex_);
    // The last line and out_done_ are published under one lock, so read_line() cannot see the end
    // before that line.
    if (!partial.empty()) lines_.push_back(std::move(partial));
    out_done_ = true;
    changed_.notify_all();
}

void ChildProcess::read_err(int fd) {
    pump(fd, [&](std::string_view chunk) {
        std::lock_guard lock(mutex_);
        err_.append(chunk);
        changed_.notify_all();
    });
    std::lock_guard lock(mutex_);
    err_done_ = true;
    changed_.notify_all();
}

bool ChildProcess::send(std::string_view text) {
    // A pipe may accept only part of the text, so the loop continues with the rest. Empty text
    // returns true even after the input is closed.
    while (!text.empty()) {
        if (in_ < 0) return false;
        const ssize_t n = ::write(in_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void ChildProcess::close_input() { close_fd(in_); }

std::optional<std::string> ChildProcess::read_line(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return !lines_.empty() || out_done_; };
    if (deadline) {
        // A line already queued is returned even if the deadline has passed, because the condition
        // is checked before giving up.
        if (!changed_.wait_until(lock, *deadline, ready)) return std::nullopt;
    } else {
        changed_.wait(lock, ready);
    }
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

std::string ChildProcess::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

bool ChildProcess::wait_for_err(std::string_view text, Clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return err_done_ || err_.find(text) != std::string::npos; });
    // Searched again because the wait also ends on timeout or end of stream. The whole capture is
    // searched, so text split across two chunks, or received before the call, is found.
    return err_.find(text) != std::string::npos;
}

void ChildProcess::kill(int signal) {
    // After reaping, pid_ is -1, which ::kill would take as every process it may signal; the check
    // also avoids hitting a reused pid.
    if (pid_ > 0) ::kill(pid_, signal);
}

int ChildProcess::wait() {
    if (pid_ > 0) {
        // The readers keep running during this wait, since a child blocked on a full pipe would
        // never exit.
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    stop_readers();
    return status_;
}

bool ChildProcess::exited_by(Clock::time_point deadline) {
    // The descriptor becomes readable when the child exits but does not reap it, leaving the
    // status for wait().
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd < 0) return true;  // cannot watch it: wait() blocks instead
    bool exited = false;
    while (true) {
        // Rounding up keeps the wait from ending early: 0.4 ms left becomes 1, not 0. The clamp
        // below matters because poll treats a negative timeout as endless; a past deadline becomes
        // a single check.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (r < 0 && errno == EINTR) continue;
        exited = r > 0;
        break;
    }
    ::close(fd);
    return exited;
}

void ChildProcess::stop_readers() {
    if (!out_reader_.joinable() && !err_reader_.joinable()) return;
    const std::uint64_t one = 1;
    // Nobody reads the eventfd, so it stays readable and one write wakes both readers.
    [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
}

}  // namespace qv::process_testing
