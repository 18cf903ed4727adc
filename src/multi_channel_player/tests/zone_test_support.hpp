#pragma once
// Test support for the zone player: songs written or encoded on the fly,
// and a harness that pulls a real cadro mixer on the test thread as the
// audio thread would, with a manual clock for seek time limits.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "src/multi_channel_player/multi_channel_player.hpp"

namespace qv::multi_channel_player::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One folder per test process, removed at exit.
inline const fs::path& scratch_dir() {
    struct Dir {
        fs::path path;
        Dir() {
            path = fs::temp_directory_path() / fmt::format("qv-zone-player-{}", ::getpid());
            fs::create_directories(path);
        }
        ~Dir() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    };
    static Dir dir;
    return dir.path;
}

// A 16-bit PCM WAV file whose sample (frame, channel) is value(frame, channel).
inline std::string wav16(std::uint32_t rate, std::uint16_t channels, std::uint64_t frames,
                         const std::function<float(std::uint64_t, std::uint16_t)>& value) {
    std::string b;
    const auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i))); };
    const auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) b.push_back(static_cast<char>(v >> (8 * i))); };
    const std::uint32_t data = static_cast<std::uint32_t>(frames * channels * 2);
    b += "RIFF";
    u32(36 + data);
    b += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * 2);
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    b += "data";
    u32(data);
    for (std::uint64_t f = 0; f < frames; ++f) {
        for (std::uint16_t c = 0; c < channels; ++c) {
            const float v = std::clamp(value(f, c), -1.0f, 32767.0f / 32768.0f);
            u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32768.0f))));
        }
    }
    return b;
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs an encoder command line; {in} and {out} are replaced by paths.
inline fs::path encode(const std::string& name, const fs::path& in, const std::string& command) {
    const fs::path out = scratch_dir() / name;
    if (fs::exists(out)) return out;
    std::string cmd = command;
    cmd.replace(cmd.find("{in}"), 4, "'" + in.string() + "'");
    cmd.replace(cmd.find("{out}"), 5, "'" + out.string() + "'");
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0 || !fs::exists(out)) {
        ADD_FAILURE() << "encoder failed: " << cmd;
    }
    return out;
}

struct HarnessConfig {
    std::uint16_t device_channels = 2;
    std::uint32_t rate = 48000;
    bool advanced = false;
    std::vector<std::uint16_t> channels = {};
    std::optional<song::DownloadMonitorConfig> monitor = std::nullopt;
};

class Harness {
public:
    explicit Harness(HarnessConfig config = {}) : config_(std::move(config)) {
        data_dir = scratch_dir() / fmt::format("zone-{}", next_id()++);
        fs::create_directories(data_dir / "songs");
        auto [h, o] = cadro::mixer_create(config_.device_channels, config_.rate);
        handle.emplace(std::move(h));
        out.emplace(std::move(o));
        auto [t, r] = runtime::unbounded_channel<PlayerEvent>();
        tx = std::move(t);
        rx = std::move(r);
        player.emplace(create_player("zone-1", "device-1", config_.advanced, data_dir, data_dir, config_.rate, options()));
        player->set_event_tx(tx);
        player->setup_player(*handle, config_.device_channels, config_.channels);
    }

    ~Harness() {
        player.reset();
        out.reset();
        handle.reset();
        // Every song worker ends once the mixer has let go of its song.
        for (int i = 0; i < 10000 && live_song_workers() != 0; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(live_song_workers(), 0u);
    }

    PlayerOptions options() {
        PlayerOptions o;
        o.blocking_pool = &blocking;
        o.executor = &workers;
        o.clock = &clock;
        o.unix_now_ms = [this] { return now.load(); };
        o.monitor = config_.monitor;
        o.stream.clock = &clock;  // download monitors check when the test advances the clock
        return o;
    }

    // A local song: written where the player looks for downloaded files.
    void put_song(const std::string& id, const std::string& bytes) { write_file(data_dir / "songs" / (id + ".tirv"), bytes); }
    void put_song_file(const std::string& id, const fs::path& file) { put_song(id, read_file(file)); }

    PlayerResult load(const std::string& id, std::optional<std::string> url = std::nullopt,
                      std::optional<std::chrono::nanoseconds> duration = std::nullopt, std::uint64_t position_ms = 0,
                      bool autoplay = false) {
        return runtime::block_on(player->load_song(id, std::move(url), duration, position_ms, autoplay));
    }

    // Pulls block by block at the pace of the audio (a block's worth of real
    // time each) until `job` has finished, as an output stream would.
    template <class Job>
    auto pull_until_done(Job& job) {
        const auto block_time = std::chrono::microseconds(1'000'000 * out->block_size() / out->channels() / config_.rate);
        while (!job.is_finished()) {
            pull(out->block_size(), false);
            std::this_thread::sleep_for(block_time);
        }
        return *job.wait();
    }

    // Runs a seek on a worker while this thread pulls, as the audio thread would.
    PlayerResult seek_while_pulling(std::uint64_t position_ms) {
        auto job = runtime::spawn(workers, player->seek(position_ms));
        return pull_until_done(job);
    }

    // Waits (bounded) until the current song has audio decoded ahead.
    void wait_decoded() {
        for (int i = 0; i < 20000; ++i) {
            const auto ahead = player->decode_ahead();
            if (!ahead || ahead->finished || ahead->buffered_samples >= 4096) return;
            std::this_thread::sleep_for(100us);
        }
        ADD_FAILURE() << "no audio decoded ahead";
    }

    // Pulls `samples` output samples in blocks; a block without a playing
    // source is all zeros.
    std::vector<float> pull(std::size_t samples, bool wait = true) {
        std::vector<float> v;
        std::vector<float> buf(out->block_size());
        while (v.size() < samples) {
            if (wait) wait_decoded();
            const std::size_t n = out->mix_block(buf);
            std::fill(buf.begin() + static_cast<std::ptrdiff_t>(n), buf.end(), 0.0f);
            v.insert(v.end(), buf.begin(), buf.end());
        }
        v.resize(samples);
        return v;
    }

    // Pulls until no source plays; returns the samples the sources filled.
    std::vector<float> pull_to_end(std::size_t limit = 48000 * 2 * 60) {
        std::vector<float> v;
        std::vector<float> buf(out->block_size());
        while (v.size() < limit) {
            wait_decoded();
            const std::size_t n = out->mix_block(buf);
            v.insert(v.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            if (n < buf.size()) break;
        }
        return v;
    }

    // Waits (bounded) until every song worker has finished and sent its
    // last reports.
    void settle() { settle_to(0); }
    // Waits (bounded) until at most `workers` song workers are left.
    void settle_to(std::size_t workers) {
        for (int i = 0; i < 10000 && live_song_workers() > workers; ++i) std::this_thread::sleep_for(1ms);
    }

    // Returns once every job queued on the task pool before the call has
    // finished: both of its workers meet in one job each.
    void drain_workers() {
        auto met = std::make_shared<std::atomic<int>>(0);
        auto done = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < 2; ++i) {
            workers.post([met, done] {
                met->fetch_add(1);
                for (int n = 0; n < 1'000'000 && met->load() < 2; ++n) std::this_thread::yield();
                done->fetch_add(1);
            });
        }
        for (int n = 0; n < 10'000'000 && done->load() < 2; ++n) std::this_thread::yield();
    }

    std::vector<PlayerEvent> events() {
        std::vector<PlayerEvent> v;
        while (auto e = rx.try_recv()) v.push_back(std::move(*e));
        return v;
    }

    // Advances the clock half a second at a time (the download monitor's
    // check interval) until an event of `type` arrives.
    std::optional<PlayerEvent> advance_until(PlayerEventType type) {
        for (int i = 0; i < 100; ++i) {
            clock.advance(500ms);
            for (int j = 0; j < 20; ++j) {
                while (auto e = rx.try_recv()) {
                    if (e->event_type == type) return std::move(*e);
                }
                std::this_thread::sleep_for(100us);
            }
        }
        return wait_for(type);
    }

    // Waits (bounded) for the next event of `type`, keeping the others.
    std::optional<PlayerEvent> wait_for(PlayerEventType type, std::vector<PlayerEvent>* seen = nullptr) {
        for (int i = 0; i < 20000; ++i) {
            while (auto e = rx.try_recv()) {
                if (e->event_type == type) return std::move(*e);
                if (seen) seen->push_back(std::move(*e));
            }
            std::this_thread::sleep_for(500us);
        }
        return std::nullopt;
    }

    fs::path data_dir;
    runtime::ManualClock clock;
    runtime::BlockingPool blocking{"zone-blocking"};
    runtime::ThreadPool workers{2, "zone-tasks"};
    std::atomic<std::uint64_t> now{1'700'000'000'000};
    std::optional<cadro::MixerHandle> handle;
    std::optional<cadro::MixerOutput> out;
    PlayerEventSender tx;
    PlayerEventReceiver rx;
    std::optional<MultiChannelPlayer> player;

private:
    static int& next_id() {
        static int id = 0;
        return id;
    }
    HarnessConfig config_;
};

inline std::vector<PlayerEventType> types(const std::vector<PlayerEvent>& events) {
    std::vector<PlayerEventType> t;
    for (const auto& e : events) t.push_back(e.event_type);
    return t;
}

}  // namespace qv::multi_channel_player::testing
