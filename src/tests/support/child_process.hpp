// A child process for tests and benchmarks: started with its own argv,
// environment and working folder; standard input a pipe; standard output a
// pipe read line by line (or a file, or the caller's); standard error
// captured in memory (or a file, or the caller's). POSIX only.
//
// Standard output and standard error are read by threads of their own as the
// child writes, so a child that writes a lot never blocks on a full pipe
// while the test waits for something else.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::process_testing {

using namespace std::chrono_literals;

// Where one of the child's output streams goes.
struct Output {
    enum class To {
        Pipe,     // read by the test: lines of standard output, or standard error captured in memory
        Inherit,  // the caller's own stream
        File,     // `path`, truncated first unless `append`
        Stdout,   // standard error only: wherever standard output goes
    };
    To to = To::Pipe;
    std::filesystem::path path{};
    bool append = false;

    static Output pipe() { return {}; }
    static Output inherit() { return {To::Inherit, {}, false}; }
    static Output file(std::filesystem::path path, bool append = false) { return {To::File, std::move(path), append}; }
    static Output to_stdout() { return {To::Stdout, {}, false}; }
};

struct ChildOptions {
    // argv[0] is the program: a path, or a name looked up on the caller's PATH.
    std::vector<std::string> argv{};
    // "NAME=value" entries; nullopt: the caller's environment when started.
    std::optional<std::vector<std::string>> env{};
    // Empty: the caller's working folder.
    std::filesystem::path cwd{};
    Output out = Output::pipe();
    Output err = Output::pipe();
    // The child leads a process group of its own (signals still go to it alone).
    bool own_process_group = false;
    // On destruction standard input is closed, then this signal (0: none) is
    // sent; a child still running after `stop_grace` is killed with SIGKILL.
    int stop_signal = 0;
    std::chrono::milliseconds stop_grace = 30s;
};

// The caller's environment without the entries whose "NAME=value" text starts
// with one of `drop` (e.g. "XDG_" or "PULSE_SERVER=").
std::vector<std::string> inherited_env(std::initializer_list<std::string_view> drop = {});

// One started child. send, close_input, read_line, kill and wait belong to one
// thread at a time; err and wait_for_err may be called from any thread.
// The destructor stops the child (see ChildOptions) and joins the readers:
// it never leaves a child running or a thread behind.
class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    // Throws std::system_error when the child cannot be started (no such
    // program, no such working folder, an output file that cannot be opened).
    explicit ChildProcess(ChildOptions options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Writes all of `text` to standard input; false when it is closed (or the
    // child no longer reads it).
    bool send(std::string_view text);
    // Closes standard input: the child reads its end.
    void close_input();

    // The next line of standard output without its line break (a last line
    // without one is returned too). Nullopt at the end of the output, or when
    // `deadline` passes first; without a deadline waits as long as it takes.
    std::optional<std::string> read_line(std::optional<Clock::time_point> deadline = std::nullopt);

    // Standard error so far (captured only with Output::pipe()).
    std::string err() const;
    // Waits until standard error holds `text`; false when the deadline passes
    // or standard error ends first.
    bool wait_for_err(std::string_view text, Clock::time_point deadline) const;

    // Sends `signal` to the child if it has not been waited for yet.
    void kill(int signal);
    // Waits for the child's exit; the raw wait status (the same status again
    // on later calls). The readers then take what is left in the pipes and end.
    int wait();

private:
    struct Stream {
        int fd = -1;
        std::thread reader;
    };
    void start(const ChildOptions& options);
    void read_out(int fd);
    void read_err(int fd);
    // Reads `fd` into `take` until its end, or until stop_readers() and
    // nothing more is buffered.
    template <class Take>
    void pump(int fd, Take take);
    bool exited_by(Clock::time_point deadline);
    void stop_readers();

    pid_t pid_ = -1;
    int status_ = -1;
    int in_ = -1;
    int stop_ = -1;  // eventfd: readers drain and end
    std::thread out_reader_;
    std::thread err_reader_;
    int stop_signal_ = 0;
    std::chrono::milliseconds stop_grace_;

    // Guards everything below; lines_ and out_done_ are standard output,
    // err_ and err_done_ standard error.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<std::string> lines_;
    bool out_done_ = false;
    std::string err_;
    bool err_done_ = false;
};

}  // namespace qv::process_testing
