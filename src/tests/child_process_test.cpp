// The child-process kit the other tests start programs with, driven with /bin/sh.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "src/tests/support/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using qv::process_testing::ChildOptions;
using qv::process_testing::ChildProcess;
using qv::process_testing::Output;
using Clock = ChildProcess::Clock;
using namespace std::chrono_literals;

// Runs the script with standard streams left at the kit's defaults, which the tests read and write
// through the ChildProcess.
ChildOptions sh(const std::string& script) { return {.argv = {"sh", "-c", script}}; }

class ChildProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qv-child-process-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(ChildProcessTest, LinesErrorsEnvironmentFolderAndExitStatus) {
    auto options = sh(R"sh(read x; echo "got $x"; echo "$GREETING ${HOME-none} $(pwd)"; echo oops >&2;
                          printf 'a\nb'; exit 3)sh");
    // The list replaces the inherited environment: HOME is unset in the child, so the script
    // prints "none". PATH has to be given again.
    options.env = {"GREETING=hi", "PATH=/usr/bin:/bin"};
    options.cwd = dir_;
    ChildProcess child(std::move(options));
    // The line break matters: the script's `read` waits for it.
    ASSERT_TRUE(child.send("there\n"));
    EXPECT_EQ(child.read_line(), "got there");
    // The temporary folder may be reached through a symbolic link, while pwd prints the resolved
    // path.
    EXPECT_EQ(child.read_line(), "hi none " + fs::canonical(dir_).string());
    EXPECT_EQ(child.read_line(), "a");
    EXPECT_EQ(child.read_line(), "b");  // the last line, without a line break
    EXPECT_EQ(child.read_line(), std::nullopt);
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(child.err(), "oops\n");
    // A process can be reaped only once, so a second wait has to return the status kept from the
    // first.
    EXPECT_EQ(child.wait(), status);
}

TEST_F(ChildProcessTest, DeadlinesEndWaitsWhileTheChildRuns) {
    ChildProcess child(sh("echo ready >&2; cat"));
    EXPECT_TRUE(child.wait_for_err("ready", Clock::now() + 10s)) << child.err();
    EXPECT_FALSE(child.wait_for_err("never", Clock::now() + 20ms));
    // None can mean the deadline as well as the end of output. Here it is the deadline, and the
    // next line is still received.
    EXPECT_EQ(child.read_line(Clock::now() + 20ms), std::nullopt);
    ASSERT_TRUE(child.send("echoed\n"));
    EXPECT_EQ(child.read_line(Clock::now() + 10s), "echoed");
    // cat sees the end of its input, stops and lets the shell exit with 0.
    child.close_input();
    EXPECT_EQ(child.read_line(), std::nullopt);
    EXPECT_FALSE(child.send("late\n"));
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(ChildProcessTest, KillEndsTheChildWithTheSignal) {
    // exec replaces the shell with cat, so the signal meets the very process that is waited for.
    ChildProcess child(sh("exec cat"));
    child.kill(SIGTERM);
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST_F(ChildProcessTest, TheDestructorKillsAChildThatIgnoresItsStopSignal) {
    pid_t pid = -1;
    {
        auto options = sh(R"(trap "" TERM; echo trapped; while :; do :; done)");
        // The shell ignores this signal, so after the 50 ms of grace only a forced kill can end
        // the loop.
        options.stop_signal = SIGTERM;
        options.stop_grace = 50ms;
        ChildProcess child(std::move(options));
        // Waits until the trap is set; a signal sent earlier would simply end the shell.
        ASSERT_EQ(child.read_line(), "trapped");
        pid = child.pid();
    }
    // Reaped: no such process any more.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(ChildProcessTest, WaitReturnsWhileAGrandchildHoldsTheOutputOpen) {
    // The background sleep inherits both outputs and keeps them open for 1000 s. Waiting for their
    // end would hang, so the shell's own exit has to be enough.
    ChildProcess child(sh("sleep 1000 & echo $!; echo left >&2"));
    const auto grandchild = child.read_line();
    ASSERT_TRUE(grandchild);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.err(), "left\n");
    EXPECT_EQ(child.read_line(), std::nullopt);
    ::kill(std::stoi(*grandchild), SIGKILL);
}

TEST_F(ChildProcessTest, OutputsGoToFilesTruncatedOrAppended) {
    const fs::path log = dir_ / "log";
    // The first round truncates the file, the second appends, which gives the two lines twice.
    for (bool append : {false, true}) {
        auto options = sh("echo out; echo err >&2");
        options.out = Output::file(log, append);
        options.err = Output::to_stdout();
        ChildProcess child(std::move(options));
        // Output sent to a file leaves no pipe to read from.
        EXPECT_EQ(child.read_line(), std::nullopt);
        EXPECT_EQ(child.wait(), 0);
    }
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "out\nerr\nout\nerr\n");
}

TEST_F(ChildProcessTest, AChildThatCannotStartThrows) {
    // Each failure happens at a different step: finding the program, entering its folder or
    // opening its log. All must reach the caller as an exception from the constructor, not as an
    // exit status.
    struct Case {
        const char* what;
        ChildOptions options;
    } cases[] = {
        {"no such program", {.argv = {"qv-no-such-program"}}},
        {"no such file", {.argv = {(dir_ / "missing").string()}}},
        {"no such folder", {.argv = {"true"}, .cwd = dir_ / "missing"}},
        {"no folder for the log", {.argv = {"true"}, .err = Output::file(dir_ / "missing" / "log")}},
    };
    for (auto& c : cases) {
        try {
            ChildProcess child(std::move(c.options));
            ADD_FAILURE() << c.what << ": started";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), ENOENT) << c.what << ": " << e.what();
        }
    }
}

}  // namespace
