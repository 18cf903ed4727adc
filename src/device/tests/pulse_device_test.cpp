// The device layer against a real PulseAudio server (a private one with the
// three null sinks of the test services): listing, a tone through the mixer
// recorded back from the sink's monitor, and device loss by unloading the
// sink or killing the server.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <numbers>
#include <thread>

#include "audio/mixing/decoders/decoders.hpp"
#include "audio/mixing/decoders/tests/memory_reader.hpp"
#include "audio/output/output.hpp"
#include "platform/audio_endpoints/testing/pulse_server.hpp"
#include "platform/log/log.hpp"
#include "src/device/device.hpp"

namespace qv::device {
namespace {

namespace ae = audio_endpoints;
using Clock = std::chrono::steady_clock;

const std::string kMap51 = "front-left,front-right,front-center,lfe,rear-left,rear-right";
// Built from kMap51, which therefore has to be defined above it. Sinks and recorders are given the
// same map, so a recorded channel number means the same speaker on both sides.
const std::string kMap71 = kMap51 + ",side-left,side-right";

// A sine of `frequency` at 48 kHz with one amplitude per channel (0: silent).
class ToneSource final : public cadro::Source {
public:
    // The length is in frames, not samples, and amplitudes must hold at least one value because
    // next() indexes it. The finished flag is shared since the mixer takes ownership of the source
    // and the test has to keep reading the flag afterwards.
    ToneSource(std::vector<float> amplitudes, double frequency, std::uint64_t frames,
               std::shared_ptr<std::atomic<bool>> finished)
        : amps_(std::move(amplitudes)), frequency_(frequency), frames_(frames), finished_(std::move(finished)) {}

    std::optional<float> next() noexcept override {
        // The frame number advances only after the last channel, so the source ends on a whole
        // frame. With 48000 stereo frames, calls 1 to 96000 give samples and call 96001 sets the
        // flag.
        if (frame_ >= frames_) {
            finished_->store(true);
            return std::nullopt;
        }
        // The phase depends on the frame alone, so the channels of one frame are in step and
        // differ just in amplitude. For {0.5, 0.25} the calls yield left and right of frame 0,
        // then left and right of frame 1.
        const float s = amps_[channel_] *
                        static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency_ * double(frame_) / 48000.0));
        if (++channel_ == amps_.size()) {
            channel_ = 0;
            ++frame_;
        }
        return s;
    }
    std::optional<std::uint64_t> current_span_len() const noexcept override { return std::nullopt; }
    std::uint16_t channels() const noexcept override { return static_cast<std::uint16_t>(amps_.size()); }
    // Must equal the 48000 used in next(), or the tone would be resampled to another pitch.
    std::uint32_t sample_rate() const noexcept override { return 48000; }
    std::optional<cadro::Duration> total_duration() const noexcept override { return std::nullopt; }
    std::expected<void, cadro::SeekError> try_seek(cadro::Duration) override { return {}; }

private:
    std::vector<float> amps_;
    double frequency_;
    std::uint64_t frames_;
    std::shared_ptr<std::atomic<bool>> finished_;
    std::uint64_t frame_ = 0;
    std::size_t channel_ = 0;
};

template <class F>
bool wait_until(F&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The condition is checked before the deadline, so it runs at least once even with a timeout
    // of zero. It may run many times, so a condition with side effects has to accumulate its
    // results.
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class PulseDevices : public ::testing::Test {
protected:
    void SetUp() override {
        log::LogConfig quiet;
        quiet.console = log::Console::None;
        log::init(std::move(quiet));
        std::string why;
        // A private server with a known set of sinks keeps the expected lists independent of the
        // machine's own audio setup.
        server_ = ae::testing::PulseServer::start(
            {{.name = "test_stereo", .description = "Test_Stereo", .channels = 2},
             {.name = "test_51", .description = "Test_5.1", .channels = 6, .channel_map = kMap51},
             {.name = "test_71", .description = "Test_7.1", .channels = 8, .channel_map = kMap71}},
            "", why);
        // The order separates two cases: a machine without PulseAudio skips the tests, while an
        // installed server that does not start fails them in the next line.
        if (!server_ && !ae::testing::PulseServer::installed()) GTEST_SKIP() << why;
        ASSERT_TRUE(server_) << why;
        // Connects by the private server's address, so a server already running for the user is
        // not touched.
        host_ = vask::make_wasapi_host(ae::make_pulse_endpoints({.server = server_->address()}));
        auto [tx, rx] = runtime::unbounded_channel<DeviceAvailability>();
        tx_ = std::move(tx);
        rx_.emplace(std::move(rx));
    }

    // Each call lists again and returns a copy without a stream, so a sink loaded a moment ago is
    // found.
    DeviceEntry entry(const std::string& name) {
        for (auto& e : list_devices(*host_, true, tx_)) {
            if (e.info.device_name == name) return e;
        }
        ADD_FAILURE() << "not listed: " << name;
        return {};
    }
    const cadro::MixerHandle* open(DeviceEntry& e) {
        return open_output_stream(e, *host_, [](std::uint32_t, std::uint32_t) -> std::expected<void, std::string> {
            return {};
        });
    }
    // Waits for the first report; then makes sure no second one follows
    // once the stream is gone.
    std::vector<DeviceAvailability> reports_after_loss(DeviceEntry& e) {
        std::vector<DeviceAvailability> got;
        // The result of the wait is ignored on purpose: after a timeout the vector is still empty
        // and the caller's check of its size fails.
        wait_until([&] {
            while (auto m = rx_->try_recv()) got.push_back(std::move(*m));
            return !got.empty();
        });
        // Leaves the caller's entry without a stream, though its info can still be compared with
        // the report.
        e.stream.reset();
        while (auto m = rx_->try_recv()) got.push_back(std::move(*m));
        return got;
    }
    bool playing() {
        auto inputs = server_->pactl("list short sink-inputs");
        // A failed pactl call counts as not playing, the same as an empty list.
        return inputs && !inputs->empty();
    }

    // Declared first and therefore destroyed last, so the host is released while the server object
    // still exists.
    std::unique_ptr<ae::testing::PulseServer> server_;
    std::shared_ptr<vask::AudioHost> host_;
    AvailabilitySender tx_;
    std::optional<runtime::Receiver<DeviceAvailability>> rx_;
};

TEST_F(PulseDevices, ListsTheSinksWithStableIds) {
    auto entries = list_devices(*host_, true, tx_);
    // Three sinks plus the pseudo device, which comes first and shows the channel count of the
    // default sink.
    ASSERT_EQ(entries.size(), 4u);
    const std::vector<std::pair<std::string, std::uint16_t>> expected = {
        {"Default Speaker", 2}, {"Test_Stereo", 2}, {"Test_5.1", 6}, {"Test_7.1", 8}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].info.device_name, expected[i].first);
        EXPECT_EQ(entries[i].info.channels, expected[i].second);
        EXPECT_EQ(entries[i].default_config.sample_rate, 48000u);
        EXPECT_EQ(entries[i].default_config.sample_format, vask::SampleFormat::F32);
    }
    EXPECT_EQ(entries[0].info.id, "default-quorvalune-output-device");
    EXPECT_EQ(entries[1].info.id, hash_device_id(vask::AudioHostKind::Wasapi, "Test_Stereo"));
    // A new connection lists the same ids.
    auto other = vask::make_wasapi_host(ae::make_pulse_endpoints({.server = server_->address()}));
    auto again = list_devices(*other, true, tx_);
    ASSERT_EQ(again.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(again[i].info, entries[i].info);
}

// The sink a device plays to: opens it, finds its stream on the server,
// and closes it again.
std::string sink_played_by(ae::testing::PulseServer& server, DeviceEntry e,
                           const std::function<const cadro::MixerHandle*(DeviceEntry&)>& open) {
    // The entry was passed by value, so the stream opened here belongs to this copy and the
    // caller's entry stays closed.
    if (open(e) == nullptr) return "(not opened)";
    // Returns field n, counted from 0, of a tab-separated line. For the fields 7, room_a and
    // module, n = 1 skips one tab and gives room_a; the last field runs to the end of the line.
    auto column = [](const std::string& line, int n) {
        std::size_t at = 0;
        for (int i = 0; i < n; ++i) at = line.find('\t', at) + 1;
        return line.substr(at, line.find('\t', at) - at);
    };
    std::string sink_index;
    // The stream may reach the server's list some time after the open returns, hence the polling.
    // Only the first line is read, so no other stream may be playing; callers wait for silence
    // beforehand.
    wait_until([&] {
        auto inputs = server.pactl("list short sink-inputs");
        if (!inputs || inputs->empty()) return false;
        sink_index = column(*inputs, 1);
        return true;
    });
    // The sink's index is already saved, so the stream can be closed before the index is matched
    // with a name.
    e.stream.reset();
    auto sinks = server.pactl("list short sinks");
    std::istringstream lines(sinks.value_or(""));
    for (std::string line; std::getline(lines, line);) {
        // Sink inputs name their sink by index, so the sink list is needed to translate, for
        // example, 4 into room_a.
        if (column(line, 0) == sink_index) return column(line, 1);
    }
    return "(none)";
}

// Two sinks of one description are told apart by a number, which must not
// follow the server's listing order: a sink that comes back is listed last,
// and the zone set on "Speakers" would come back in the other room.
TEST_F(PulseDevices, SinksOfOneDescriptionKeepTheirNamesAcrossAReplug) {
    ASSERT_TRUE(server_->load_sink({.name = "room_a", .description = "Speakers"}));
    ASSERT_TRUE(server_->load_sink({.name = "room_b", .description = "Speakers"}));
    auto opener = [this](DeviceEntry& e) { return open(e); };
    // The first round checks the names and ends by replugging room_a; the second repeats the
    // checks under the changed server order, with the same expectations.
    for (const char* when : {"as plugged", "after room_a came back"}) {
        SCOPED_TRACE(when);
        // The stream of the previous check can linger on the server after its release, and
        // sink_played_by would take it for the new one.
        ASSERT_TRUE(wait_until([&] { return !playing(); }));
        EXPECT_EQ(sink_played_by(*server_, entry("Speakers"), opener), "room_a");
        ASSERT_TRUE(wait_until([&] { return !playing(); }));
        EXPECT_EQ(sink_played_by(*server_, entry("Speakers (2)"), opener), "room_b");
        ASSERT_TRUE(server_->unload_sink("room_a"));
        ASSERT_TRUE(server_->load_sink({.name = "room_a", .description = "Speakers"}));
        const auto sinks = server_->pactl("list short sinks").value_or("");
        // Guards the premise: if the server did not list the returning sink last, the second round
        // would prove nothing about the order.
        ASSERT_LT(sinks.find("room_b"), sinks.find("room_a")) << "the server lists the returning sink last";
    }
}

// The scheduling policy of this process's thread named `name`; -1 when
// there is none.
int policy_of_thread(const std::string& name) {
    // Linux lists each thread of the process here under its thread id, with the name in comm.
    // sched_getscheduler accepts such an id, so the policy of threads created inside the audio
    // libraries can be read as well. Names in comm are cut at 15 characters, which the names
    // looked up here stay below.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string n;
        if (std::getline(comm, n) && n == name) return sched_getscheduler(std::stoi(task.path().filename().string()));
    }
    return -1;
}

// Opening a device leaves the opening thread (and so every thread it starts
// later) on the default policy; the stream's render thread alone is raised,
// where the process may.
TEST_F(PulseDevices, OnlyTheRenderThreadRunsRealTime) {
    auto e = entry("Test_Stereo");
    // Opened without a promoter, as the default argument allows, so the scheduling is what the
    // stream sets up by itself.
    ASSERT_NE(open_output_stream(e, *host_), nullptr);
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
    // Written by the probe thread and read after join(), so the value is complete when it is
    // checked.
    std::atomic<int> child{-1};
    runtime::spawn_thread({"qv-sched-probe", "test", "probe"}, [&] { child = sched_getscheduler(0); }).join();
    EXPECT_EQ(child.load(), SCHED_OTHER);
    // Waits until the stream is on the server, so that its threads exist by the time they are
    // looked up by name.
    ASSERT_TRUE(wait_until([&] { return playing(); }));
    // Raises this thread to find out whether the process has the right to real-time priority.
    // Without it the render thread cannot be raised either, so the remaining checks are skipped;
    // the ones above have already run.
    sched_param probe{};
    probe.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &probe) != 0) GTEST_SKIP() << "no right to real-time priority";
    // A thread started from a real-time one still gets the default policy.
    runtime::spawn_thread({"qv-sched-probe", "test", "probe"}, [&] { child = sched_getscheduler(0); }).join();
    runtime::use_default_scheduling();
    EXPECT_EQ(child.load(), SCHED_OTHER);
    EXPECT_EQ(policy_of_thread("pulse_render"), SCHED_FIFO);
    // The connection's main loop thread belongs to the same stream setup but must stay on the
    // default policy, unlike the render thread.
    EXPECT_EQ(policy_of_thread("pulse_mainloop"), SCHED_OTHER);
}

// One device to play on: device is the listed name to open, sink the server's name for recording
// its monitor. The length of amplitudes fixes the channel count.
struct ToneCase {
    std::string device;
    std::string sink;
    std::string map;
    std::vector<float> amplitudes;  // 0: a channel that is not fed
};

class PulseTone : public PulseDevices, public ::testing::WithParamInterface<ToneCase> {};

TEST_P(PulseTone, IsRecordedBackFromTheMonitor) {
    const ToneCase& c = GetParam();
    const int channels = static_cast<int>(c.amplitudes.size());
    auto e = entry(c.device);
    const cadro::MixerHandle* mixer = open(e);
    ASSERT_NE(mixer, nullptr);
    EXPECT_EQ(e.sample_rate, 48000u);

    // Process id and sink name keep runs in parallel from writing to the same file.
    const std::string file = std::filesystem::temp_directory_path() /
                             ("qv-tone-" + std::to_string(::getpid()) + "-" + c.sink + ".raw");
    ae::testing::Recorder recorder(*server_, c.sink + ".monitor", channels, c.map, file);
    ASSERT_TRUE(recorder.running());
    // The recording has to be under way before the source is added, or the tone's start would be
    // missing and its length fall short.
    ASSERT_TRUE(recorder.wait_started(*server_, std::chrono::seconds(5)));

    auto finished = std::make_shared<std::atomic<bool>>(false);
    // One second of 1000 Hz: 48000 frames at 48000 Hz.
    mixer->add(std::make_unique<ToneSource>(c.amplitudes, 1000.0, 48000, finished));
    ASSERT_TRUE(wait_until([&] { return finished->load(); }));
    // Then half a second more of recording, so the tone's end is in.
    const std::uintmax_t at_end = recorder.size();
    // The flag tells that the mixer took the last sample, not that the sink played it. The margin
    // is 24000 frames, for stereo 24000 x 2 x 4 = 192000 bytes.
    ASSERT_TRUE(wait_until([&] { return recorder.size() >= at_end + 24000u * channels * sizeof(float); }));
    const std::vector<float> rec = recorder.stop();
    const std::size_t frames = rec.size() / channels;

    // Start values for a search of the sounding range: if nothing exceeds the threshold, first
    // stays at frames and last at 0, and the check after the loop fails. The threshold of 0.02
    // lies well below the weakest fed channel, 0.1.
    std::size_t first = frames, last = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        for (int ch = 0; ch < channels; ++ch) {
            if (std::fabs(rec[f * channels + ch]) > 0.02f) {
                first = std::min(first, f);
                last = f;
            }
        }
    }
    ASSERT_LT(first, last);
    // Allows 1000 of the 48000 frames to be lost, since a sine's edges near zero stay below the
    // threshold.
    ASSERT_GE(last - first, 47000u) << "the tone was cut";
    // Drops 0.2 s at either end, where starting and stopping could distort the measurement. At
    // least 27800 frames remain, and reading frame f + 1 below stays inside the recording.
    const std::size_t from = first + 9600, to = last - 9600;  // the steady middle

    for (int ch = 0; ch < channels; ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        double sum_sq = 0;
        double first_cross = -1, last_cross = -1;
        int crossings = 0;
        for (std::size_t f = from; f < to; ++f) {
            const double a = rec[f * channels + ch];
            const double b = rec[(f + 1) * channels + ch];
            sum_sq += a * a;
            // Counts upward passes through zero, one per period. The exact moment is interpolated
            // between the two samples: a = -0.01 and b = 0.03 give a / (a - b) = 0.25, so a
            // quarter frame after f.
            if (a < 0 && b >= 0) {
                const double t = (double(f) + a / (a - b)) / 48000.0;
                // A negative value means no crossing yet; real times start at frame 9600 or later
                // and are positive.
                if (first_cross < 0) first_cross = t;
                last_cross = t;
                ++crossings;
            }
        }
        const double rms = std::sqrt(sum_sq / double(to - from));
        const float amp = c.amplitudes[ch];
        // An unfed channel must be practically silent, which would show sound leaking or being
        // spread from other speakers. There is no frequency to measure, so the rest is passed
        // over.
        if (amp == 0.0f) {
            EXPECT_LT(rms, 1e-4);
            continue;
        }
        ASSERT_GT(crossings, 10);
        // N crossings enclose N - 1 full periods: 3 crossings spanning 0.002 s mean 2 / 0.002 =
        // 1000 Hz.
        const double frequency = (crossings - 1) / (last_cross - first_cross);
        EXPECT_NEAR(frequency, 1000.0, 2.0);
        // A sine's RMS is its amplitude divided by the square root of 2: 0.5 gives 0.354, accepted
        // within 0.01. As the amplitudes of the fed channels differ, swapped channels fail here.
        EXPECT_NEAR(rms, amp / std::numbers::sqrt2, 0.02 * amp);
    }
}

// The 7.1 case leaves the last two channels, the side speakers in kMap71, unfed. The suffix is
// taken from the sink because googletest allows no dot in a test name, and "Test_7.1" has one.
INSTANTIATE_TEST_SUITE_P(
    Sinks, PulseTone,
    ::testing::Values(ToneCase{"Test_Stereo", "test_stereo", "", {0.5f, 0.25f}},
                      ToneCase{"Test_7.1", "test_71", kMap71, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.0f, 0.0f}}),
    [](const auto& info) { return info.param.sink; });

// Hands on a source's samples and tells when it has run out.
class Finishing final : public cadro::Source {
public:
    // Takes ownership of the inner source, which must not be null since the calls are forwarded
    // without a check.
    Finishing(std::unique_ptr<cadro::Source> inner, std::shared_ptr<std::atomic<bool>> finished)
        : inner_(std::move(inner)), finished_(std::move(finished)) {}
    std::optional<float> next() noexcept override {
        auto s = inner_->next();
        // Set on the first call that yields nothing, thus after the inner source's last sample has
        // been handed on.
        if (!s) finished_->store(true);
        return s;
    }
    std::optional<std::uint64_t> current_span_len() const noexcept override { return std::nullopt; }
    std::uint16_t channels() const noexcept override { return inner_->channels(); }
    std::uint32_t sample_rate() const noexcept override { return inner_->sample_rate(); }
    std::optional<cadro::Duration> total_duration() const noexcept override { return std::nullopt; }
    std::expected<void, cadro::SeekError> try_seek(cadro::Duration) override { return {}; }

private:
    std::unique_ptr<cadro::Source> inner_;
    std::shared_ptr<std::atomic<bool>> finished_;
};

// Goertzel power of `frequency` in one channel of interleaved samples.
double tone_power(const std::vector<float>& v, int channels, int channel, std::size_t from, std::size_t to,
                  double frequency) {
    // The recurrence needs just this one coefficient and two past values, so a single frequency is
    // measured without a full Fourier transform.
    const double k = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / 48000.0);
    double s1 = 0, s2 = 0;
    for (std::size_t f = from; f < to; ++f) {
        const double s0 = v[f * channels + channel] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double n = static_cast<double>(to - from);
    // Dividing by n squared makes the result independent of the window's length: a sine of
    // amplitude A gives about A * A / 4, so 0.24 gives about 0.014.
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / (n * n);
}

// A 5.1 song encoded by oggenc from a WAV with one tone per speaker (WAV
// order, which oggenc turns into Vorbis order), decoded and played on the
// 6-channel sink: every speaker of the sink carries its own tone.
TEST_F(PulseDevices, ASurroundOggSongIsHeardOnTheRightSpeakers) {
    if (std::system("command -v oggenc >/dev/null 2>&1") != 0) GTEST_SKIP() << "oggenc is not installed";
    // Six different whole-number frequencies, so the tone found in a channel tells which speaker
    // it was meant for.
    const double tones[6] = {300, 500, 700, 60, 1100, 1300};  // FL FR C LFE RL RR
    const auto dir = std::filesystem::temp_directory_path() / ("qv-surround-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream wav(dir / "in.wav", std::ios::binary);
        // Two seconds of 16-bit samples: 96000 frames x 6 channels x 2 bytes = 1,152,000 bytes.
        const std::uint32_t frames = 48000 * 2, data = frames * 6 * 2;
        // Writes the bytes in the machine's own order; WAV fields are little-endian, so this
        // relies on a little-endian machine.
        const auto u32 = [&](std::uint32_t v) { wav.write(reinterpret_cast<const char*>(&v), 4); };
        const auto u16 = [&](std::uint16_t v) { wav.write(reinterpret_cast<const char*>(&v), 2); };
        wav << "RIFF";
        // The RIFF size leaves out its own 8 leading bytes: of the 44 header bytes 36 count, plus
        // the samples.
        u32(36 + data);
        wav << "WAVEfmt ";
        // The format block: 16 bytes long, PCM, 6 channels, 48000 Hz, 576000 bytes per second, 12
        // bytes per frame, 16 bits per sample. The comma operator keeps the writes in this order.
        u32(16), u16(1), u16(6), u32(48000), u32(48000 * 12), u16(12), u16(16);
        wav << "data";
        u32(data);
        // Samples are interleaved by frame. The peak of 8000 out of 32767, about 0.24, leaves
        // headroom for the lossy encoder; going through int16_t keeps the bit pattern of negative
        // values.
        for (std::uint32_t f = 0; f < frames; ++f)
            for (int c = 0; c < 6; ++c)
                u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(
                    std::lround(8000 * std::sin(2 * std::numbers::pi * tones[c] * f / 48000.0)))));
    }
    ASSERT_EQ(std::system(("oggenc -Q -o '" + (dir / "s.ogg").string() + "' '" + (dir / "in.wav").string() + "'").c_str()), 0);
    std::ifstream in(dir / "s.ogg", std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), {});
    // The encoded song is in memory by now, so the files can go before a later assertion might end
    // the test.
    std::filesystem::remove_all(dir);
    std::vector<std::byte> bytes(chars.size());
    std::memcpy(bytes.data(), chars.data(), chars.size());
    auto decoder = cadro::decoder_new(std::move(cadro::DecoderBuilder()
                                                    .data(std::make_unique<cadro::testing::MemoryReader>(bytes))
                                                    .seekable(true)
                                                    .stream_length(bytes.size())));
    ASSERT_TRUE(decoder) << decoder.error().debug();
    // Checked before playing, because UniformSource would convert a different channel count to 6
    // and blur the cause of a failure.
    ASSERT_EQ((*decoder)->channels(), 6);

    auto e = entry("Test_5.1");
    const cadro::MixerHandle* mixer = open(e);
    ASSERT_NE(mixer, nullptr);
    const std::string file = std::filesystem::temp_directory_path() / ("qv-surround-" + std::to_string(::getpid()) + ".raw");
    ae::testing::Recorder recorder(*server_, "test_51.monitor", 6, kMap51, file);
    ASSERT_TRUE(recorder.wait_started(*server_, std::chrono::seconds(5)));
    auto finished = std::make_shared<std::atomic<bool>>(false);
    mixer->add(std::make_unique<Finishing>(std::make_unique<cadro::UniformSource>(std::move(*decoder), 6, 48000), finished));
    ASSERT_TRUE(wait_until([&] { return finished->load(); }));
    const std::uintmax_t at_end = recorder.size();
    ASSERT_TRUE(wait_until([&] { return recorder.size() >= at_end + 24000u * 6 * sizeof(float); }));
    const std::vector<float> rec = recorder.stop();
    const std::size_t frames = rec.size() / 6;

    // The steady middle: from the first sound on, half a second in.
    std::size_t first = frames;
    // Finds the first frame in which any channel is audible; the outer loop ends as soon as first
    // has changed.
    for (std::size_t f = 0; f < frames && first == frames; ++f)
        for (int c = 0; c < 6; ++c)
            if (std::fabs(rec[f * 6 + c]) > 0.02f) first = f;
    ASSERT_LT(first + 72000, frames) << "too little sound recorded";
    // The window is exactly one second, so each tone completes a whole number of cycles in it and
    // adds next to nothing to the power measured at the others.
    const std::size_t from = first + 24000, to = first + 72000;
    const char* names[6] = {"front left", "front right", "centre", "LFE", "rear left", "rear right"};
    for (int c = 0; c < 6; ++c) {
        const double own = tone_power(rec, 6, c, from, to, tones[c]);
        // By the A * A / 4 rule this asks for an amplitude of roughly 0.06, against the 0.24 that
        // was encoded.
        EXPECT_GT(own, 1e-3) << names[c] << " is silent";
        for (int k = 0; k < 6; ++k) {
            if (k == c) continue;
            // A factor of 100 in power is 20 dB: enough room for encoding noise, yet a swapped or
            // mixed speaker fails.
            EXPECT_GT(own, 100 * tone_power(rec, 6, c, from, to, tones[k])) << names[c] << " carries " << names[k];
        }
    }
}

TEST_F(PulseDevices, UnloadingThePlayingSinkGivesOneUnavailableReport) {
    auto e = entry("Test_Stereo");
    const cadro::MixerHandle* mixer = open(e);
    ASSERT_NE(mixer, nullptr);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // Thirty seconds of tone, far longer than the test needs, so the sink disappears while the
    // stream is in use.
    mixer->add(std::make_unique<ToneSource>(std::vector<float>{0.3f, 0.3f}, 440.0, 48000 * 30, finished));
    // Without this wait the sink could be unloaded before the stream reached the server.
    ASSERT_TRUE(wait_until([&] { return playing(); }));
    ASSERT_TRUE(server_->unload_sink("test_stereo"));
    auto got = reports_after_loss(e);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (DeviceAvailability{DeviceAvailability::Kind::Unavailable, e.info}));
    // The sink is gone: the device no longer opens.
    EXPECT_EQ(open(e), nullptr);
}

TEST_F(PulseDevices, AServerKilledMidPlayGivesOneUnavailableReport) {
    auto e = entry("Test_7.1");
    const cadro::MixerHandle* mixer = open(e);
    ASSERT_NE(mixer, nullptr);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    mixer->add(std::make_unique<ToneSource>(std::vector<float>(8, 0.3f), 440.0, 48000 * 30, finished));
    ASSERT_TRUE(wait_until([&] { return playing(); }));
    // The whole connection breaks here, not one sink, and this must still lead to a single report
    // for the open device.
    server_->kill();
    auto got = reports_after_loss(e);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].device, e.info);
    // With the server gone, listing gives nothing and opening fails quietly.
    EXPECT_TRUE(list_devices(*host_, true, tx_).empty());
    // The device cannot be found without a listing, so the open returns nullptr.
    EXPECT_EQ(open(e), nullptr);
}

}  // namespace
}  // namespace qv::device
