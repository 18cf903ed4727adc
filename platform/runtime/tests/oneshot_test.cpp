/*
 * Follows a single value from a oneshot sender to its receiver, and what each end learns when the
 * other is dropped first. The receiver is moved into a small coroutine that awaits it, or is asked
 * directly from the test's thread.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "platform/runtime/runtime.hpp"

namespace qv::runtime {
namespace {

Task<std::expected<int, RecvError>> await_reply(OneshotReceiver<int> rx) { co_return co_await rx; }

TEST(Oneshot, ParkedReceiverGetsTheValue) {
    ManualExecutor ex;
    auto [tx, rx] = oneshot<int>();
    auto reply = spawn(ex, await_reply(std::move(rx)));
    ex.run_until_idle();
    ASSERT_FALSE(reply.is_finished());
    // The send succeeds while the receiver is parked, but the task picks up the 7 only when the
    // executor runs again.
    ASSERT_TRUE(tx.send(7).has_value());
    ex.run_until_idle();
    EXPECT_EQ(reply.wait().value(), 7);
}

TEST(Oneshot, DroppedSenderGivesClosed) {
    ManualExecutor ex;
    auto [tx, rx] = oneshot<int>();
    auto reply = spawn(ex, await_reply(std::move(rx)));
    ex.run_until_idle();
    { auto unused = std::move(tx); }
    ex.run_until_idle();
    auto got = reply.wait().value();
    ASSERT_FALSE(got.has_value());
    EXPECT_STREQ(got.error().what(), "closed");

    auto [tx2, rx2] = oneshot<int>();
    // Assigning an empty sender destroys the one moved into the lambda. This may happen before or
    // after blocking_recv() starts to wait, and both must give "closed".
    std::thread dropper([t = std::move(tx2)]() mutable { t = OneshotSender<int>(); });
    auto blocking = rx2.blocking_recv();
    dropper.join();
    ASSERT_FALSE(blocking.has_value());
    EXPECT_EQ(fmt::format("{}", blocking.error()), "closed");
}

TEST(Oneshot, SendToAGoneReceiverHandsTheValueBack) {
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    // The unique_ptr cannot be copied, so the 3 that comes back is the very value that was
    // offered.
    auto sent = tx.send(std::make_unique<int>(3));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(*sent.error().value, 3);
}

TEST(Oneshot, ValueSentBeforeTheReceiverAsksIsKept) {
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
    ASSERT_TRUE(tx.send(5).has_value());
    EXPECT_EQ(block_on(await_reply(std::move(rx))).value(), 5);
}

}  // namespace
}  // namespace qv::runtime
