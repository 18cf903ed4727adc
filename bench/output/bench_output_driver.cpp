// The driver host's JACK process callback: time per period with 1 and 8
// playing streams at 64 and 256 frames, as a fraction of the period, beside
// a minimal JACK client that only copies a buffer to its ports. Each case
// runs a private JACK server (dummy driver, 48 kHz) for 1500 periods.
//
//   scripts/bench output_driver
#include <benchmark/benchmark.h>

#include <jack/jack.h>

#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "audio/output/output.hpp"
#include "platform/audio_driver/audio_driver.hpp"
#include "platform/audio_driver/testing/jack_kit.hpp"

namespace {

namespace ad = qv::audio_driver;
namespace kit = qv::audio_driver::testing;

// Both the private servers and the period length in report() use this rate, so the percentages
// hold only while the two agree.
constexpr std::uint32_t kRate = 48000;
// A lower bound: the wait ends at this count or just past it, and report() divides by the count
// actually reached. At 256 frames, 1500 periods last 8 s, well inside the 60 s limit.
constexpr std::uint64_t kPeriods = 1500;

std::uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Turns the summed callback times into a mean and sets it against the period's length. For 64
// frames a period is 1e9 * 64 / 48000 = 1,333,333 ns, so a mean of 20,000 ns gives 1.5 %.
void report(benchmark::State& state, const ad::ProcessTimes& t, std::uint32_t frames) {
    const double periods = static_cast<double>(t.periods.load());
    // With no periods counted the mean is 0 rather than a division by zero.
    const double mean_ns = periods > 0 ? static_cast<double>(t.total_ns.load()) / periods : 0;
    const double period_ns = 1e9 * frames / kRate;
    // Manual time is given in seconds, so the benchmark's time column shows the mean of one
    // callback, not the length of the run.
    state.SetIterationTime(mean_ns / 1e9);
    state.counters["ns_per_period"] = mean_ns;
    state.counters["pct_of_period"] = 100.0 * mean_ns / period_ns;
    state.counters["max_pct"] = 100.0 * static_cast<double>(t.max_ns.load()) / period_ns;
    state.counters["periods"] = periods;
}

// Our host: `streams` playing streams, each a 1 kHz sine on every channel
// (the data callback stands in for the mixer), all of one driver device.
void BM_DriverHostProcess(benchmark::State& state) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    const auto streams = static_cast<int>(state.range(1));
    kit::PrivateJackServer server(kRate, frames);
    if (!server.ready()) {
        state.SkipWithError("jackd did not start");
        return;
    }
    auto times = std::make_shared<ad::ProcessTimes>();
    ad::JackOptions options;
    options.servers = {server.name()};
    options.client_name = "qv_bench";
    // The host adds to these counters while the loop below reads and resets them, hence the shared
    // ownership.
    options.times = times;
    auto host = vask::make_asio_host(ad::make_jack_drivers(options));
    auto device = (*host->devices())->next();
    if (!device) {
        state.SkipWithError("no device");
        return;
    }
    const auto def = *device->default_output_config();
    std::vector<std::unique_ptr<vask::HostStream>> open;
    for (int i = 0; i < streams; ++i) {
        const std::uint16_t channels = def.channels;
        // Each stream's callback owns its phase, kept between calls so that the sine runs on
        // unbroken across periods.
        vask::DataCallback sine = [channels, phase = 0.0](vask::OutputData& data, const vask::OutputTimestamp&) mutable noexcept {
            auto s = data.as<float>();
            const double step = 2.0 * std::numbers::pi * 1000.0 / kRate;
            for (std::size_t f = 0; f < s.size() / channels; ++f) {
                const auto v = static_cast<float>(0.1 * std::sin(phase));
                phase += step;
                // Wrapping keeps the phase small, so precision does not fall as the run goes on.
                if (phase > 2.0 * std::numbers::pi) phase -= 2.0 * std::numbers::pi;
                for (std::size_t c = 0; c < channels; ++c) s[f * channels + c] = v;
            }
        };
        auto s = device->build_output_stream(vask::HostStreamConfig{def.channels, def.sample_rate, {}},
                                             vask::SampleFormat::F32, std::move(sine),
                                             [](const vask::StreamRuntimeError&) noexcept {});
        if (!s || !(*s)->play()) {
            state.SkipWithError("stream build failed");
            return;
        }
        // Held until the function returns, so that every stream is still playing during the
        // measurement.
        open.push_back(std::move(*s));
    }
    for (auto _ : state) {
        // Lets more than 50 periods pass, then zeroes the counters, so that start-up costs stay
        // out of the mean and the maximum.
        kit::wait_until([&] { return times->periods.load() > 50; });
        times->periods = 0;
        times->total_ns = 0;
        times->max_ns = 0;
        kit::wait_until([&] { return times->periods.load() >= kPeriods; }, std::chrono::seconds(60));
        report(state, *times, frames);
    }
    state.counters["channels"] = def.channels;
}

// A minimal client: copies a prepared buffer to each of its output ports.
struct CopyClient {
    std::vector<jack_port_t*> ports;
    std::vector<float> source;
    ad::ProcessTimes times;

    // Static because JACK takes a plain function pointer; `arg` is the CopyClient handed over at
    // registration. Only the copying is timed, not the counter updates.
    static int process(jack_nframes_t n, void* arg) noexcept {
        auto* self = static_cast<CopyClient*>(arg);
        const std::uint64_t t0 = now_ns();
        for (jack_port_t* p : self->ports)
            std::memcpy(jack_port_get_buffer(p, n), self->source.data(), sizeof(float) * n);
        const std::uint64_t took = now_ns() - t0;
        self->times.periods.fetch_add(1);
        self->times.total_ns.fetch_add(took);
        if (took > self->times.max_ns.load()) self->times.max_ns.store(took);
        return 0;
    }
};

void BM_MinimalCopyClient(benchmark::State& state) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    kit::PrivateJackServer server(kRate, frames);
    if (!server.ready()) {
        state.SkipWithError("jackd did not start");
        return;
    }
    jack_status_t status{};
    // JackServerName makes JACK read the extra name argument, and JackNoStartServer makes the open
    // fail rather than launch another server.
    jack_client_t* client = jack_client_open("qv_bench_copy", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                             &status, server.name().c_str());
    if (!client) {
        state.SkipWithError("no client");
        return;
    }
    CopyClient copy;
    // Must hold at least one period, since process() copies n floats from it; 8192 covers both the
    // 64 and 256 frame cases.
    copy.source.assign(8192, 0.25f);
    for (int i = 0; i < 2; ++i)
        copy.ports.push_back(jack_port_register(client, ("out_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                JackPortIsOutput, 0));
    // Set before activation, as JACK requires, with ports and source already filled because
    // process() reads them without a lock.
    jack_set_process_callback(client, &CopyClient::process, &copy);
    jack_activate(client);
    for (auto _ : state) {
        kit::wait_until([&] { return copy.times.periods.load() > 50; });
        copy.times.periods = 0;
        copy.times.total_ns = 0;
        copy.times.max_ns = 0;
        kit::wait_until([&] { return copy.times.periods.load() >= kPeriods; }, std::chrono::seconds(60));
        report(state, copy.times, frames);
    }
    // Ends the callbacks before `copy`, which they point into, goes out of scope.
    jack_deactivate(client);
    jack_client_close(client);
}

}  // namespace

// Arguments are frames, then streams. One iteration is enough, as it already averages kPeriods
// callbacks.
BENCHMARK(BM_DriverHostProcess)->Args({64, 1})->Args({64, 8})->Args({256, 1})->Args({256, 8})->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MinimalCopyClient)->Arg(64)->Arg(256)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
