// The driver binding over virtual drivers: result codes, the driver list,
// load rules, buffer creation and the driver's states, callback ids, the
// driver's messages and the destroy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "audio/output/asio_binding.hpp"
#include "platform/audio_driver/audio_driver.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/testing/time_scale.hpp"

namespace vask::asio {
namespace {

using ad::VirtualDriverConfig;

// Member order matters: binding is initialised from drivers, so drivers must be declared first.
// The default argument gives one driver with the default settings, and an explicitly passed empty
// vector gives none.
struct BindingRig {
    std::shared_ptr<ad::VirtualDrivers> drivers = ad::make_virtual_drivers();
    AsioBinding binding{drivers};

    explicit BindingRig(std::vector<VirtualDriverConfig> configs = {VirtualDriverConfig{}}) {
        for (auto& s : configs) drivers->add_driver(s);
    }
    // A failed load is recorded with EXPECT, because ASSERT cannot be used in a function that
    // returns a value; the caller then goes on with an empty handle. On success the local result
    // goes away on return and the caller's copy keeps the driver loaded.
    AsioDriver load(const std::string& name = "Virtual Driver") {
        auto d = binding.load_driver(name);
        EXPECT_TRUE(d.has_value());
        return d ? *d : AsioDriver();
    }
};

VirtualDriverConfig named(std::string name) {
    VirtualDriverConfig s;
    s.name = std::move(name);
    return s;
}

TEST(AsioBinding, ResultCodesBecomeErrorsWithTheirTexts) {
    struct Case {
        std::int32_t code;
        std::optional<AsioError> error;
        std::string_view text;
    };
    // Two codes, 0 and 0x3f4847a0, count as success and give no error. The last two rows lie
    // outside the known codes, -1001 just one below the lowest, and must fall back to UnknownCode
    // instead of being taken for success.
    const Case cases[] = {
        {0, std::nullopt, ""},
        {0x3f4847a0, std::nullopt, ""},
        {-1000, AsioError::NotPresent, "hardware input or output is not present or available"},
        {-999, AsioError::HwMalfunction, "hardware is malfunctioning (can be returned by any ASIO function)"},
        {-998, AsioError::InvalidParameter, "input parameter invalid"},
        {-997, AsioError::InvalidMode, "hardware is in a bad mode or used in a bad mode"},
        {-996, AsioError::SpNotAdvancing, "hardware is not running when sample position is inquired"},
        {-995, AsioError::NoClock, "sample clock or rate cannot be determined or is not present"},
        {-994, AsioError::NoMemory, "not enough memory for completing the request"},
        {1, AsioError::UnknownCode, "Error not in SDK"},
        {-1001, AsioError::UnknownCode, "Error not in SDK"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(asio_error_of(c.code), c.error) << c.code;
        if (c.error) {
            EXPECT_EQ(asio_error_display(*c.error), c.text);
        }
    }
    // No code in the table maps to this error, so its text is checked apart from the loop.
    EXPECT_EQ(asio_error_display(AsioError::BufferSizeOutOfRange), "buffersize out of range for device");
}

TEST(AsioBinding, DriverNamesAreListedUpToOneHundredAndCutToTheirSlot) {
    BindingRig none(std::vector<VirtualDriverConfig>{});
    EXPECT_TRUE(none.binding.driver_names().empty());

    std::vector<VirtualDriverConfig> many;
    for (int i = 0; i < 150; ++i) many.push_back(named("Driver " + std::to_string(i)));
    // This name has 43 characters. The expected result keeps the first 28 and adds three dots, 31
    // in total.
    many[0].name = "A driver whose name is longer than the slot";
    // Malformed UTF-8 of two kinds: a byte that can never occur, and a three-byte sequence cut off
    // after two bytes. Each becomes one replacement character (EF BF BD), so the unfinished pair
    // gives one and not two.
    many[1].name = "Bad \xFF byte \xE2\x82";
    BindingRig rig(many);
    const auto names = rig.binding.driver_names();
    // 150 drivers are installed and the list stops at 100, so its last entry is "Driver 99".
    ASSERT_EQ(names.size(), 100u);
    EXPECT_EQ(names[0], "A driver whose name is longe...");
    EXPECT_EQ(names[1], "Bad \xEF\xBF\xBD byte \xEF\xBF\xBD");
    EXPECT_EQ(names[99], "Driver 99");
    // The cut name is the one that loads.
    EXPECT_TRUE(rig.binding.load_driver(names[0]).has_value());
}

TEST(AsioBinding, OneDriverIsLoadedAtATimeAndSharedByName) {
    VirtualDriverConfig broken = named("Broken");
    broken.creatable = false;
    BindingRig rig({named("One"), named("Two"), broken, named("Refuses init")});

    {
        // The second load of the same name must not initialise the driver again. Equal addresses
        // from name() show that both handles refer to one shared driver object, not to two with
        // equal names.
        AsioDriver a = rig.load("One");
        AsioDriver b = rig.load("One");
        EXPECT_EQ(rig.drivers->calls("init"), 1);
        EXPECT_EQ(&a.name(), &b.name());
        // While a and b are alive, another name is refused with its own error kind, and the loaded
        // driver stays in place.
        auto other = rig.binding.load_driver("Two");
        ASSERT_FALSE(other.has_value());
        EXPECT_EQ(other.error().kind, DriverLoadError::Kind::OtherDriverLoaded);
        EXPECT_TRUE(rig.binding.loaded_driver().has_value());
    }
    // Leaving the block dropped both handles. The driver is exited once, not once per handle, and
    // the binding is free to load "Two".
    EXPECT_FALSE(rig.binding.loaded_driver().has_value());
    EXPECT_EQ(rig.drivers->calls("exit"), 1);
    EXPECT_EQ(rig.drivers->current(), "");
    { EXPECT_TRUE(rig.binding.load_driver("Two").has_value()); }

    // A driver that is installed but cannot be created and a name that is not installed give the
    // same error kind.
    EXPECT_EQ(rig.binding.load_driver("Broken").error().kind, DriverLoadError::Kind::LoadFailed);
    EXPECT_EQ(rig.binding.load_driver("Not installed").error().kind, DriverLoadError::Kind::LoadFailed);
    // Here the driver can be created but its init call answers with an error. This kind also
    // carries the driver's own error, so the whole value is compared.
    rig.drivers->inject("init", ad::kAseNotPresent);
    auto refused = rig.binding.load_driver("Refuses init");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (DriverLoadError{DriverLoadError::Kind::InitFailed, AsioError::NotPresent}));
}

TEST(AsioBinding, QueriesAnswerTheDriverAndNotPresentOnceItIsGone) {
    VirtualDriverConfig config;
    config.outputs = 8;
    config.accepted_rates = {44100, 48000};
    config.sample_rate = 44100;
    BindingRig rig({config});
    AsioDriver d = rig.load();
    EXPECT_EQ(d.channels()->outputs, 8);
    EXPECT_EQ(*d.buffer_size_range(), (std::pair<std::int32_t, std::int32_t>{64, 2048}));
    EXPECT_EQ(*d.sample_rate(), 44100.0);
    EXPECT_EQ(*d.can_sample_rate(48000), true);
    // 96000 is missing from accepted_rates. The NoClock code is turned into a plain false here,
    // whereas NotPresent stays an error, as the check after the unplug shows; callers can tell
    // "rate refused" from "driver gone".
    EXPECT_EQ(*d.can_sample_rate(96000), false);  // the driver answers -995
    EXPECT_EQ(*d.output_sample_type(), ad::sample_type::Float32LSB);

    // The handle outlives the device: it stays usable after the unplug and reports the loss
    // through its results.
    rig.drivers->unplug();
    EXPECT_EQ(d.channels().error(), AsioError::NotPresent);
    EXPECT_EQ(d.can_sample_rate(48000).error(), AsioError::NotPresent);
    EXPECT_EQ(d.sample_rate().error(), AsioError::NotPresent);
}

TEST(AsioBinding, AnUnknownSampleTypeIsNotPassedOn) {
    VirtualDriverConfig config;
    config.sample_type = 5;
    BindingRig rig({config});
    // The handle from load() is a temporary that lives until the end of the full expression, so
    // the driver is still loaded while it is queried.
    EXPECT_EQ(rig.load().output_sample_type().error(), AsioError::UnknownCode);
}

TEST(AsioBinding, BufferSizeRules) {
    BindingRig rig;
    AsioDriver d = rig.load();

    // The range is inclusive: with a maximum of 2048, a request for 2048 passes and 2049 below
    // fails. The first argument is nullopt because there is no input stream to carry over, so the
    // input side of the result stays empty.
    auto sets = d.prepare_output_stream(std::nullopt, 2, 2048);  // the maximum is used as asked
    ASSERT_TRUE(sets.has_value());
    EXPECT_FALSE(sets->input.has_value());
    ASSERT_TRUE(sets->output.has_value());
    EXPECT_EQ(sets->output->buffer_size, 2048);
    ASSERT_EQ(sets->output->buffer_infos.size(), 2u);
    // Channels are numbered from 0 and each has two buffers, one per half of the double buffer.
    // Checking the second buffer of the last channel covers the far corner of the table.
    EXPECT_EQ(sets->output->buffer_infos[1].channel_num, 1);
    EXPECT_NE(sets->output->buffer_infos[1].buffers[1], nullptr);
    EXPECT_EQ(d.state(), DriverState::BuffersCreated);

    // The count is taken first so that the refused request can be shown to make no driver call:
    // the buffers from the first request are neither disposed of nor replaced, and the state stays
    // BuffersCreated.
    const int creates = rig.drivers->calls("create_buffers");
    auto over = d.prepare_output_stream(std::nullopt, 2, 2049);
    EXPECT_EQ(over.error(), AsioError::BufferSizeOutOfRange);
    EXPECT_EQ(d.state(), DriverState::BuffersCreated);
    EXPECT_EQ(rig.drivers->calls("dispose_buffers"), 0);
    EXPECT_EQ(rig.drivers->calls("create_buffers"), creates);

    // Without a requested size the driver's preferred size is used, 256 for the default virtual
    // driver.
    auto preferred = d.prepare_output_stream(std::nullopt, 2, std::nullopt);
    ASSERT_TRUE(preferred.has_value());
    EXPECT_EQ(preferred->output->buffer_size, 256);
}

TEST(AsioBinding, AnUnusablePreferredSizeIsRefusedBeforeTheStateIsTouched) {
    VirtualDriverConfig config;
    // The request below asks for 128 frames and does not need the preferred size, yet it is
    // refused: a preferred size of 0 fails the check even when the caller names a size.
    config.preferred_buffer = 0;
    BindingRig rig({config});
    AsioDriver d = rig.load();
    EXPECT_FALSE(d.prepare_output_stream(std::nullopt, 2, 128).has_value());
    EXPECT_EQ(rig.drivers->calls("create_buffers"), 0);
    EXPECT_EQ(d.state(), DriverState::Loaded);
}

TEST(AsioBinding, StateTransitions) {
    BindingRig rig;
    AsioDriver d = rig.load();
    EXPECT_EQ(d.state(), DriverState::Loaded);
    ASSERT_TRUE(d.prepare_output_stream(std::nullopt, 2, std::nullopt).has_value());
    ASSERT_TRUE(d.start().has_value());
    EXPECT_EQ(d.state(), DriverState::Running);
    ASSERT_TRUE(d.start().has_value());
    EXPECT_EQ(rig.drivers->calls("start"), 1);  // no driver call when running

    // Buffer creation on a running driver: stop, dispose, create, not restarted.
    ASSERT_TRUE(d.prepare_output_stream(std::nullopt, 2, std::nullopt).has_value());
    EXPECT_EQ(rig.drivers->calls("stop"), 1);
    // The counts run over the whole test. The first creation had nothing to dispose of, so after
    // two creations there is one dispose call.
    EXPECT_EQ(rig.drivers->calls("dispose_buffers"), 1);
    EXPECT_EQ(rig.drivers->calls("create_buffers"), 2);
    EXPECT_EQ(d.state(), DriverState::BuffersCreated);
    EXPECT_FALSE(rig.drivers->running());

    // A failed call leaves the state the last good step reached.
    ASSERT_TRUE(d.start().has_value());
    // Buffer creation on the running driver stops it first. That step succeeds and the dispose
    // call fails, so the state drops from Running to BuffersCreated and does not go back.
    rig.drivers->inject("dispose_buffers", ad::kAseHwMalfunction);
    EXPECT_EQ(d.prepare_output_stream(std::nullopt, 2, std::nullopt).error(), AsioError::HwMalfunction);
    EXPECT_EQ(d.state(), DriverState::BuffersCreated);
    rig.drivers->inject("dispose_buffers", std::nullopt);
    // The dispose error is lifted first, so that only start can fail here; a refused start must
    // not be recorded as Running.
    rig.drivers->inject("start", ad::kAseInvalidMode);
    EXPECT_EQ(d.start().error(), AsioError::InvalidMode);
    EXPECT_EQ(d.state(), DriverState::BuffersCreated);
}

TEST(AsioBinding, TheLastHandleStopsDisposesExitsAndClearsTheCallbacks) {
    BindingRig rig;
    {
        AsioDriver d = rig.load();
        ASSERT_TRUE(d.prepare_output_stream(std::nullopt, 2, std::nullopt).has_value());
        ASSERT_TRUE(d.start().has_value());
        ASSERT_TRUE(d.add_callback([](const BufferSwitchInfo&) noexcept {}).has_value());
        // The callback list is reached through free functions and not through the driver handle,
        // so entries left behind would carry over into later tests.
        EXPECT_EQ(registered_callback_count(), 1u);
    }
    // The handle was dropped while the driver was running, so the teardown has to go through each
    // state on the way down. The callback was not removed by hand; the teardown clears it too.
    EXPECT_EQ(rig.drivers->calls("stop"), 1);
    EXPECT_EQ(rig.drivers->calls("dispose_buffers"), 1);
    EXPECT_EQ(rig.drivers->calls("exit"), 1);
    EXPECT_EQ(rig.drivers->current(), "");
    EXPECT_EQ(registered_callback_count(), 0u);
}

TEST(AsioBinding, CallbackIds) {
    BindingRig rig;
    AsioDriver d = rig.load();
    auto noop = [](const BufferSwitchInfo&) noexcept {};
    EXPECT_EQ(*d.add_callback(noop), 0u);
    EXPECT_EQ(*d.add_callback(noop), 1u);
    EXPECT_EQ(*d.add_callback(noop), 2u);
    // A freed id is handed out again: with 0 and 1 left the next id is 2, and once the list is
    // empty numbering restarts at 0. An id must therefore not be used after its removal, since it
    // may by then belong to another callback.
    d.remove_callback(2);
    EXPECT_EQ(*d.add_callback(noop), 2u);
    // Removing an id that was never handed out is ignored, and the three registered callbacks
    // stay.
    d.remove_callback(77);
    EXPECT_EQ(registered_callback_count(), 3u);
    d.remove_callback(0);
    d.remove_callback(1);
    d.remove_callback(2);
    EXPECT_EQ(*d.add_callback(noop), 0u);
    d.remove_callback(0);

    // The id after the largest 64-bit value would wrap to 0 and could clash with a live callback,
    // so the add is refused with an error text instead.
    set_last_callback_id_for_test(std::numeric_limits<std::uint64_t>::max());
    auto overflow = d.add_callback(noop);
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error(), "stream ID overflowed");
    d.remove_callback(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(registered_callback_count(), 0u);
}

TEST(AsioBinding, SwitchesReachTheCallbacksInOrderWithTimeAndSequence) {
    BindingRig rig;
    AsioDriver d = rig.load();
    ASSERT_TRUE(d.prepare_output_stream(std::nullopt, 1, std::nullopt).has_value());
    std::vector<std::pair<int, BufferSwitchInfo>> seen;
    for (int who = 0; who < 2; ++who)
        ASSERT_TRUE(d.add_callback([&seen, who](const BufferSwitchInfo& i) noexcept { seen.emplace_back(who, i); }));

    // The second pair is the system time. The first switch below brings no time and must deliver
    // {1, 7} from here; the second brings {2, 9}, which is used in place of the stored one.
    rig.drivers->set_sample_position({0, 4096}, {1, 7});
    EXPECT_TRUE(rig.drivers->switch_buffers(1));  // without a time record: asks the position
    EXPECT_TRUE(rig.drivers->switch_buffers(0, ad::Split64{2, 9}));
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].first, 0);
    EXPECT_EQ(seen[1].first, 1);
    EXPECT_EQ(seen[0].second.buffer_index, 1);
    EXPECT_EQ(seen[0].second.system_time, (ad::Split64{1, 7}));
    EXPECT_EQ(seen[2].second.buffer_index, 0);
    EXPECT_EQ(seen[2].second.system_time, (ad::Split64{2, 9}));
    // The sequence number counts switches, not callback runs: both callbacks see the same number
    // for one switch and the next switch is one higher. Only the difference is checked, so the
    // test does not depend on where counting starts.
    EXPECT_EQ(seen[0].second.sequence, seen[1].second.sequence);
    EXPECT_EQ(seen[2].second.sequence, seen[0].second.sequence + 1);
}

TEST(AsioBinding, ASwitchRunsWhileAControlThreadHoldsTheCallbackList) {
    BindingRig rig;
    AsioDriver d = rig.load();
    ASSERT_TRUE(d.prepare_output_stream(std::nullopt, 1, std::nullopt).has_value());
    std::atomic<int> calls{0};
    ASSERT_TRUE(d.add_callback([&calls](const BufferSwitchInfo&) noexcept { ++calls; }));

    // The driver's thread switches while a control thread holds the list's
    // lock (as an add or remove of another stream does): the switch must
    // end without waiting for it.
    auto held = hold_callback_list_for_test();
    // The switch runs on its own thread so that one stuck on the lock shows up as a timeout and
    // does not hang the test at this call.
    auto switched = std::async(std::launch::async, [&] { return rig.drivers->switch_buffers(0, ad::Split64{}); });
    const bool ended = switched.wait_for(qv::test_time::scaled(std::chrono::seconds(5))) == std::future_status::ready;
    // The lock is released before the result is checked or fetched. If the switch were waiting for
    // it, get() and the destructor of the future would otherwise block forever.
    held.unlock();
    EXPECT_TRUE(ended) << "the buffer switch waited for the control thread's lock";
    EXPECT_TRUE(switched.get());
    EXPECT_EQ(calls.load(), 1);
}

TEST(AsioBinding, ARemovedCallbackNeverRunsAgainWhileSwitchesGoOn) {
    BindingRig rig;
    AsioDriver d = rig.load();
    ASSERT_TRUE(d.prepare_output_stream(std::nullopt, 1, std::nullopt).has_value());
    std::atomic<bool> stop{false};
    std::thread driver_thread([&] {
        while (!stop.load()) rig.drivers->switch_buffers(0, ad::Split64{});
    });
    // Each round adds a callback that writes into memory owned by the round,
    // lets it run, removes it and frees the memory: a run after the removal
    // would be a use after free (ASan) or a race (TSan), and bumps `late`.
    std::atomic<int> late{0};
    for (int round = 0; round < 200; ++round) {
        auto alive = std::make_shared<std::atomic<bool>>(true);
        auto runs = std::make_unique<std::atomic<int>>(0);
        // The two captures differ on purpose. alive is shared, so a late run can still read it and
        // be counted; runs is a raw pointer, so a late run would touch freed memory and be caught
        // by the sanitizers.
        auto id = d.add_callback([alive, runs = runs.get(), &late](const BufferSwitchInfo&) noexcept {
            if (!alive->load()) ++late;
            ++*runs;
        });
        ASSERT_TRUE(id.has_value());
        while (runs->load() == 0) std::this_thread::yield();
        // remove_callback may return only when no run of this callback is in progress. The flag is
        // cleared and the memory freed after it, so a run still under way at that point would be
        // detected.
        d.remove_callback(*id);
        alive->store(false);
        runs.reset();
    }
    stop.store(true);
    // The thread uses stop and rig by reference, so it must have ended before they go out of
    // scope; after the join, late can no longer change.
    driver_thread.join();
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(registered_callback_count(), 0u);
}

TEST(AsioBinding, OutputReadyIsSentOnlyWhenTheDriverAnsweredItAtCreation) {
    BindingRig rig;
    AsioDriver d = rig.load();
    // The refusal must be in place before the buffers are created, because that is when the driver
    // is asked whether it supports the call.
    rig.drivers->inject("output_ready", ad::kAseNotPresent);
    ASSERT_TRUE(d.prepare_output_stream(std::nullopt, 1, std::nullopt).has_value());
    // Taken after creation, so the question itself is not counted; the two switches that follow
    // must add nothing.
    const int asked = rig.drivers->calls("output_ready");
    rig.drivers->switch_buffers(0, ad::Split64{});
    rig.drivers->switch_buffers(1, ad::Split64{});
    EXPECT_EQ(rig.drivers->calls("output_ready"), asked);

    rig.drivers->inject("output_ready", std::nullopt);
    // Creating the buffers again repeats the question. The driver now accepts, so the next switch
    // adds exactly one call.
    ASSERT_TRUE(d.prepare_output_stream(std::nullopt, 1, std::nullopt).has_value());
    const int asked_again = rig.drivers->calls("output_ready");
    rig.drivers->switch_buffers(0, ad::Split64{});
    EXPECT_EQ(rig.drivers->calls("output_ready"), asked_again + 1);
}

TEST(AsioBinding, MessagesAndRateChanges) {
    struct Case {
        std::int32_t selector;
        std::int32_t value;
        std::int32_t answer;
    };
    // For selector 1 the answer depends on the value: 4 and 9 give 0, and the selectors 4 and 9
    // are themselves answered with 0 further on. Selector 2 answers with the number 2 and not with
    // a yes or no.
    const Case cases[] = {
        {1, 2, 1}, {1, 3, 1}, {1, 5, 1}, {1, 6, 1}, {1, 7, 1}, {1, 8, 1}, {1, 10, 1}, {1, 1, 0}, {1, 4, 0},
        {1, 9, 0}, {2, 0, 2}, {3, 0, 1}, {4, 512, 0}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 0},
        {0, 0, 0},
    };
    // No driver has been loaded by this test yet, so the answers must not need one.
    for (const auto& c : cases)
        EXPECT_EQ(on_message(c.selector, c.value, nullptr, nullptr), c.answer) << c.selector << "/" << c.value;

    BindingRig rig;
    AsioDriver d = rig.load();
    ASSERT_TRUE(d.prepare_output_stream(std::nullopt, 1, std::nullopt).has_value());
    EXPECT_EQ(rig.drivers->send_message(ad::selector::ResetRequest, 0), 1);
    EXPECT_EQ(d.state(), DriverState::BuffersCreated);  // no reset happens
    std::vector<std::string> logged;
    qv::log::LogConfig capture;
    capture.console = qv::log::Console::None;
    capture.forward = [&logged](qv::log::Level level, std::string_view, const std::string& line) {
        if (level == qv::log::Level::Warn) logged.push_back(line);
    };
    qv::log::init(std::move(capture));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    rig.drivers->change_sample_rate(48000.0);
    rig.drivers->change_sample_rate(44100.5);
    // Both consoles stay clean: standard output carries the headless protocol.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The capturing configuration refers to the local vector logged. It is replaced before the
    // ASSERT below, which can leave the test early and would let later log lines write to a
    // destroyed vector.
    qv::log::LogConfig quiet;
    quiet.console = qv::log::Console::None;
    qv::log::init(std::move(quiet));
    ASSERT_EQ(logged.size(), 2u);
    // A whole rate is printed without decimals, while 44100.5 keeps its fraction.
    EXPECT_THAT(logged[0], testing::HasSubstr("unhandled sample rate change to 48000"));
    EXPECT_THAT(logged[1], testing::HasSubstr("unhandled sample rate change to 44100.5"));
    EXPECT_EQ(d.state(), DriverState::BuffersCreated);
}

}  // namespace
}  // namespace vask::asio
