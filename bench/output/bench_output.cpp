// CPU time of the shared-mode render path per second of audio, for 1 and 8
// streams on one PulseAudio sink, beside as many paplay processes playing
// the same PCM. Runs against a private server with a null sink.
//
// Our side counts the whole process (render threads, the PulseAudio main
// loop, the mixers); paplay's side counts its children's user + system
// time. The ratio is ours / paplay's (goal: at most 1.0).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/mixing/mixing.hpp"
#include "audio/output/output.hpp"
#include "platform/audio_endpoints/testing/pulse_server.hpp"

extern char** environ;

namespace {

namespace ae = qv::audio_endpoints;

constexpr std::uint32_t kRate = 48000;
constexpr double kSeconds = 10.0;

// Plays a shared block of interleaved stereo samples once.
class PcmSource final : public cadro::Source {
public:
    PcmSource(std::shared_ptr<const std::vector<float>> pcm, std::shared_ptr<std::atomic<int>> finished)
        : pcm_(std::move(pcm)), finished_(std::move(finished)) {}
    std::optional<float> next() noexcept override {
        if (pos_ >= pcm_->size()) {
            if (!done_) {
                done_ = true;
                ++*finished_;
                finished_->notify_all();
            }
            return std::nullopt;
        }
        return (*pcm_)[pos_++];
    }
    // Copies a run at once, as the decoders' sources do.
    std::size_t read(std::span<float> out) noexcept override {
        const std::size_t n = std::min(out.size(), pcm_->size() - pos_);
        std::copy_n(pcm_->data() + pos_, n, out.data());
        pos_ += n;
        if (n < out.size()) next();
        return n;
    }
    std::optional<std::uint64_t> current_span_len() const noexcept override { return std::nullopt; }
    std::uint16_t channels() const noexcept override { return 2; }
    std::uint32_t sample_rate() const noexcept override { return kRate; }
    std::optional<cadro::Duration> total_duration() const noexcept override { return std::nullopt; }
    std::expected<void, cadro::SeekError> try_seek(cadro::Duration) override { return {}; }

private:
    std::shared_ptr<const std::vector<float>> pcm_;
    std::shared_ptr<std::atomic<int>> finished_;
    std::size_t pos_ = 0;
    bool done_ = false;
};

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// CPU nanoseconds per thread name, from the scheduler's statistics.
std::map<std::string, double> thread_cpu() {
    std::map<std::string, double> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::ifstream stat(task.path() / "schedstat");
        std::string name;
        double ns = 0;
        if (std::getline(comm, name) && (stat >> ns)) out[name] += ns / 1e9;
    }
    return out;
}

std::map<std::string, double> g_threads;  // CPU seconds by thread name, last run

double ours(vask::AudioDevice& device, std::shared_ptr<const std::vector<float>> pcm, int streams) {
    auto finished = std::make_shared<std::atomic<int>>(0);
    std::vector<cadro::OutputStream> open;
    const double before = process_cpu_seconds();
    const auto threads_before = thread_cpu();
    for (int i = 0; i < streams; ++i) {
        auto s = cadro::output_stream_open(
            device, cadro::StreamOpenConfig{vask::BufferSize{vask::BufferSize::Fixed{8192}}, kRate, 2, vask::SampleFormat::F32},
            nullptr);
        if (!s) {
            std::fprintf(stderr, "open failed: %s\n", s.error().debug().c_str());
            return -1;
        }
        s->mixer().add(std::make_unique<PcmSource>(pcm, finished));
        open.push_back(std::move(*s));
    }
    // Block without waking up, so that this thread adds no CPU time.
    for (int n = finished->load(); n < streams; n = finished->load()) finished->wait(n);
    g_threads = thread_cpu();  // the render threads are gone after the release
    for (const auto& [name, seconds] : threads_before) g_threads[name] -= seconds;
    open.clear();
    return process_cpu_seconds() - before;
}

// `latency_ms` 0: paplay's own default buffer.
double paplay(const ae::testing::PulseServer& server, const std::string& file, int streams, int latency_ms) {
    std::vector<pid_t> pids;
    for (int i = 0; i < streams; ++i) {
        const std::string latency = latency_ms > 0 ? " --latency-msec=" + std::to_string(latency_ms) : "";
        const std::string cmd = "exec paplay --raw --format=float32le --rate=48000 --channels=2" + latency + " -s '" +
                                server.address() + "' -d test_stereo '" + file + "'";
        const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
        pids.push_back(pid);
    }
    double cpu = 0;
    for (pid_t pid : pids) {
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        cpu += double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6 + double(usage.ru_stime.tv_sec) +
               double(usage.ru_stime.tv_usec) / 1e6;
    }
    return cpu;
}

// A 1 kHz tone that falls silent from the moment `paused` is set.
class PausableTone final : public cadro::Source {
public:
    explicit PausableTone(std::shared_ptr<std::atomic<bool>> paused) : paused_(std::move(paused)) {}
    std::optional<float> next() noexcept override {
        const std::uint64_t frame = n_++ / 2;
        if (paused_->load(std::memory_order_relaxed)) return 0.0f;
        return 0.25f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * double(frame) / kRate));
    }
    std::optional<std::uint64_t> current_span_len() const noexcept override { return std::nullopt; }
    std::uint16_t channels() const noexcept override { return 2; }
    std::uint32_t sample_rate() const noexcept override { return kRate; }
    std::optional<cadro::Duration> total_duration() const noexcept override { return std::nullopt; }
    std::expected<void, cadro::SeekError> try_seek(cadro::Duration) override { return {}; }

private:
    std::shared_ptr<std::atomic<bool>> paused_;
    std::uint64_t n_ = 0;
};

// CPU share of one core while one stream plays silence (no source), over
// `seconds`.
double idle_share(vask::AudioDevice& device, double seconds) {
    auto s = cadro::output_stream_open(
        device, cadro::StreamOpenConfig{vask::BufferSize{vask::BufferSize::Fixed{8192}}, kRate, 2, vask::SampleFormat::F32},
        nullptr);
    if (!s) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the first fill
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return (process_cpu_seconds() - before) / seconds;
}

// Milliseconds from setting a playing tone's pause to the first silence
// that parec, reading the sink's monitor with a 5 ms latency, hands over.
double pause_heard_ms(const ae::testing::PulseServer& server, vask::AudioDevice& device) {
    auto paused = std::make_shared<std::atomic<bool>>(false);
    auto s = cadro::output_stream_open(
        device, cadro::StreamOpenConfig{vask::BufferSize{vask::BufferSize::Fixed{8192}}, kRate, 2, vask::SampleFormat::F32},
        nullptr);
    if (!s) return -1;
    s->mixer().add(std::make_unique<PausableTone>(paused));
    const std::string cmd = "exec parec --raw --format=float32le --rate=48000 --channels=2 --latency-msec=5 -s '" +
                            server.address() + "' -d test_stereo.monitor";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::vector<float> block(96);  // 1 ms
    auto read_block = [&] { return std::fread(block.data(), sizeof(float), block.size(), pipe) == block.size(); };
    auto loud = [&] {
        float peak = 0;
        for (float v : block) peak = std::max(peak, std::fabs(v));
        return peak > 0.05f;
    };
    // The tone must be heard first, for a while.
    int loud_blocks = 0;
    while (loud_blocks < 300 && read_block()) loud_blocks = loud() ? loud_blocks + 1 : 0;
    const auto t0 = std::chrono::steady_clock::now();
    paused->store(true);
    double ms = -1;
    while (read_block()) {
        if (!loud()) {
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            break;
        }
    }
    pclose(pipe);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    // Optional: the stream counts to run (default 1 and 8).
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {1, 8};
    std::string why;
    auto server = ae::testing::PulseServer::start({{.name = "test_stereo", .description = "Test_Stereo"}}, "", why);
    if (!server) {
        std::fprintf(stderr, "bench_output: no PulseAudio server: %s\n", why.c_str());
        return 1;
    }
    auto pcm = std::make_shared<std::vector<float>>(std::size_t(kSeconds * kRate) * 2);
    for (std::size_t f = 0; f < pcm->size() / 2; ++f) {
        const float s = 0.25f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * double(f) / kRate));
        (*pcm)[2 * f] = s;
        (*pcm)[2 * f + 1] = s;
    }
    const std::string file = std::filesystem::temp_directory_path() / ("qv-bench-output-" + std::to_string(getpid()) + ".raw");
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(pcm->data()), std::streamsize(pcm->size() * sizeof(float)));
    }

    auto host = vask::make_wasapi_host(ae::make_pulse_endpoints({.server = server->address()}));
    auto device = host->default_output_device();
    if (!device) {
        std::fprintf(stderr, "bench_output: no default device\n");
        return 1;
    }
    std::printf("render path CPU per second of audio (%.0f s of 48 kHz stereo F32 per stream)\n", kSeconds);
    // Our streams ask for 8192 frames (171 ms); paplay runs once with that
    // latency (the like-for-like ratio) and once with its own default.
    std::printf("%8s %12s %16s %8s %18s %8s\n", "streams", "ours ms/s", "paplay@171ms ms/s", "ratio",
                "paplay default ms/s", "ratio");
    for (int streams : counts) {
        const double audio_seconds = kSeconds * streams;
        const double a = ours(*device, pcm, streams) / audio_seconds * 1000.0;
        const double b = paplay(*server, file, streams, 171) / audio_seconds * 1000.0;
        const double c = paplay(*server, file, streams, 0) / audio_seconds * 1000.0;
        std::printf("%8d %12.3f %16.3f %8.2f %18.3f %8.2f   ", streams, a, b, a / b, c, a / c);
        for (const auto& [name, seconds] : g_threads) std::printf(" %s %.3f", name.c_str(), seconds / audio_seconds * 1000.0);
        std::printf("\n");
    }
    std::filesystem::remove(file);

    const double idle = idle_share(*device, 5.0) * 100.0;
    std::printf("idle stream (open, nothing playing): %.3f %% of a core (goal: under 0.1 %%)\n", idle);
    const double heard = pause_heard_ms(*server, *device);
    std::printf("pause heard after %.1f ms at the sink's monitor (parec, 5 ms latency) for a 8192-frame (170.7 ms) "
                "stream (goal: at most 190.7 ms)\n",
                heard);
    return 0;
}
