/*
 * Exercises bounded and unbounded channels: when a send parks, how it is released, and what each
 * side sees once the other has gone or the channel is closed. Small coroutines wrap send and recv,
 * and a ManualExecutor runs them step by step, so a test can look at a task while it is parked. A
 * send that fails must return its message, which is why results are passed out of the coroutines
 * and inspected by the test. Real threads cover the blocking calls and the cases where either side
 * may come first.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"

namespace qv::runtime {
namespace {

// The sender is taken by value, so the task keeps the channel open from its side for as long as it
// is parked.
Task<std::expected<void, SendError<int>>> send_one(Sender<int> tx, int v) { co_return co_await tx.send(v); }

TEST(BoundedChannel, SendOnFullChannelParksUntilOneReceive) {
    ManualExecutor ex;
    auto [tx, rx] = bounded_channel<int>(100);
    for (int i = 1; i <= 100; ++i) ASSERT_TRUE(tx.try_send(i).has_value());

    // The queue holds its full 100 messages, so this send cannot finish yet.
    auto parked = spawn(ex, send_one(tx, 101));
    ex.run_until_idle();
    EXPECT_FALSE(parked.is_finished());
    EXPECT_EQ(ex.queued(), 0u);  // parked: nothing left to run, no thread held
    auto full = tx.try_send(999);
    ASSERT_FALSE(full.has_value());
    EXPECT_TRUE(full.error().is_full());
    EXPECT_EQ(full.error().value, 999);

    // Taking 1 frees one slot and 101 moves in behind 100, so the loop below reads 2 to 101
    // without a gap.
    ASSERT_EQ(rx.try_recv().value(), 1);
    ex.run_until_idle();
    ASSERT_TRUE(parked.is_finished());
    // Two layers of expected: the outer one says whether the task itself failed, the inner one is
    // the result of the send.
    EXPECT_TRUE(parked.wait()->has_value());

    for (int i = 2; i <= 101; ++i) ASSERT_EQ(rx.try_recv().value(), i);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
}

TEST(BoundedChannel, ParkedSendsCompleteInTheOrderTheyParked) {
    ManualExecutor ex;
    auto [tx, rx] = bounded_channel<int>(1);
    ASSERT_TRUE(tx.try_send(0).has_value());
    std::vector<JoinHandle<std::expected<void, SendError<int>>>> sends;
    // 0 fills the only slot, so sends 1 to 5 all park. Running the executor after each spawn fixes
    // the order in which they do.
    for (int i = 1; i <= 5; ++i) {
        sends.push_back(spawn(ex, send_one(tx, i)));
        ex.run_until_idle();
    }
    // Each receive makes room for one parked send, so the values come out as 0, 1, 2 and so on to
    // 5.
    for (int i = 0; i <= 5; ++i) {
        ASSERT_EQ(rx.try_recv().value(), i);
        ex.run_until_idle();
    }
    for (auto& s : sends) EXPECT_TRUE(s.wait()->has_value());
}

// The payload is move-only, so the pointer that comes back from a failed send is the message
// itself and not a copy.
Task<std::expected<void, SendError<std::unique_ptr<int>>>> send_ptr(Sender<std::unique_ptr<int>> tx, int v) {
    co_return co_await tx.send(std::make_unique<int>(v));
}

TEST(BoundedChannel, ReceiverDropHandsEverySendItsMessageBack) {
    ManualExecutor ex;
    auto [tx, rx] = bounded_channel<std::unique_ptr<int>>(1);
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)).has_value());
    auto parked = spawn(ex, send_ptr(tx, 2));
    ex.run_until_idle();
    ASSERT_FALSE(parked.is_finished());

    { auto gone = std::move(rx); }
    // The receiver died at the brace above. Senders see that at once, before the parked task has
    // had a chance to resume.
    EXPECT_TRUE(tx.is_closed());
    ex.run_until_idle();

    auto pending = parked.wait().value();
    ASSERT_FALSE(pending.has_value());
    EXPECT_EQ(*pending.error().value, 2);
    EXPECT_STREQ(pending.error().what(), "channel closed");
    EXPECT_EQ(fmt::format("{}", pending.error()), "channel closed");

    // With no receiver left, waiting for room would last forever, so a blocking send has to fail
    // straight away; the awaited and the immediate send below do the same.
    auto later = tx.blocking_send(std::make_unique<int>(3));
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(*later.error().value, 3);

    auto later_async = block_on(send_ptr(tx, 4));
    ASSERT_FALSE(later_async.has_value());
    EXPECT_EQ(*later_async.error().value, 4);

    auto tried = tx.try_send(std::make_unique<int>(5));
    ASSERT_FALSE(tried.has_value());
    EXPECT_TRUE(tried.error().is_closed());
    EXPECT_EQ(*tried.error().value, 5);
}

TEST(BoundedChannel, ReceiverDropReleasesABlockedSenderThread) {
    auto [tx, rx] = bounded_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1).has_value());
    std::expected<void, SendError<int>> result;
    // The thread gets its own copy of the sender but writes `result` by reference, so the test may
    // read it only after join().
    std::thread sender([&, tx = tx] { result = tx.blocking_send(2); });
    // Whether the sender parked before or after the drop, it must fail with its value back.
    { auto gone = std::move(rx); }
    sender.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().value, 2);
}

// The receiver is borrowed so that the test can go on using it afterwards. The loop ends when
// recv() yields an empty optional, which marks the end of the channel.
Task<std::vector<int>> drain(Receiver<int>& rx) {
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
}

TEST(Channel, ReceiverSeesTheEndOnlyWhenEverySenderIsGoneAndTheQueueIsEmpty) {
    ManualExecutor ex;
    auto [tx, rx] = unbounded_channel<int>();
    auto tx2 = tx;
    ASSERT_TRUE(tx.try_send(1).has_value());
    // Assigning an empty Sender drops this one's share. tx2 still lives, so the drained queue
    // reports empty and not closed.
    tx = Sender<int>();  // one of two senders gone
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);

    auto received = spawn(ex, drain(rx));
    ex.run_until_idle();  // parks on an empty, open channel
    ASSERT_FALSE(received.is_finished());
    // 2 and 3 are queued and the last sender goes before the parked task runs again, so it must
    // deliver both before it sees the end.
    ASSERT_TRUE(tx2.try_send(2).has_value());
    ASSERT_TRUE(tx2.try_send(3).has_value());
    { auto last = std::move(tx2); }
    ex.run_until_idle();
    ASSERT_TRUE(received.is_finished());
    EXPECT_EQ(received.wait().value(), (std::vector<int>{2, 3}));
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);
    EXPECT_EQ(rx.blocking_recv(), std::nullopt);
}

TEST(Channel, CloseEndsTheChannelForEverySenderOnceTheQueueIsTaken) {
    ManualExecutor ex;
    auto [tx, rx] = bounded_channel<int>(1);
    const auto kept = tx;  // another sender, still alive after the close
    ASSERT_TRUE(tx.try_send(1).has_value());
    // 1 occupies the only slot, so 2 parks; closing must then release it without putting it in the
    // queue.
    auto parked = spawn(ex, send_one(kept, 2));
    ex.run_until_idle();
    ASSERT_FALSE(parked.is_finished());

    // Closing through one sender acts on the channel as a whole, so `kept` is refused as well.
    tx.close();
    ex.run_until_idle();
    ASSERT_TRUE(parked.is_finished());
    auto refused = parked.wait().value();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().value, 2);
    EXPECT_TRUE(kept.is_closed());
    const auto late = kept.try_send(3);
    ASSERT_FALSE(late.has_value());
    EXPECT_FALSE(late.error().is_full());
    EXPECT_FALSE(kept.blocking_send(4).has_value());

    EXPECT_EQ(rx.try_recv().value(), 1);  // what was queued is still taken
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);
    EXPECT_EQ(rx.blocking_recv(), std::nullopt);
}

TEST(Channel, CloseWakesAWaitingReceiver) {
    auto [tx, rx] = unbounded_channel<int>();
    // The close may come before or after the thread starts to wait, and both must end in nullopt.
    // tx stays alive, so the end comes from close() and not from a lost sender.
    std::thread receiver([rx = std::move(rx)]() mutable { EXPECT_EQ(rx.blocking_recv(), std::nullopt); });
    tx.close();
    receiver.join();

    ManualExecutor ex;
    auto [tx2, rx2] = unbounded_channel<int>();
    auto received = spawn(ex, drain(rx2));
    ex.run_until_idle();  // parks on an empty, open channel
    ASSERT_FALSE(received.is_finished());
    tx2.close();
    ex.run_until_idle();
    ASSERT_TRUE(received.is_finished());
    EXPECT_TRUE(received.wait().value().empty());
}

Task<int> send_many(Sender<int> tx, int n) {
    // EXPECT and not ASSERT, because a failing ASSERT does a plain return, which a coroutine may
    // not contain.
    for (int i = 0; i < n; ++i) EXPECT_TRUE((co_await tx.send(i)).has_value());
    co_return n;
}

TEST(UnboundedChannel, SendNeverWaits) {
    auto [tx, rx] = unbounded_channel<int>();
    // Nothing is received until block_on returns, so a send that waited for room would hang here.
    EXPECT_EQ(block_on(send_many(tx, 10000)), 10000);
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(rx.try_recv().value(), i);
}

Task<void> produce(Sender<std::pair<int, int>> tx, int producer, int n) {
    for (int i = 0; i < n; ++i) EXPECT_TRUE((co_await tx.send({producer, i})).has_value());
}

// A message is a producer and its running number, and next[p] is the number due from producer p.
// Producers may interleave freely, but each one's numbers must arrive as 0, 1, 2 and so on.
Task<std::vector<int>> consume(Receiver<std::pair<int, int>> rx, int producers) {
    std::vector<int> next(static_cast<std::size_t>(producers), 0);
    while (auto m = co_await rx.recv()) {
        EXPECT_EQ(m->second, next[static_cast<std::size_t>(m->first)]) << "producer " << m->first;
        ++next[static_cast<std::size_t>(m->first)];
    }
    co_return next;
}

TEST(BoundedChannel, ManyProducersAcrossThreadsKeepEachProducersOrder) {
    constexpr int producers = 6, per_producer = 5000;
    ThreadPool pool(4, "chan-test");
    // Room for 8 against 6 * 5000 = 30000 messages, so producers keep running into a full queue.
    auto [tx, rx] = bounded_channel<std::pair<int, int>>(8);
    auto consumer = spawn(pool, consume(std::move(rx), producers));
    std::vector<std::thread> blocking;
    for (int p = 0; p < producers; ++p) {
        // Producers 0, 2 and 4 are tasks on the pool; 1, 3 and 5 block threads of their own, so
        // both kinds of waiting sender share one queue.
        if (p % 2 == 0) {
            spawn(pool, produce(tx, p, per_producer));
        } else {
            blocking.emplace_back([p, tx = tx] {
                for (int i = 0; i < per_producer; ++i) ASSERT_TRUE(tx.blocking_send({p, i}).has_value());
            });
        }
    }
    // The test's own sender has to go too, or the consumer would never see the end and wait()
    // below would not return.
    tx = {};
    for (auto& t : blocking) t.join();
    auto counts = consumer.wait();
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(*counts, std::vector<int>(producers, per_producer));
}

}  // namespace
}  // namespace qv::runtime
