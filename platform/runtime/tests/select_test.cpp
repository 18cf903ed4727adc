/*
 * Checks that select over several channels serves them fairly and takes a message only from the
 * input it reports. One test fills three queues beforehand and counts what each was given; the
 * other feeds three channels from separate threads and compares everything received with
 * everything sent.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"

namespace qv::runtime {
namespace {

struct Command { int n; };
struct Event { int n; };

// Counts the messages taken per input, indexed by position in the select call. The receivers are
// borrowed so that the caller can look at what is left in them.
Task<std::array<int, 3>> serve(Receiver<Command>& a, Receiver<Event>& b, Receiver<std::string>& c, int rounds) {
    std::array<int, 3> served{};
    for (int i = 0; i < rounds; ++i) {
        auto got = co_await select(a, b, c);
        if (!got) break;
        ++served[got->index()];
    }
    co_return served;
}

TEST(Select, AFloodOfThreeInputsServesEveryInput) {
    auto [ta, ra] = unbounded_channel<Command>();
    auto [tb, rb] = unbounded_channel<Event>();
    auto [tc, rc] = unbounded_channel<std::string>();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(ta.try_send(Command{i}).has_value());
        ASSERT_TRUE(tb.try_send(Event{i}).has_value());
        ASSERT_TRUE(tc.try_send("x").has_value());
    }
    auto served = block_on(serve(ra, rb, rc, 300));
    // An even split of 300 rounds is 100 each, and 90 leaves some slack. A select that favoured
    // its first ready input would give 300, 0, 0.
    for (int n : served) EXPECT_GE(n, 90) << served[0] << " " << served[1] << " " << served[2];
    // The losers kept their messages, in order.
    int expected = served[0];
    while (auto c = ra.try_recv()) EXPECT_EQ(c->n, expected++);
    // served[0] messages were taken from the front, so the rest must start at that number and run
    // to 999. With 100 taken, the loop counts from 100 up to 1000.
    EXPECT_EQ(expected, 1000);
}

Task<std::array<std::vector<int>, 3>> collect(Receiver<Command> a, Receiver<Event> b, Receiver<int> c) {
    std::array<std::vector<int>, 3> got;
    while (auto m = co_await select(a, b, c)) {
        // The index and not the type tells the inputs apart, so two channels of the same type
        // could be handled the same way.
        switch (m->index()) {
        case 0: got[0].push_back(std::get<0>(*m).n); break;
        case 1: got[1].push_back(std::get<1>(*m).n); break;
        default: got[2].push_back(std::get<2>(*m)); break;
        }
    }
    co_return got;
}

TEST(Select, NoMessageIsLostWhileWaitingOnSeveralInputsAcrossThreads) {
    constexpr int n = 3000;
    ThreadPool pool(3, "select-test");
    // Only 4 slots for 3000 messages, so two of the producers keep blocking and being released
    // while select waits; the third never has to wait.
    auto [ta, ra] = bounded_channel<Command>(4);
    auto [tb, rb] = bounded_channel<Event>(4);
    auto [tc, rc] = unbounded_channel<int>();
    auto collected = spawn(pool, collect(std::move(ra), std::move(rb), std::move(rc)));
    // Each thread owns the only sender of its channel, so that input ends when the thread is done.
    std::thread pa([t = std::move(ta)] { for (int i = 0; i < n; ++i) ASSERT_TRUE(t.blocking_send(Command{i}).has_value()); });
    std::thread pb([t = std::move(tb)] { for (int i = 0; i < n; ++i) ASSERT_TRUE(t.blocking_send(Event{i}).has_value()); });
    std::thread pc([t = std::move(tc)] { for (int i = 0; i < n; ++i) ASSERT_TRUE(t.try_send(i).has_value()); });
    pa.join();
    pb.join();
    pc.join();
    auto got = collected.wait().value();  // ends once all three inputs ended
    std::vector<int> all(n);
    for (int i = 0; i < n; ++i) all[static_cast<std::size_t>(i)] = i;
    // Equality with 0 to 2999 rules out lost, repeated and reordered messages at once.
    for (auto& input : got) EXPECT_EQ(input, all);
}

}  // namespace
}  // namespace qv::runtime
