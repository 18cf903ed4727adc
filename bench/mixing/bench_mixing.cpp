// Throughput of the sample pipeline.
//  - The rate converter at 44100 -> 48000 stereo, beside libsamplerate's
//    linear converter and soxr's quick mode on the same input.
//  - The whole mixer path: N sources of 44.1 kHz stereo, each through the
//    mixer's UniformSource, into a 48 kHz stereo I16 or F32 buffer.
// Prints ns per output sample and the ratios after the benchmark table.
// Run: scripts/bench mixing
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/mixing/mixing.hpp"

namespace {

constexpr std::uint32_t kInRate = 44100;
constexpr std::uint32_t kOutRate = 48000;
constexpr int kChannels = 2;

// One second of interleaved stereo, 88200 samples, built on first use and then shared. Both tones
// complete whole cycles in a second (440 and 660), so a source that jumps from the end to the
// start makes no click.
const std::vector<float>& input_second() {
    static const std::vector<float> samples = [] {
        std::vector<float> v;
        v.reserve(kInRate * kChannels);
        for (std::uint32_t f = 0; f < kInRate; ++f) {
            v.push_back(0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * f / kInRate)));
            v.push_back(0.5f * static_cast<float>(std::sin(2 * M_PI * 660.0 * f / kInRate)));
        }
        return v;
    }();
    return samples;
}

// Minimal input for RateConverter: a cursor over a borrowed vector, which must outlive it. Unlike
// the looping sources it ends, so the converter also has to handle the end of a song.
struct VecInput {
    const std::vector<float>& v;
    std::size_t i = 0;
    bool next(float& s) noexcept {
        if (i >= v.size()) return false;
        s = v[i++];
        return true;
    }
    // Counts samples still to come, not frames: 88200 at the start, 0 at the end.
    std::uint64_t size_hint_lower() const noexcept { return v.size() - i; }
};

// A decoder stand-in that loops one second of audio forever.
class LoopSource final : public cadro::Source {
public:
    // Wrapping happens right after the last sample is taken, so pos_ is a valid index on every
    // entry and the result is never empty.
    std::optional<float> next() noexcept override {
        const float s = data_[pos_];
        if (++pos_ == size_) pos_ = 0;
        return s;
    }
    std::optional<std::uint64_t> current_span_len() const noexcept override { return std::nullopt; }
    std::uint16_t channels() const noexcept override { return kChannels; }
    std::uint32_t sample_rate() const noexcept override { return kInRate; }
    std::optional<cadro::Duration> total_duration() const noexcept override { return std::nullopt; }
    // Reports success without moving, as the position in an endless loop does not matter here.
    std::expected<void, cadro::SeekError> try_seek(cadro::Duration) override { return {}; }

private:
    // Points into the shared static vector, so many sources cost no copies and the pointer stays
    // valid for as long as they run.
    const float* data_ = input_second().data();
    std::size_t size_ = input_second().size();
    std::size_t pos_ = 0;
};

// The same, read in blocks as the decoders give them.
class LoopBlockSource final : public cadro::Source {
public:
    // Goes through read() with a span of one, so both ways of pulling share a single position.
    std::optional<float> next() noexcept override {
        float s;
        return read(std::span(&s, 1)) ? std::optional<float>(s) : std::nullopt;
    }
    // Fills the whole span, copying up to the end of the data and starting over as often as
    // needed. At position 88000 a request for 960 copies 200 samples, wraps to 0 and copies the
    // other 760.
    std::size_t read(std::span<float> out) noexcept override {
        for (std::size_t n = 0; n < out.size();) {
            const std::size_t k = std::min(out.size() - n, size_ - pos_);
            std::copy_n(data_ + pos_, k, out.data() + n);
            n += k;
            // Resetting exactly at the end keeps pos_ below size_, so the next k is at least 1 and
            // the loop always advances.
            pos_ = pos_ + k == size_ ? 0 : pos_ + k;
        }
        return out.size();
    }
    std::optional<std::uint64_t> current_span_len() const noexcept override { return std::nullopt; }
    std::uint16_t channels() const noexcept override { return kChannels; }
    std::uint32_t sample_rate() const noexcept override { return kInRate; }
    std::optional<cadro::Duration> total_duration() const noexcept override { return std::nullopt; }
    std::expected<void, cadro::SeekError> try_seek(cadro::Duration) override { return {}; }

private:
    const float* data_ = input_second().data();
    std::size_t size_ = input_second().size();
    std::size_t pos_ = 0;
};

// Converts the whole second one sample per call. Input and converter are rebuilt in each
// iteration, so every pass starts from the same state and its setup is part of the time.
void BM_Resample_RateConverter(benchmark::State& state) {
    const auto& in = input_second();
    // One second of output is 88200 * 48000 / 44100 = 96000 samples. The 16 spare ones leave room
    // for rounding at the end and give the last call, which returns false, a valid element to
    // refer to.
    std::vector<float> out(kOutRate * kChannels + 16);
    std::size_t n = 0;
    for (auto _ : state) {
        VecInput input{in};
        cadro::RateConverter rc;
        rc.start(input, kInRate, kOutRate, kChannels);
        n = 0;
        while (rc.next(input, out[n])) ++n;
        benchmark::DoNotOptimize(out.data());
    }
    // The summary divides by this counter, so it must hold the output samples of one iteration,
    // not the total over all of them.
    state.counters["samples"] = static_cast<double>(n);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Measures the mixer's per-source wrapper one sample per call, including its construction. The
// source never ends, so exactly 96000 samples are taken and the result of next() is used without a
// check for the end.
void BM_Resample_UniformSource(benchmark::State& state) {
    std::vector<float> out(kOutRate * kChannels);
    for (auto _ : state) {
        cadro::UniformSource u(std::make_unique<LoopSource>(), kChannels, kOutRate);
        for (auto& s : out) s = *u.next();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["samples"] = static_cast<double>(out.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

// The block path: RateConverter::read() straight into the output.
void BM_Resample_RateConverterBlock(benchmark::State& state) {
    const auto& in = input_second();
    std::vector<float> out(kOutRate * kChannels + 16);
    std::size_t n = 0;
    for (auto _ : state) {
        VecInput input{in};
        cadro::RateConverter rc;
        rc.start(input, kInRate, kOutRate, kChannels);
        bool ended = false;
        // The returned count becomes the divisor for the time per sample; the ended flag is
        // required by the call but not used afterwards.
        n = rc.read(input, out.data(), out.size(), ended);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["samples"] = static_cast<double>(n);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// UniformSource::read() in 960-sample blocks over a source read in blocks,
// as a decode-ahead worker pulls a decoder.
void BM_Resample_UniformSourceRead(benchmark::State& state) {
    std::vector<float> out(kOutRate * kChannels);
    for (auto _ : state) {
        cadro::UniformSource u(std::make_unique<LoopBlockSource>(), kChannels, kOutRate);
        // 96000 samples make exactly 100 blocks of 960; the minimum keeps the last span inside the
        // buffer should the sizes stop dividing evenly.
        for (std::size_t at = 0; at < out.size(); at += 960) {
            u.read(std::span(out.data() + at, std::min<std::size_t>(960, out.size() - at)));
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["samples"] = static_cast<double>(out.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

// The state is created once, outside the loop, and reset in each iteration, so allocation is not
// timed but each pass starts without history from the last.
void BM_Resample_SamplerateLinear(benchmark::State& state) {
    const auto& in = input_second();
    std::vector<float> out(kOutRate * kChannels + 16);
    int err = 0;
    SRC_STATE* src = src_new(SRC_LINEAR, kChannels, &err);
    long produced = 0;
    for (auto _ : state) {
        src_reset(src);
        SRC_DATA d{};
        d.data_in = in.data();
        // libsamplerate counts in frames, so both lengths are divided by the channel count: 88200
        // samples are 44100 frames.
        d.input_frames = static_cast<long>(in.size() / kChannels);
        d.data_out = out.data();
        d.output_frames = static_cast<long>(out.size() / kChannels);
        // The ratio is output over input, about 1.088; the cast prevents an integer division that
        // would give 1.
        d.src_ratio = static_cast<double>(kOutRate) / kInRate;
        // Tells the library that no more input follows, so it also gives out the tail within this
        // one call.
        d.end_of_input = 1;
        src_process(src, &d);
        produced = d.output_frames_gen;
        benchmark::DoNotOptimize(out.data());
    }
    src_delete(src);
    // Converted from frames back to samples, to be comparable with the other benchmarks.
    state.counters["samples"] = static_cast<double>(produced * kChannels);
    state.SetItemsProcessed(state.iterations() * produced * kChannels);
}

void BM_Resample_SoxrQuick(benchmark::State& state) {
    const auto& in = input_second();
    // The wider margin gives 48512 frames of room for both calls below, whose outputs share this
    // buffer.
    std::vector<float> out(kOutRate * kChannels + 1024);
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_QQ, 0);
    soxr_t soxr = soxr_create(kInRate, kOutRate, kChannels, &err, &io, &q, nullptr);
    std::size_t produced = 0;
    for (auto _ : state) {
        // Drops the previous iteration's signal but keeps the configured resampler, so creating it
        // stays outside the timing.
        soxr_clear(soxr);
        std::size_t idone = 0, odone = 0, odone2 = 0;
        const std::size_t cap = out.size() / kChannels;
        soxr_process(soxr, in.data(), in.size() / kChannels, &idone, out.data(), cap, &odone);
        // A null input marks the end and drains what the resampler still holds. The output
        // continues after the first call's odone frames, hence the offset in samples (times
        // channels) and the reduced capacity in frames.
        soxr_process(soxr, nullptr, 0, nullptr, out.data() + odone * kChannels, cap - odone, &odone2);
        produced = odone + odone2;
        benchmark::DoNotOptimize(out.data());
    }
    soxr_delete(soxr);
    state.counters["samples"] = static_cast<double>(produced * kChannels);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * produced * kChannels));
}

// Format and T must describe the same sample type, since the callback is told Format while the
// memory is a vector of T.
template <vask::SampleFormat Format, class T>
void BM_Mixer(benchmark::State& state) {
    const auto sources = static_cast<int>(state.range(0));
    auto [handle, out] = cadro::mixer_create(kChannels, kOutRate);
    // All sources are added before the first callback and none ever ends, so the load is meant to
    // stay the same for the whole measurement.
    for (int i = 0; i < sources; ++i) handle.add(std::make_unique<LoopSource>());
    auto callback = cadro::mixer_data_callback(Format, std::move(out));
    std::vector<T> buffer(960);  // 10 ms of 48 kHz stereo
    // Refers to the buffer without owning it; the length is in samples, 960 for 480 stereo frames.
    // The same buffer is overwritten by each callback.
    vask::OutputData data{buffer.data(), buffer.size(), Format};
    for (auto _ : state) {
        callback(data, {});
        benchmark::DoNotOptimize(buffer.data());
    }
    // Counts output samples only, so the time per sample grows with the number of sources; the
    // summary divides by that number separately.
    state.counters["samples"] = static_cast<double>(buffer.size());
    state.counters["sources"] = sources;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

BENCHMARK(BM_Resample_RateConverter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Resample_UniformSource)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Resample_RateConverterBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Resample_UniformSourceRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Resample_SamplerateLinear)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Resample_SoxrQuick)->Unit(benchmark::kMicrosecond);
// The names given here, with the argument after a slash, are the keys that main looks up, for
// example "BM_Mixer_I16/4". Renaming one side alone makes the summary print 0.
BENCHMARK(BM_Mixer<vask::SampleFormat::I16, std::int16_t>)->Name("BM_Mixer_I16")->Arg(1)->Arg(4)->Arg(16);
BENCHMARK(BM_Mixer<vask::SampleFormat::F32, float>)->Name("BM_Mixer_F32")->Arg(1)->Arg(4)->Arg(16);

// Keeps ns per output sample of every run for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // Prints the usual table first, then records the runs. Called once per group of results, so
    // the map grows over the whole session.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // Aggregates such as mean and median are skipped because they are not measurements of
            // their own, and failed runs have no usable time.
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            // Uses accumulated wall time in seconds, so the display unit chosen for a benchmark
            // has no effect. One millisecond per iteration over 96000 samples gives about 10.4 ns.
            const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            // at() throws when the counter is absent, so each benchmark added here must set
            // "samples".
            const double samples = run.counters.at("samples").value;
            const double ns = seconds * 1e9 / samples;
            // With repetitions, keep the fastest: the machine is shared.
            auto [it, fresh] = ns_per_sample.emplace(run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args), ns);
            if (!fresh) it->second = std::min(it->second, ns);
        }
    }
    std::map<std::string, double> ns_per_sample;
};

}  // namespace

int main(int argc, char** argv) {
    // Five repetitions by default; the summary takes the fastest of each.
    std::vector<char*> args(argv, argv + argc);
    // Writable arrays, not literals, because the argument list holds char*; they have to live
    // until Initialize has parsed them.
    char repetitions[] = "--benchmark_repetitions=5";
    char no_aggregates[] = "--benchmark_report_aggregates_only=false";
    // Placed right after the program name and before the user's own options, so a repetition count
    // given on the command line is parsed later and wins. Reporting more than aggregates is needed
    // because the reporter keeps only individual runs.
    args.insert(args.begin() + 1, {repetitions, no_aggregates});
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto& r = reporter.ns_per_sample;
    // A benchmark left out by a filter has no entry and yields 0, which is why each ratio below
    // checks its divisor first.
    auto get = [&](const std::string& name) { return r.count(name) ? r.at(name) : 0.0; };
    std::printf("\nResampler, 44100 -> 48000 Hz stereo, ns per output sample:\n");
    const double ours = get("BM_Resample_RateConverter");
    const double uniform = get("BM_Resample_UniformSource");
    const double linear = get("BM_Resample_SamplerateLinear");
    const double quick = get("BM_Resample_SoxrQuick");
    // Ratios in this table are ours over the library's, so values below 1 mean ours is faster.
    std::printf("  RateConverter           %7.2f\n", ours);
    std::printf("  UniformSource (per call) %6.2f\n", uniform);
    const double block = get("BM_Resample_RateConverterBlock");
    const double uniform_read = get("BM_Resample_UniformSourceRead");
    std::printf("  RateConverter (block)   %7.2f   block / linear = %.2f\n", block, linear > 0 ? block / linear : 0.0);
    std::printf("  UniformSource (read)    %7.2f   read / linear  = %.2f\n", uniform_read,
                linear > 0 ? uniform_read / linear : 0.0);
    std::printf("  libsamplerate linear    %7.2f   RateConverter / linear = %.2f\n", linear,
                linear > 0 ? ours / linear : 0.0);
    std::printf("  soxr quick              %7.2f   RateConverter / quick  = %.2f\n", quick,
                quick > 0 ? ours / quick : 0.0);
    std::printf("\nMixer path, 44.1 kHz stereo sources into 48 kHz stereo (goal: <= 20 ns per sample per source):\n");
    for (const char* format : {"I16", "F32"}) {
        for (int n : {1, 4, 16}) {
            // Rebuilds the key made in ReportRuns. With 16 sources, 160 ns per output sample
            // prints as 10 per source, which meets the goal of 20.
            const double ns = get(std::string("BM_Mixer_") + format + "/" + std::to_string(n));
            std::printf("  %s %2d sources: %7.2f ns per output sample, %6.2f per source\n", format, n, ns, ns / n);
        }
    }
    return 0;
}
