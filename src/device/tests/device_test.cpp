// Device listing, ids and names, opening, and the loss report, over the
// shared-mode host and the in-memory engine.
#include <gtest/gtest.h>

#include <mutex>

#include "audio/output/output.hpp"
#include "platform/audio_endpoints/audio_endpoints.hpp"
#include "platform/log/log.hpp"
#include "src/device/device.hpp"

namespace qv::device {
namespace {

namespace ae = audio_endpoints;
using ae::MemoryOp;
using ae::Status;
using vask::BufferSize;
using vask::BufferSizeRange;

TEST(DeviceNames, CleaningUndoesTheSystemsNumbering) {
    // A prefix goes only when it reads as a space, an opening bracket, digits, a dash and a space.
    // The fourth case lacks the space before the bracket and the fifth the one after the dash, so
    // both come back unchanged, as does empty input.
    const std::pair<std::string, std::string> cases[] = {
        {"Speakers (2- USB Audio Device)", "Speakers (USB Audio Device)"},
        {"Speakers (USB Audio Device)", "Speakers (USB Audio Device)"},
        {"Speakers (12- Dock) (3- Hub)", "Speakers (Dock) (3- Hub)"},  // the first match only
        {"Speakers(2- USB)", "Speakers(2- USB)"},
        {"Speakers (2-USB)", "Speakers (2-USB)"},
        {"", ""},
    };
    for (const auto& [raw, cleaned] : cases) EXPECT_EQ(clean_device_name(raw), cleaned) << raw;
}

TEST(DeviceIds, AreTheSipHashOfHostAndDisplayName) {
    // Pins the full decimal text, because a change in the separators, the host name's spelling or
    // the hash rounds would give each device a new id.
    EXPECT_EQ(hash_device_id(vask::AudioHostKind::Wasapi, "Speakers"), "7779558006231240958");
    // SipHash-1-3 reference values with zero keys: the empty input and 0..14.
    EXPECT_EQ(siphash13(""), 0xd1fba762150c532cULL);
    // The host name is hashed along with the display name, so two hosts that offer a device of the
    // same name still give different ids.
    EXPECT_NE(hash_device_id(vask::AudioHostKind::Asio, "Speakers"), hash_device_id(vask::AudioHostKind::Wasapi, "Speakers"));
}

struct NamesCase {
    std::vector<std::string> raw;
    // Expected results run parallel to raw: entry i of display and index belongs to the i-th raw
    // name.
    std::vector<std::string> display;
    std::vector<std::int32_t> index;
};

TEST(DeviceNames, DisplayNamesNumberDuplicates) {
    // The cleaned name is shown when one raw name alone cleans to it, as in the second case. In
    // the third, both raw names clean to "Speakers (USB Audio Device)", so each keeps its raw
    // form. The index counts earlier entries with the same raw name, not the same cleaned name,
    // which is why that case expects 0 and 0 where two plain "Speakers" give 0 and 1.
    const NamesCase cases[] = {
        {{"Speakers", "Speakers"}, {"Speakers", "Speakers (2)"}, {0, 1}},
        {{"Speakers (2- USB Audio Device)"}, {"Speakers (USB Audio Device)"}, {0}},
        {{"Speakers (USB Audio Device)", "Speakers (2- USB Audio Device)"},
         {"Speakers (USB Audio Device)", "Speakers (2- USB Audio Device)"},
         {0, 0}},
        {{"A", "A", "A (2)"}, {"A", "A (2)", "A (2)"}, {0, 1, 0}},
        {{"Default Speaker", "Default Speaker"}, {"Default Speaker", "Default Speaker (2)"}, {0, 1}},
    };
    for (const auto& c : cases) {
        std::vector<ListedDevice> listed;
        for (const auto& r : c.raw) listed.push_back({r, std::nullopt, vask::SupportedStreamConfig{2, 48000, {}, {}}});
        // Both counts start empty for each case and are filled over the whole list before an entry
        // is built: whether a name must keep its raw form can depend on a device further down.
        NameCounts raw_counts, cleaned_counts;
        auto counted = count_device_names(std::move(listed), raw_counts, cleaned_counts);
        auto entries = make_device_entries(std::move(counted), raw_counts, cleaned_counts, vask::AudioHostKind::Wasapi, {});
        // Stops on a length mismatch, since the loop below indexes the expected vectors by the
        // entry's position.
        ASSERT_EQ(entries.size(), c.display.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].info.device_name, c.display[i]);
            EXPECT_EQ(entries[i].info.cadro_device_name, c.raw[i]);
            EXPECT_EQ(entries[i].info.cadro_device_index, c.index[i]);
            // The id comes from the display name, so the second "Speakers" is hashed as "Speakers
            // (2)" and differs from the first.
            EXPECT_EQ(entries[i].info.id, hash_device_id(vask::AudioHostKind::Wasapi, c.display[i]));
            EXPECT_EQ(entries[i].info.host_id, "WASAPI");
            EXPECT_EQ(entries[i].sample_rate, 48000u);
        }
    }
}

TEST(OpenRules, FirstBufferSize) {
    // The limit itself counts as within the rule: a maximum of 8192 gives Fixed(8192). For 10000
    // to 20000 the cap lies below the device's minimum, so the minimum is taken. A maximum of 0 is
    // treated like an unknown range and gives the default size.
    const std::pair<BufferSizeRange, BufferSize> cases[] = {
        {BufferSizeRange{BufferSizeRange::Range{16, 4096}}, BufferSize{BufferSize::Fixed{4096}}},
        {BufferSizeRange{BufferSizeRange::Range{256, 16384}}, BufferSize{BufferSize::Fixed{8192}}},
        {BufferSizeRange{BufferSizeRange::Range{10000, 20000}}, BufferSize{BufferSize::Fixed{10000}}},
        {BufferSizeRange{BufferSizeRange::Range{0, 8192}}, BufferSize{BufferSize::Fixed{8192}}},
        {BufferSizeRange{BufferSizeRange::Range{0, 0}}, BufferSize{}},
        {BufferSizeRange{BufferSizeRange::Unknown{}}, BufferSize{}},
    };
    for (const auto& [range, expected] : cases) EXPECT_EQ(first_buffer_size(range), expected);
}

// --- over the memory engine

class DeviceLayer : public ::testing::Test {
protected:
    void SetUp() override {
        log::LogConfig config;
        config.console = log::Console::None;
        // Keeps error lines alone, so tests can compare the complete list of errors. The lock is
        // needed because a stream's audio thread logs too, while the test thread reads through
        // errors().
        config.forward = [this](log::Level level, std::string_view, const std::string& line) {
            std::lock_guard lock(mutex_);
            if (level == log::Level::Error) errors_.push_back(line);
        };
        log::init(std::move(config));
        auto [tx, rx] = runtime::unbounded_channel<DeviceAvailability>();
        tx_ = std::move(tx);
        // Held in an optional so that a test can destroy the receiver and close the channel while
        // a stream still has a sender.
        rx_.emplace(std::move(rx));
        // Host and fixture share the engine, so endpoints added, removed or made to fail later are
        // seen by the host already built.
        host_ = vask::make_wasapi_host(engine_);
    }
    void TearDown() override {
        // Installs a configuration without the forward callback, which captured this fixture and
        // must not be called once it is destroyed.
        log::LogConfig quiet;
        quiet.console = log::Console::None;
        log::init(std::move(quiet));
    }

    std::vector<DeviceEntry> list() { return list_devices(*host_, true, tx_); }
    // Lists afresh and returns a copy of the first match, so the endpoints must be added before
    // the call. A missing name records a failure and yields an empty entry, because the ASSERT
    // macros cannot be used in a function that returns a value.
    DeviceEntry entry(const std::string& display_name) {
        for (auto& e : list()) {
            if (e.info.device_name == display_name) return e;
        }
        ADD_FAILURE() << "not listed: " << display_name;
        return {};
    }
    const cadro::MixerHandle* open(DeviceEntry& e) {
        return open_output_stream(e, *host_, [this](std::uint32_t frames, std::uint32_t rate)
                                                 -> std::expected<void, std::string> {
            // Recorded before the refusal is decided, so promotions_ also holds the requests that
            // were turned down.
            promotions_.emplace_back(frames, rate);
            if (refuse_promotion_) return std::unexpected(std::string("no scheduler"));
            return {};
        });
    }
    std::vector<std::string> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    // Takes what is queued and does not wait, so a test calls settle() first when it expects a
    // report from the audio thread.
    std::vector<DeviceAvailability> reports() {
        std::vector<DeviceAvailability> out;
        while (auto m = rx_->try_recv()) out.push_back(std::move(*m));
        return out;
    }

    std::shared_ptr<ae::MemoryEndpoints> engine_ = std::make_shared<ae::MemoryEndpoints>();
    std::shared_ptr<vask::AudioHost> host_;
    AvailabilitySender tx_;
    std::optional<runtime::Receiver<DeviceAvailability>> rx_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> promotions_;
    bool refuse_promotion_ = false;
    std::mutex mutex_;
    // Guarded by mutex_; read it through errors().
    std::vector<std::string> errors_;
};

TEST_F(DeviceLayer, ListsThePseudoDeviceFirstAndTheDefaultAgain) {
    engine_->add_endpoint({.id = "a", .name = "Speakers", .channels = 2});
    engine_->add_endpoint({.id = "mic", .name = "Microphone", .flow = ae::DataFlow::Capture});
    engine_->add_endpoint({.id = "b", .name = "Surround", .channels = 6});
    engine_->set_default("b");
    auto entries = list();
    // Four endpoints' worth of output is not expected: the capture endpoint is left out, and the
    // default one appears twice, as the pseudo device and under its own name.
    ASSERT_EQ(entries.size(), 3u);
    // The 6 channels are those of the default "Surround", although "Speakers" was added first.
    EXPECT_EQ(entries[0].info, (DeviceInfo{"default-quorvalune-output-device", "WASAPI", 0, "Default Speaker",
                                           "Default Speaker", 6}));
    EXPECT_EQ(entries[1].info.device_name, "Speakers");
    EXPECT_EQ(entries[2].info.device_name, "Surround");
    EXPECT_EQ(entries[2].info.channels, 6);
    EXPECT_EQ(entries[2].default_config,
              (vask::SupportedStreamConfig{6, 48000, BufferSizeRange{BufferSizeRange::Range{0, 0xFFFFFFFFu}},
                                           vask::SampleFormat::F32}));
    // Ids depend only on host and display name: a second listing agrees.
    auto again = list();
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(again[i].info, entries[i].info);
}

TEST_F(DeviceLayer, AHostWithoutADefaultOrListingListsNothing) {
    engine_->add_endpoint({.id = "a", .name = "Speakers"});
    engine_->set_default(std::nullopt);
    EXPECT_TRUE(list().empty());
    // The reason is visible at this level only; list_devices turns the same error into an empty
    // list.
    EXPECT_EQ(list_host_devices(*host_, true).error(), "Failed to get default output device");
    EXPECT_EQ(list_devices(*host_, false, tx_).size(), 1u);  // not the default host: no pseudo device needed
    engine_->fail_enumerate(Status::fail());
    EXPECT_TRUE(list_devices(*host_, false, tx_).empty());
    EXPECT_TRUE(errors().empty());  // dropped without a log
}

TEST_F(DeviceLayer, OpensAt48000WithTheBufferRule) {
    // The limits are in units of 100 ns: 3 ms to 2 s, which at 48000 Hz is 144 to 96000 frames.
    // The maximum exceeds 8192 and the minimum does not, so Fixed(8192) is asked for.
    engine_->add_endpoint({.id = "a", .name = "Speakers",
                           .buffer_limits_hns = std::pair<std::int64_t, std::int64_t>{30'000, 20'000'000}});
    auto e = entry("Speakers");
    const cadro::MixerHandle* mixer = open(e);
    ASSERT_NE(mixer, nullptr);
    EXPECT_EQ(mixer->sample_rate(), 48000u);
    EXPECT_EQ(e.sample_rate, 48000u);
    ASSERT_TRUE(e.stream);
    EXPECT_EQ(e.stream->config().buffer_size, (BufferSize{BufferSize::Fixed{8192}}));
    // 8192 frames / 48000 Hz = 0.17066667 s, or 1,706,666.67 units of 100 ns, cut to the whole
    // number.
    EXPECT_EQ(engine_->initialized_buffer_hns("a"), 1'706'666);
    EXPECT_EQ(promotions_, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{8192, 48000}}));
    EXPECT_TRUE(errors().empty());
}

TEST_F(DeviceLayer, FallsBackToTheBestSupportedConfiguration) {
    // 48000 is missing from the exact rates, so the first attempt is refused and the ranked
    // configurations are tried.
    engine_->add_endpoint({.id = "a", .name = "Speakers", .sample_rate = 44100, .exact_rates = {8000, 96000, 44100}});
    auto e = entry("Speakers");
    ASSERT_NE(open(e), nullptr);
    // 44100 is contained in its own range: ranked first of the F32 ranges.
    EXPECT_EQ(e.sample_rate, 44100u);
    EXPECT_EQ(e.stream->config(), (cadro::StreamOpenConfig{BufferSize{}, 44100, 2, vask::SampleFormat::F32}));
    // The fallback opened with the default buffer size, which the promoter receives as 0 frames.
    EXPECT_EQ(promotions_, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 44100}}));

    // Without 44100 among the rates the ranking has to choose between 8000 and 96000, and takes
    // the higher.
    engine_->add_endpoint({.id = "b", .name = "Wide", .sample_rate = 96000, .exact_rates = {8000, 96000}});
    auto w = entry("Wide");
    ASSERT_NE(open(w), nullptr);
    EXPECT_EQ(w.sample_rate, 96000u);
}

TEST_F(DeviceLayer, LogsTheFirstAttemptsErrorWhenEverythingFails) {
    engine_->add_endpoint({.id = "a", .name = "Speakers", .sample_rate = 44100});
    auto e = entry("Speakers");
    // Two different errors occur: 48000 is refused as unsupported, then the fallbacks fail in
    // Initialize. The log must show the first, which tells why the preferred configuration was not
    // used.
    engine_->inject("a", MemoryOp::Initialize, Status::fail());  // every fallback fails differently
    EXPECT_EQ(open(e), nullptr);
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "[quorvalune_desktop_lib::device] Failed to open stream: "
                            "BuildStreamError(StreamConfigNotSupported)"}));
    // A failed open leaves the entry as it was listed, with no stream or mixer and the rate still
    // at 48000.
    EXPECT_FALSE(e.stream);
    EXPECT_FALSE(e.mixer);
    EXPECT_EQ(e.sample_rate, 48000u);
    EXPECT_TRUE(promotions_.empty());
}

TEST_F(DeviceLayer, LogsTheSupportedQueryErrorWhenItFails) {
    engine_->add_endpoint({.id = "a", .name = "Speakers"});
    auto e = entry("Speakers");
    // Injected after the listing, so that the fault meets the open. The query for supported
    // configurations then fails, and its error is logged in place of the one from the first
    // attempt.
    engine_->inject("a", MemoryOp::IsFormatSupported, Status::device_invalidated());
    EXPECT_EQ(open(e), nullptr);
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "[quorvalune_desktop_lib::device] Failed to open stream: "
                            "SupportedStreamConfigsError(DeviceNotAvailable)"}));
}

TEST_F(DeviceLayer, FindsDevicesByNameAndIndex) {
    // A packed 24-bit integer mix format, 2 channels x 3 bytes = 6 bytes per frame, for which the
    // host gives no default configuration.
    ae::WaveFormat mix24;
    mix24.format_tag = ae::kFormatTagExtensible;
    mix24.channels = 2;
    mix24.samples_per_sec = 48000;
    mix24.bits_per_sample = 24;
    mix24.block_align = 6;
    mix24.sub_format = ae::kSubtypePcm;
    engine_->add_endpoint({.id = "first", .name = "Speakers", .mix_format = mix24});  // no default config
    engine_->add_endpoint({.id = "second", .name = "Speakers"});
    engine_->add_endpoint({.id = "real", .name = "Default Speaker"});
    engine_->set_default("second");
    auto speakers = entry("Speakers");
    // The unusable "first" is not counted, so index 0 means "second". Opening has to skip the same
    // devices when it counts, or it would pick the wrong endpoint.
    EXPECT_EQ(speakers.info.cadro_device_index, 0);
    ASSERT_NE(open(speakers), nullptr);
    EXPECT_EQ(engine_->live_clients("second"), 1);
    EXPECT_EQ(engine_->live_clients("first"), 0);

    auto real = entry("Default Speaker (2)");
    // The pseudo device has the same raw name and takes index 0, so the real endpoint becomes 1;
    // the search on opening must count the pseudo device as well.
    EXPECT_EQ(real.info.cadro_device_index, 1);
    ASSERT_NE(open(real), nullptr);
    EXPECT_EQ(engine_->live_clients("real"), 1);

    // The copy shares the stream of speakers; the reset below releases the copy's reference and
    // leaves that stream open.
    DeviceEntry missing = speakers;
    missing.info.cadro_device_index = 5;
    missing.stream.reset();
    EXPECT_EQ(open(missing), nullptr);
    EXPECT_TRUE(errors().empty());  // not found: no log
}

TEST_F(DeviceLayer, ThePseudoDeviceOpensTheCurrentDefault) {
    engine_->add_endpoint({.id = "a", .name = "A"});
    engine_->add_endpoint({.id = "b", .name = "B"});
    engine_->set_default("a");
    auto pseudo = list()[0];
    ASSERT_EQ(pseudo.info.id, "default-quorvalune-output-device");
    // The default changes after the listing. The fixed id is resolved when the stream is opened,
    // so the entry made while "a" was default plays on "b".
    engine_->set_default("b");
    ASSERT_NE(open(pseudo), nullptr);
    EXPECT_EQ(engine_->live_clients("b"), 1);
    EXPECT_EQ(engine_->live_clients("a"), 0);
    // A second open replaces the first stream, which stops.
    ASSERT_NE(open(pseudo), nullptr);
    EXPECT_EQ(engine_->live_clients("b"), 1);
    engine_->set_default(std::nullopt);
    // With no default endpoint the fixed id leads nowhere, and the open returns nullptr.
    EXPECT_EQ(open(pseudo), nullptr);
}

TEST_F(DeviceLayer, PromotionFailureIsLoggedAndTheStreamKept) {
    engine_->add_endpoint({.id = "a", .name = "Speakers"});
    refuse_promotion_ = true;
    auto e = entry("Speakers");
    // Promotion affects timing, not whether sound can play, so a refusal is logged and the open
    // still succeeds.
    ASSERT_NE(open(e), nullptr);
    EXPECT_TRUE(e.stream);
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "[quorvalune_desktop_lib::device] Failed to promote thread to real time: no scheduler"}));
}

TEST_F(DeviceLayer, ALostDeviceIsReportedOnceWithItsRecord) {
    engine_->add_endpoint({.id = "a", .name = "Speakers"});
    auto e = entry("Speakers");
    ASSERT_NE(open(e), nullptr);
    // Lets the stream play one period first, so the loss hits a running stream and not one still
    // starting.
    ASSERT_TRUE(engine_->pull_period("a", 0));
    engine_->invalidate("a");
    // The report is sent from the audio thread; without waiting here, the non-blocking reports()
    // could find the queue still empty.
    ASSERT_TRUE(engine_->settle());
    auto got = reports();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (DeviceAvailability{DeviceAvailability::Kind::Unavailable, e.info}));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0],
              "[quorvalune_desktop_lib::device] Failed to play on device \"Speakers\": The requested device is no "
              "longer available. For example, it has been unplugged.");
    e.stream.reset();  // released without waiting on the ended thread
    EXPECT_TRUE(reports().empty());
}

TEST_F(DeviceLayer, EveryRuntimeErrorEndsInOneUnavailableReport) {
    engine_->add_endpoint({.id = "a", .name = "Speakers"});
    auto e = entry("Speakers");
    ASSERT_NE(open(e), nullptr);
    // A general failure, not a lost device: the callback does not tell kinds of error apart and
    // reports the device unavailable for either.
    engine_->inject("a", MemoryOp::GetBuffer, Status::fail());
    engine_->pull_period("a", 0);
    ASSERT_TRUE(engine_->settle());
    auto got = reports();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].device, e.info);
    EXPECT_EQ(errors().size(), 1u);
}

TEST_F(DeviceLayer, ALossAfterTheReceiverClosedIsDropped) {
    engine_->add_endpoint({.id = "a", .name = "Speakers"});
    auto e = entry("Speakers");
    ASSERT_NE(open(e), nullptr);
    // Closes the channel while the stream still holds its sender. The loss is logged as usual and
    // the send finds no receiver, which must not disturb the audio thread.
    rx_.reset();
    engine_->invalidate("a");
    ASSERT_TRUE(engine_->settle());
    EXPECT_EQ(errors().size(), 1u);
}

}  // namespace
}  // namespace qv::device
