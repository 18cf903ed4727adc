// The orchestrator with real zone players, each figure beside its goal:
//  1. CPU time per second of audio for 32 zone players (four stereo zones in
//     advanced mode on each of eight 8-channel devices of the in-memory
//     engine) playing a 44.1 kHz MP3, pulled faster than real time;
//  2. "load" to the first sound at the device, for a local file and for a
//     song streamed from the local music service, with the engine pulling in
//     real time;
// (The program's resident memory while zones play is bench_playback.)
//   bench_orchestrator [cpu|latency]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <sstream>

#include "audio/output/output.hpp"
#include "platform/audio_endpoints/audio_endpoints.hpp"
#include "platform/log/log.hpp"
#include "src/orchestrator/orchestrator.hpp"
#include "src/tests/playback_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::OrchestratorCommand;
using C = qv::OrchestratorCommand;
using Clock = std::chrono::steady_clock;

void must(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
        std::exit(1);
    }
}

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of each live thread of this process, by thread id, with its
// name (a trailing "-<n>" of pool threads left out).
std::map<int, std::pair<std::string, double>> thread_cpu() {
    std::map<int, std::pair<std::string, double>> out;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string name = text.substr(open + 1, close - open - 1);
        if (auto dash = name.rfind('-'); dash != std::string::npos &&
                                         name.find_first_not_of("0123456789", dash + 1) == std::string::npos)
            name.erase(dash);
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i == 14 || i == 15) ticks += std::stod(field);
        out[std::stoi(task.path().filename().string())] = {name, ticks / tick};
    }
    return out;
}

// One orchestrator over the in-memory engine, on its own thread, with the
// real device layer and zone players; songs are read from `data_dir`.
class Rig {
public:
    Rig(std::shared_ptr<qv::audio_endpoints::MemoryEndpoints> engine, const fs::path& data_dir) : engine_(engine) {
        auto [tx, rx] = qv::runtime::bounded_channel<OrchestratorCommand>(100);
        sender_ = std::move(tx);
        qv::orchestrator::Options options;
        options.devices = qv::orchestrator::make_device_layer([engine](vask::AudioHostKind kind) {
            return kind == vask::AudioHostKind::Wasapi ? vask::make_wasapi_host(engine)
                                                       : vask::make_unavailable_asio_host();
        });
        options.make_player = qv::orchestrator::make_player_factory();
        options.emit = [this](std::string_view name, qv::host::Json payload) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex_);
            events_.emplace_back(std::string(name), payload["zone_id"].get<std::string>());
            cv_.notify_all();
            return {};
        };
        options.local_data_dir = data_dir;
        thread_ = std::thread([options = std::move(options), rx = std::move(rx)]() mutable {
            qv::orchestrator::orchestrator_thread_main(std::move(options), std::move(rx));
        });
        auto [stx, srx] = qv::runtime::oneshot<std::vector<qv::SpeakerResponse>>();
        send(C::GetSpeakers{std::move(stx)});
        auto speakers = srx.blocking_recv();
        for (const auto& s : *speakers) ids_[s.device.device_name] = s.device.id;
    }
    ~Rig() {
        sender_ = {};
        thread_.join();
    }
    void send(OrchestratorCommand command) { (void)sender_.blocking_send(std::move(command)); }
    const std::string& id(const std::string& name) { return ids_.at(name); }
    std::uint64_t pause(const std::string& zone, const std::string& device) {
        auto [tx, rx] = qv::runtime::oneshot<std::uint64_t>();
        send(C::Pause{zone, device, std::move(tx)});
        auto got = rx.blocking_recv();
        return got ? *got : 0;
    }
    // Waits until `count` events named `name` arrived (of any zone).
    bool wait_for(const std::string& name, std::size_t count, std::chrono::milliseconds limit = 60s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] {
            return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                          [&](auto& e) { return e.first == name; })) >= count;
        });
    }

private:
    std::shared_ptr<qv::audio_endpoints::MemoryEndpoints> engine_;
    qv::OrchestratorSender sender_;
    std::thread thread_;
    std::map<std::string, std::string> ids_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, std::string>> events_;
};

fs::path song_folder() {
    const fs::path dir = QV_BENCH_DATA_DIR;
    fs::create_directories(dir / "songs");
    if (!fs::exists(dir / "songs" / "mp3-44k.tirv")) {
        std::printf("generating a 2-minute 44.1 kHz stereo MP3 in %s\n", dir.c_str());
        must("sox -n -r 44100 -c 2 -b 16 " + (dir / "song.wav").string() + " synth 120 sine 220-880 sine 330 gain -3");
        must("lame --quiet -b 192 " + (dir / "song.wav").string() + " " + (dir / "songs" / "mp3-44k.tirv").string());
    }
    return dir;
}

void bench_cpu(std::uint32_t period) {
    const fs::path dir = song_folder();
    auto engine = std::make_shared<qv::audio_endpoints::MemoryEndpoints>();
    constexpr int kDevices = 8;
    constexpr int kZonesPerDevice = 4;
    for (int d = 0; d < kDevices; ++d)
        engine->add_endpoint({.id = "dev" + std::to_string(d),
                              .name = "Device " + std::to_string(d),
                              .channels = 8,
                              .default_buffer_frames = period});
    Rig rig(engine, dir);
    std::vector<std::pair<std::string, std::string>> zones;
    for (int d = 0; d < kDevices; ++d) {
        const std::string device = rig.id("Device " + std::to_string(d));
        for (int z = 0; z < kZonesPerDevice; ++z) {
            const std::string zone = "zone-" + std::to_string(d) + "-" + std::to_string(z);
            const auto first = static_cast<std::uint16_t>(2 * z);
            rig.send(C::InitPlayer{zone, device, {first, static_cast<std::uint16_t>(first + 1)}, true});
            rig.send(C::Load{zone, device, "mp3-44k", std::nullopt, qv::Seconds(120), 0, true});
            zones.emplace_back(zone, device);
        }
    }
    if (!rig.wait_for("PLAYING", zones.size())) {
        std::fprintf(stderr, "the zones did not start\n");
        std::exit(1);
    }

    // Every device plays its periods as fast as its render thread and the
    // zones keep up, until each has played 60 s. The engine's own side (the
    // pulling thread here) is the stand-in for the sound server.
    const std::size_t periods = 60 * 48000 / period;
    const auto threads0 = thread_cpu();
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    for (std::size_t p = 0; p < periods; ++p) {
        for (int d = 0; d < kDevices; ++d) (void)engine->pull_period("dev" + std::to_string(d), period);
        if (p % 500 == 0)
            for (int d = 0; d < kDevices; ++d) engine->clear_captured("dev" + std::to_string(d));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    const auto threads1 = thread_cpu();
    double audio_ms = 0;
    for (const auto& [zone, device] : zones) audio_ms += static_cast<double>(rig.pause(zone, device));
    const double audio = audio_ms / 1000.0 / static_cast<double>(zones.size());
    // Where the time went, by thread name; threads that ended meanwhile are
    // in "other".
    std::map<std::string, double> by_name;
    double named = 0;
    for (const auto& [tid, entry] : threads1) {
        auto before = threads0.find(tid);
        const double spent = entry.second - (before == threads0.end() ? 0.0 : before->second.second);
        std::string name = entry.first;
        if (tid == ::getpid()) name = "engine (the pulling side)";
        // Song decoders are threads that the orchestrator's tasks start, and
        // take their name.
        else if (name == "orchestrator") name = "orchestrator tasks + decoders";
        else if (name == "vask_wasapi_out") name = "render threads";
        by_name[name] += spent;
        named += spent;
    }
    by_name["other"] += std::max(0.0, cpu - named);
    const double engine_side = by_name["engine (the pulling side)"];
    std::printf("1. %zu zones on %d 8-channel devices, 44.1 kHz MP3, %u-frame periods: %.1f s of audio per zone\n"
                "   in %.2f s wall; CPU per second of audio %.3f s = %.1f%% of one core, %.1f%% without the\n"
                "   engine's own side (goal: under 25%%)\n",
                zones.size(), kDevices, period, audio, wall, cpu / audio, 100.0 * cpu / audio,
                100.0 * (cpu - engine_side) / audio);
    for (const auto& [name, spent] : by_name)
        if (spent / audio >= 0.005) std::printf("     %-28s %5.1f%%\n", name.c_str(), 100.0 * spent / audio);
}

struct Latency {
    double heard_ms = -1;   // load to the first non-silent sample at the device
    double buffer_ms = 0;   // the device buffer the stream was opened with
};

// How long from sending "load" to the first non-silent sample the device
// plays, while the engine pulls 10 ms periods in real time.
Latency load_to_sound(const fs::path& dir, const std::string& song, std::optional<std::string> url) {
    auto engine = std::make_shared<qv::audio_endpoints::MemoryEndpoints>();
    engine->add_endpoint({.id = "spk", .name = "Speakers", .channels = 2});
    Rig rig(engine, dir);
    const std::string device = rig.id("Speakers");
    rig.send(C::InitPlayer{"z", device, {}, false});
    std::atomic<bool> stop = false;
    std::atomic<std::int64_t> heard_ns = -1;
    const auto t0 = Clock::now() + 100ms;
    std::thread audio([&] {
        auto next = Clock::now();
        while (!stop) {
            next += 10ms;
            std::this_thread::sleep_until(next);
            if (!engine->pull_period("spk", 480)) continue;
            if (heard_ns < 0) {
                const auto got = engine->captured_f32("spk");
                if (std::any_of(got.begin(), got.end(), [](float s) { return s != 0.0f; }))
                    heard_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
                engine->clear_captured("spk");
            }
        }
    });
    std::this_thread::sleep_until(t0);
    rig.send(C::Load{"z", device, song, std::move(url), std::nullopt, 0, true});
    for (int i = 0; i < 500 && heard_ns < 0; ++i) std::this_thread::sleep_for(10ms);
    stop = true;
    audio.join();
    Latency out;
    out.heard_ms = heard_ns < 0 ? -1.0 : static_cast<double>(heard_ns) / 1e6;
    out.buffer_ms = static_cast<double>(engine->initialized_buffer_hns("spk").value_or(0)) / 1e4;
    return out;
}

void bench_latency() {
    const fs::path dir = song_folder();
    // Median of five loads: the time to the first sound, and that time less
    // the device buffer (which the stream fills with silence first).
    auto report = [](const char* what, std::vector<Latency> runs, double goal_ms) {
        std::sort(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.heard_ms < b.heard_ms; });
        const Latency& m = runs[runs.size() / 2];
        std::printf("   %s: %.1f ms = device buffer %.1f ms + %.1f ms (goal: under %.0f ms + the device buffer)\n",
                    what, m.heard_ms, m.buffer_ms, m.heard_ms - m.buffer_ms, goal_ms);
    };
    std::printf("2. load to the first sound at the device, engine pulling 10 ms periods in real time, median of 5:\n");
    std::vector<Latency> local;
    for (int i = 0; i < 5; ++i) local.push_back(load_to_sound(dir, "mp3-44k", std::nullopt));
    report("local 44.1 kHz MP3", local, 150);
    const fs::path web = fs::path(QV_SOURCE_ROOT) / "web";
    if (auto missing = qv::playback_testing::missing_tools(web); !missing.empty()) {
        std::printf("   streamed: skipped (%s)\n", missing.c_str());
        return;
    }
    const fs::path tmp = fs::temp_directory_path() / ("qv-bench-latency-" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    {
        qv::playback_testing::LocalService service(web, tmp);
        std::vector<Latency> streamed;
        for (int i = 0; i < 5; ++i) streamed.push_back(load_to_sound(tmp, "song-011", service.sign("song-011")));
        report("MP3 streamed from the local service", streamed, 300);
    }
    fs::remove_all(tmp);
}

}  // namespace

int main(int argc, char** argv) {
    qv::log::LogConfig quiet;
    quiet.console = qv::log::Console::None;
    (void)qv::log::init(std::move(quiet));
    const std::string only = argc > 1 ? argv[1] : "";
    if (only.empty() || only == "cpu") {
        bench_cpu(480);   // 10 ms
        bench_cpu(4800);  // 100 ms
    }
    if (only.empty() || only == "latency") bench_latency();
}
