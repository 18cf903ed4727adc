/*
 * Runs build_app_context with a callback that succeeds, one that throws and a stack size no thread
 * can get. Success returns no value, both failures return 101. A temporary file stands in for the
 * error stream, so the message can be read back.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "src/app.hpp"

namespace qv::shell {
namespace {

// What build_app_context wrote to its error stream.
class ErrorStream {
public:
    ErrorStream() : file_(std::tmpfile()) {}
    ~ErrorStream() { std::fclose(file_); }
    std::FILE* get() { return file_; }
    std::string text() {
        // Switching a stream from writing to reading needs a repositioning in between.
        std::rewind(file_);
        std::string out;
        for (int c; (c = std::fgetc(file_)) != EOF;) out.push_back(static_cast<char>(c));
        return out;
    }

private:
    std::FILE* file_;
};

TEST(AppContext, IsBuiltOnAThreadWithAnEightMebibyteStack) {
    ErrorStream err;
    std::size_t stack = 0;
    const auto failed = build_app_context(
        [&] {
            // Deeper than a small default stack would allow.
            volatile char big[6 * 1024 * 1024];
            // Writing both ends touches the array's whole span; volatile keeps the writes.
            big[0] = 1;
            big[sizeof big - 1] = big[0];
            pthread_attr_t attr;
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        },
        err.get());
    EXPECT_FALSE(failed.has_value());
    // Set on the new thread, read after the call has returned.
    EXPECT_GE(stack, kContextStackBytes);
    EXPECT_EQ(err.text(), "");
}

TEST(AppContext, FailuresEndStartUpWithCode101AndTheirMessage) {
    ErrorStream thrown;
    EXPECT_EQ(build_app_context([] { throw std::runtime_error("no page table"); }, thrown.get()), 101);
    EXPECT_EQ(thrown.text(), "the generated application context failed during creation: no page table\n");

    ErrorStream refused;
    bool ran = false;
    // 2^62 bytes exceed the address space, so thread creation fails before the callback can run.
    EXPECT_EQ(build_app_context([&] { ran = true; }, refused.get(), std::size_t{1} << 62), 101);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(refused.text().starts_with("unable to create thread with 8MiB stack: ")) << refused.text();
}

}  // namespace
}  // namespace qv::shell
