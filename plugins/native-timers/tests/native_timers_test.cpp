/*
 * Drives the timers from the test thread: TestRuntime moves a manual clock, which hands due
 * deadlines to a manual executor, and running that executor emits the events. NativeTimersTest
 * calls the timer object directly and compares what a recording emitter collected, while
 * TimersPluginTest goes through command names and JSON arguments in a fake host. Further tests
 * take the deadline arithmetic, the cancel token and the firing function on their own. Time stands
 * still between calls to advance(), so the exact millisecond of an event can be checked. The
 * concurrency test starts and clears from several threads, but moves the clock after they have
 * been joined.
 */
#include "plugins/native-timers/native_timers.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/host/host.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "plugins/native-timers/runtime_scheduler.hpp"

namespace qv::native_timers {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::HasSubstr;

// This is 2^64 - 1, which lies above the largest signed 64-bit count, so a delay of this size
// cannot simply be converted to a chrono duration.
constexpr std::uint64_t kMaxU64 = 18446744073709551615ULL;

// Records every emitted event as "<name> <compact payload>".
class RecordingEmitter {
public:
    // The returned function keeps a plain pointer to this recorder, so the recorder has to outlive
    // whatever emits through it.
    EmitFn fn() {
        return [this](std::string_view event, const nlohmann::ordered_json& payload)
                   -> std::expected<void, std::string> {
            std::lock_guard lock(mutex_);
            // Recording comes before the failure check, so a refused event still shows up in
            // take() and tests can count attempts.
            events_.push_back(std::string(event) + " " + payload.dump());
            if (fail_) {
                return std::unexpected("window closed");
            }
            return {};
        };
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        // The exchange empties the list, so each call gives just the events since the previous one
        // and a test can check one stretch of time after another.
        return std::exchange(events_, {});
    }
    void set_failing(bool fail) {
        std::lock_guard lock(mutex_);
        fail_ = fail;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
    bool fail_ = false;
};

// Builds the exact text the recorder stores, so the key order matters: ordered_json dumps timerId
// before isInterval only if they were inserted that way.
std::string fired(std::uint64_t id, bool interval) {
    return "native-timers:timer_fired {\"timerId\":" + std::to_string(id) +
           ",\"isInterval\":" + (interval ? "true" : "false") + "}";
}

// The real timer queue on a hand-moved clock, with timer jobs run by the
// test thread: advance() moves the clock and runs everything that is due.
class TestRuntime {
public:
    void advance(std::chrono::milliseconds d) {
        // The clock has to move first, because that is what turns due deadlines into jobs; run the
        // other way round, those jobs would still be waiting on return.
        clock_.advance(d);
        executor_.run_until_idle();
    }
    // Moves the clock only: the due timers' jobs wait in the executor.
    void advance_clock(std::chrono::milliseconds d) { clock_.advance(d); }
    // Counts deadlines in the timer queue, not jobs in the executor. A one-shot that is due but
    // has not run yet is therefore no longer counted.
    std::size_t pending() const { return queue_.pending(); }
    std::shared_ptr<TimerScheduler> scheduler() { return scheduler_; }
    runtime::ManualExecutor& executor() { return executor_; }
    runtime::TimerQueue& queue() { return queue_; }

private:
    // Declaration order matters here: the queue is built on the clock, and the scheduler on the
    // queue and the executor, so each must exist before its user and is destroyed after it.
    runtime::ManualClock clock_;
    runtime::TimerQueue queue_{clock_, "test-timers"};
    runtime::ManualExecutor executor_;
    std::shared_ptr<TimerScheduler> scheduler_ = make_runtime_scheduler(queue_, executor_);
};

class NativeTimersTest : public ::testing::Test {
protected:
    TestRuntime rt;
    // Points at rt itself, so moving time through either name moves the same clock.
    TestRuntime* clock = &rt;
    RecordingEmitter events;
    // Comes last because its initialiser uses both events and rt; destruction in reverse order
    // also keeps those two alive until the timers are gone.
    NativeTimers timers{std::make_shared<TimerEnv>(TimerEnv{events.fn(), rt.scheduler()})};
};

TEST_F(NativeTimersTest, TimeoutFiresOnceAtItsDeadlineAndLeavesTheTable) {
    EXPECT_EQ(timers.set_timeout({7, 250}).timeout_id, 7u);
    // One millisecond short of the deadline of 250: nothing may fire yet, and the entry must still
    // be in the table.
    clock->advance(249ms);
    EXPECT_TRUE(events.take().empty());
    EXPECT_TRUE(timers.timers().contains(7));
    clock->advance(1ms);
    EXPECT_THAT(events.take(), ElementsAre(fired(7, false)));
    EXPECT_FALSE(timers.timers().contains(7));
    // A long further wait shows that the timeout does not repeat.
    clock->advance(10s);
    EXPECT_TRUE(events.take().empty());
    EXPECT_EQ(clock->pending(), 0u);
}

TEST_F(NativeTimersTest, ZeroTimeoutFiresOnceAtOnce) {
    timers.set_timeout({3, 0});
    // Time does not move, but the call still runs the executor, where firing jobs are carried out.
    clock->advance(0ms);
    EXPECT_THAT(events.take(), ElementsAre(fired(3, false)));
    EXPECT_EQ(timers.timers().size(), 0u);
}

TEST_F(NativeTimersTest, IntervalFiresEveryPeriodFromItsStartUntilCleared) {
    EXPECT_EQ(timers.set_interval({9, 100}).interval_id, 9u);
    // The first tick belongs one full period after the start, unlike a zero timeout, which is due
    // immediately.
    clock->advance(0ms);
    EXPECT_TRUE(events.take().empty()) << "no event at the start";
    clock->advance(100ms);
    clock->advance(100ms);
    EXPECT_THAT(events.take(), ElementsAre(fired(9, true), fired(9, true)));
    EXPECT_TRUE(timers.timers().contains(9));

    // Stops halfway between the ticks at 200 and 300 ms, so the tick at 300 would fall into the
    // following second if the clear had failed.
    clock->advance(50ms);
    timers.clear_interval({9});
    clock->advance(1s);
    EXPECT_TRUE(events.take().empty());
    EXPECT_FALSE(timers.timers().contains(9));
    EXPECT_EQ(clock->pending(), 0u);
}

TEST_F(NativeTimersTest, OverdueIntervalTicksComeInABurstAndKeepThePhase) {
    timers.set_interval({1, 100});
    // A single jump over three deadlines must give three events, not one merged event. The next
    // tick is then due at 400, counted from the start, and not at 450, counted from the late run.
    clock->advance(350ms);  // held up past the ticks at 100, 200 and 300
    EXPECT_EQ(events.take().size(), 3u);
    clock->advance(49ms);  // 399
    EXPECT_TRUE(events.take().empty());
    clock->advance(1ms);  // 400: still on the start's phase
    EXPECT_EQ(events.take().size(), 1u);
}

TEST_F(NativeTimersTest, ZeroIntervalTicksEveryMillisecond) {
    timers.set_interval({4, 0});
    // A period of 0 behaves as 1 ms, so 3 ms give three ticks. With a true zero period the next
    // deadline would never move past the current time and the catching up would not end.
    clock->advance(3ms);
    EXPECT_EQ(events.take().size(), 3u);
    timers.clear_timeout({4});
    clock->advance(3ms);
    EXPECT_TRUE(events.take().empty());
}

// Either clear stops a timer of either kind: one id space.
struct ClearCase {
    // Also becomes the suffix of the test name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    // True starts an interval, false a timeout.
    bool interval;
    bool clear_with_interval_op;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes.
void PrintTo(const ClearCase& c, std::ostream* os) { *os << c.name; }

// Joins the fixture to the parameter, so each case starts with its own runtime, recorder and empty
// timer table.
class ClearAnyKind : public NativeTimersTest, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(ClearAnyKind, StopsTheTimerBeforeItFires) {
    const auto& c = GetParam();
    if (c.interval) {
        timers.set_interval({5, 100});
    } else {
        timers.set_timeout({5, 100});
    }
    // The clear comes in the last millisecond before the deadline at 100.
    clock->advance(99ms);
    if (c.clear_with_interval_op) {
        timers.clear_interval({5});
    } else {
        timers.clear_timeout({5});
    }
    clock->advance(1s);
    EXPECT_TRUE(events.take().empty());
    EXPECT_EQ(timers.timers().size(), 0u);
    EXPECT_EQ(clock->pending(), 0u) << "a cleared timer holds no deadline";
}

// Covers both timer kinds against both clear operations, four pairs in all, for each TEST_P of
// this class.
INSTANTIATE_TEST_SUITE_P(Kinds, ClearAnyKind,
                         ::testing::Values(ClearCase{"timeout_by_clear_timeout", false, false},
                                           ClearCase{"timeout_by_clear_interval", false, true},
                                           ClearCase{"interval_by_clear_timeout", true, false},
                                           ClearCase{"interval_by_clear_interval", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A clear that lands after the deadline was taken from the timer queue,
// while the firing job still waits for a worker, stops the event all the same.
TEST_P(ClearAnyKind, StopsATimerWhoseFiringIsAlreadyQueued) {
    const auto& c = GetParam();
    if (c.interval) {
        timers.set_interval({5, 100});
    } else {
        timers.set_timeout({5, 100});
    }
    // Moves the clock without running the executor, which holds the firing between leaving the
    // queue and emitting.
    rt.advance_clock(100ms);
    // This holds for the interval too: its next deadline is not in the queue while the current
    // firing still waits to run.
    ASSERT_EQ(clock->pending(), 0u) << "the deadline has left the queue";
    if (c.clear_with_interval_op) {
        timers.clear_interval({5});
    } else {
        timers.clear_timeout({5});
    }
    // The waiting job runs now and must find its timer cleared. The further second shows that an
    // interval did not schedule itself again either.
    rt.executor().run_until_idle();
    clock->advance(1s);
    EXPECT_TRUE(events.take().empty());
    EXPECT_EQ(timers.timers().size(), 0u);
}

TEST_F(NativeTimersTest, ClearingAnUnknownOrFinishedIdChangesNothing) {
    timers.clear_timeout({11});
    timers.set_timeout({12, 10});
    clock->advance(10ms);
    EXPECT_THAT(events.take(), ElementsAre(fired(12, false)));
    // Id 12 has already fired and left the table, so there is nothing for this clear to find.
    timers.clear_interval({12});
    timers.set_interval({13, 10});
    // Clears an id that was never started while 13 is running, which must not disturb 13.
    timers.clear_timeout({14});
    clock->advance(10ms);
    EXPECT_THAT(events.take(), ElementsAre(fired(13, true)));
    EXPECT_TRUE(timers.timers().contains(13));
}

TEST_F(NativeTimersTest, StartingUnderARunningIdReplacesTheOldTimer) {
    timers.set_timeout({7, 100});
    clock->advance(60ms);
    // The replacement starts at 60 ms, so its first tick is due at 60 + 50 = 110, while the old
    // timeout was due at 100.
    EXPECT_EQ(timers.set_interval({7, 50}).interval_id, 7u);
    clock->advance(40ms);  // the timeout's deadline passes: nothing
    EXPECT_TRUE(events.take().empty());
    clock->advance(10ms);  // 50 ms after the interval's own start
    EXPECT_THAT(events.take(), ElementsAre(fired(7, true)));
    // One deadline remains, the interval's next tick; the replaced timeout must not have left its
    // own behind.
    EXPECT_EQ(clock->pending(), 1u);
}

TEST_F(NativeTimersTest, ClearThenStartUnderTheSameIdRunsTheNewTimer) {
    timers.set_timeout({8, 100});
    timers.clear_timeout({8});
    // Both timers share the id and the deadline. Exactly one event shows that the clear stuck to
    // the first timer and did not carry over to the second.
    timers.set_timeout({8, 100});
    clock->advance(100ms);
    EXPECT_THAT(events.take(), ElementsAre(fired(8, false)));
}

TEST_F(NativeTimersTest, VeryLargeDelaysSaturateInsteadOfWrapping) {
    timers.set_timeout({1, kMaxU64});
    timers.set_interval({2, kMaxU64});
    // About 1.8e16 ms fits a signed 64-bit count of milliseconds, but not one of nanoseconds, so
    // this catches an overflow in the unit conversion rather than in the first cast.
    timers.set_timeout({3, kMaxU64 / 1000});
    // A hundred years is about 3.15e18 ns, still below the signed 64-bit limit of about 9.2e18, so
    // the step itself stays representable.
    clock->advance(24h * 365 * 100);
    EXPECT_TRUE(events.take().empty());
    EXPECT_EQ(timers.timers().size(), 3u);
    timers.clear_timeout({1});
    timers.clear_timeout({2});
    timers.clear_timeout({3});
    EXPECT_EQ(clock->pending(), 0u);
}

TEST(SaturatingDeadline, StopsAtTheLargestTimePoint) {
    using TP = TimerScheduler::TimePoint;
    const TP start{std::chrono::hours(1)};
    // The last two arguments are multiplied and taken as milliseconds after the start: 3 x 100
    // gives 300 ms, and 0 x 100 gives the start itself.
    EXPECT_EQ(saturating_deadline(start, 3, 100), start + 300ms);
    EXPECT_EQ(saturating_deadline(start, 0, 100), start);
    // Here the product still fits into 64 bits, but the time point does not; in the next check the
    // product itself is already too large.
    EXPECT_EQ(saturating_deadline(start, 1, std::numeric_limits<std::int64_t>::max()), TP::max());
    EXPECT_EQ(saturating_deadline(start, kMaxU64, 2), TP::max());
}

TEST_F(NativeTimersTest, AFailedEmitIsLoggedAndTheTimerGoesOn) {
    events.set_failing(true);
    timers.set_timeout({1, 10});
    timers.set_interval({2, 10});
    // The timeout is tried at 10 ms and the interval at 10 and 20 ms. A refused event must neither
    // keep the one-shot in the table nor end the interval.
    clock->advance(20ms);
    EXPECT_EQ(events.take().size(), 3u) << "one timeout and two interval events were attempted";
    EXPECT_FALSE(timers.timers().contains(1));
    EXPECT_TRUE(timers.timers().contains(2));
}

// The firing of a one-shot that was replaced in the meantime must leave the
// newer timer's entry alone.
TEST(OneShotFiring, RemovesOnlyItsOwnEntry) {
    RecordingEmitter events;
    TestRuntime rt;
    TimerEnv env{events.fn(), rt.scheduler()};
    TimerTable table;
    CancelToken old_token;
    CancelToken new_token;
    table.insert(7, old_token);
    // Inserting under an id in use cancels the token that was there, which is how a replaced timer
    // learns that it is over.
    table.insert(7, new_token);
    EXPECT_TRUE(old_token.is_cancelled());

    // The event goes out although old_token is cancelled, so this function is not what holds back
    // cleared timers. What counts here is that the token does not match the entry, which therefore
    // stays.
    on_timer_fired(env, table, 7, false, old_token);
    EXPECT_THAT(events.take(), ElementsAre(fired(7, false)));
    EXPECT_TRUE(table.contains(7));
    EXPECT_FALSE(new_token.is_cancelled());

    // Now the token is the one in the table, so the entry is removed and the token ends up
    // cancelled.
    on_timer_fired(env, table, 7, false, new_token);
    EXPECT_FALSE(table.contains(7));
    EXPECT_TRUE(new_token.is_cancelled());
}

TEST(CancelTokenTest, CallbacksRunOnceAlsoWhenRegisteredLate) {
    CancelToken token;
    // Copies share one state: cancelling through the copy must run the callback registered on the
    // original.
    CancelToken other = token;
    int runs = 0;
    token.on_cancel([&] { ++runs; });
    other.cancel();
    // A second cancel must not run the callback again.
    other.cancel();
    EXPECT_EQ(runs, 1);
    // The token is already cancelled, so the callback runs during registration and would otherwise
    // never be called.
    token.on_cancel([&] { ++runs; });
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(token.is_cancelled());
}

// The plug-in in a host: calls by name, answers, events to the page.
class TimersPluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::Builder builder;
        // The plug-in gets the test's own executor and queue, so command jobs and timer firings
        // both wait until the test runs them.
        builder.plugin(native_timers_init(rt.executor(), rt.queue()));
        auto created = host::FakeApp::create(std::move(builder));
        ASSERT_TRUE(created) << created.error().message;
        app = *created;
        ASSERT_TRUE(app->start());
    }

    // Makes a call and runs its job; gives the answer.
    host::Answer call(const std::string& command, host::Json args) {
        auto pending = app->invoke("native-timers:" + command, std::move(args));
        // No other thread runs this executor, so the job must be run before waiting; otherwise the
        // wait could not get an answer.
        rt.executor().run_until_idle();
        return pending->wait(1s);
    }

    // Uses the same text form as fired(). Unlike take() it does not empty the list, so counts add
    // up over the whole test.
    std::vector<std::string> fired_events() {
        std::vector<std::string> out;
        for (const auto& e : app->events()) {
            out.push_back(e.name + " " + e.payload.dump());
        }
        return out;
    }

    TestRuntime rt;
    std::shared_ptr<host::FakeApp> app;
};

TEST_F(TimersPluginTest, CommandsAnswerTheirRecordsAndTimersReachThePage) {
    auto set = call("set_timeout", {{"payload", {{"timeoutId", 7}, {"timeout", 50}}}});
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(set->dump(), R"({"timeoutId":7})");
    // Sends the payload in array form, id first, and an extra argument "app" that must not lead to
    // a rejection.
    auto interval = call("set_interval", {{"payload", {9, 20}}, {"app", 1}});
    ASSERT_TRUE(interval) << interval.error();
    EXPECT_EQ(interval->dump(), R"({"intervalId":9})");

    rt.advance(50ms);
    // Both timers start at the same clock time, so by 50 ms the interval has ticked at 20 and 40
    // and the timeout has fired once. Their relative order within one jump is not checked.
    EXPECT_THAT(fired_events(), UnorderedElementsAre(fired(9, true), fired(9, true), fired(7, false)));

    // The first clear ends the interval; the second finds no such timer and must still answer with
    // an empty object.
    for (const char* clear : {"clear_interval", "clear_timeout"}) {
        auto a = call(clear, {{"payload", {9}}});
        ASSERT_TRUE(a) << a.error();
        EXPECT_EQ(a->dump(), "{}");
    }
    rt.advance(1s);
    EXPECT_EQ(fired_events().size(), 3u);
    EXPECT_EQ(rt.pending(), 0u);
}

TEST_F(TimersPluginTest, RejectedCallsLeaveTheTimersAlone) {
    // This timer must survive the calls below. Two of them carry its id, so a partly accepted
    // request could replace it.
    ASSERT_TRUE(call("set_timeout", {{"payload", {7, 100}}}));

    auto missing = call("set_timeout", {{"Payload", {7, 5}}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "invalid args `payload` for command `set_timeout`: command set_timeout missing required key payload");

    auto bad = call("set_interval", {{"payload", {{"intervalId", 7}}}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid args `payload` for command `set_interval`: missing field `interval`");

    auto wrong_kind = call("clear_timeout", {{"payload", 5}});
    ASSERT_FALSE(wrong_kind);
    EXPECT_THAT(wrong_kind.error(), HasSubstr("expected struct ClearTimeoutRequest"));

    // This call carries raw bytes instead of named arguments, so the error has to name the payload
    // that could not be read.
    auto raw = app->invoke_raw("native-timers:clear_interval", {1, 2});
    rt.executor().run_until_idle();
    auto raw_answer = raw->wait(1s);
    ASSERT_FALSE(raw_answer);
    EXPECT_THAT(raw_answer.error(), HasSubstr("`payload`"));

    rt.advance(100ms);
    EXPECT_THAT(fired_events(), ElementsAre(fired(7, false)));
}

// An event the host cannot deliver (no page loaded, or one reloading) is
// logged with the host's reason, never lost without a trace.
TEST_F(TimersPluginTest, AnEventTheHostCannotDeliverIsLoggedWithItsReason) {
    // The log callback owns a share of the list and the mutex, so both live as long as the logger
    // keeps the callback, even after this test has returned.
    auto errors = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    log::LogConfig config;
    config.console = log::Console::None;
    config.forward = [errors, mutex](log::Level level, std::string_view, const std::string& line) {
        std::lock_guard lock(*mutex);
        // Keeps error lines only, so logging at other levels cannot upset the count of one below.
        if (level == log::Level::Error) errors->push_back(line);
    };
    ASSERT_TRUE(log::init(std::move(config)));
    app->fail_emits("no page is loaded to receive it");
    ASSERT_TRUE(call("set_timeout", {{"payload", {7, 10}}}));
    rt.advance(10ms);
    EXPECT_TRUE(fired_events().empty());
    {
        std::lock_guard lock(*mutex);
        ASSERT_EQ(errors->size(), 1u);
        EXPECT_THAT((*errors)[0], HasSubstr("Failed to emit timer fired event: no page is loaded to receive it"));
    }
    EXPECT_EQ(rt.pending(), 0u) << "the one-shot still ended";
    // Installs a configuration without the callback, so later tests do not log into this test's
    // list.
    log::LogConfig quiet;
    quiet.console = log::Console::None;
    ASSERT_TRUE(log::init(std::move(quiet)));
}

TEST(NativeTimersConcurrency, ManyThreadsStartAndClearOneIdSpace) {
    TestRuntime rt;
    TestRuntime* clock = &rt;
    RecordingEmitter events;
    NativeTimers timers{std::make_shared<TimerEnv>(TimerEnv{events.fn(), rt.scheduler()})};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&timers, t] {
            for (std::uint64_t i = 0; i < 500; ++i) {
                const std::uint64_t id = i % 8;
                // Thread and step together choose the operation. As 3 and 8 share no factor, each
                // id meets all three: in thread 0, id 0 is cleared at step 0, made an interval at
                // step 8 and a timeout at step 16.
                if ((i + t) % 3 == 0) {
                    timers.clear_timeout({id});
                } else if ((i + t) % 3 == 1) {
                    timers.set_timeout({id, 10});
                } else {
                    timers.set_interval({id, 10});
                }
            }
        });
    }
    // Destroying a jthread joins it, so all starts and clears are finished before the counts are
    // read.
    threads.clear();
    // Exactly one live timer per id left in the table, each with one deadline.
    EXPECT_EQ(clock->pending(), timers.timers().size());
    // How many ids are live depends on the interleaving, so all eight are cleared, including those
    // with no timer.
    for (std::uint64_t id = 0; id < 8; ++id) {
        timers.clear_interval({id});
    }
    EXPECT_EQ(clock->pending(), 0u);
    clock->advance(1s);
    EXPECT_TRUE(events.take().empty());
}

}  // namespace
}  // namespace qv::native_timers
