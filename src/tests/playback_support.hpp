// Helpers for driving the whole player: the local music service, the
// executable in headless mode, and what a recording of a sink's monitor
// holds (the private PulseAudio server and the recorder are
// platform/audio_endpoints' test server). Used by the end-to-end tests and
// the playback benchmarks; POSIX only.
#pragma once

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/tests/support/child_process.hpp"

namespace qv::playback_testing {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

inline bool on_path(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; its standard output.
inline std::string shell(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// The executable in headless mode: requests in, answers and events out.
class Player {
public:
    // `exe` runs in `dir`, its data and state folders under it, its log in
    // dir/player.log.
    Player(const std::string& exe, const fs::path& dir) : process_(options(exe, dir)) {}

    // Sends one request without waiting; its id.
    int send(const std::string& command, Json params = nullptr) {
        Json request = {{"id", ++next_id_}, {"command", command}};
        if (!params.is_null()) request["args"] = {{"params", std::move(params)}};
        if (!process_.send(request.dump() + "\n")) throw std::runtime_error("the player's input is closed");
        return next_id_;
    }
    // Sends one request and waits for its answer: {"id", "ok", "value"} or
    // {"id", "ok", "error"}; null when none came in time.
    Json call(const std::string& command, Json params = nullptr) {
        const int id = send(command, std::move(params));
        Json answer;
        wait_until([&] {
            for (const auto& l : lines_)
                if (l.contains("id") && l["id"] == id) return answer = l, true;
            return false;
        }, std::chrono::seconds(20));
        return answer;
    }
    pid_t pid() const { return process_.pid(); }

    // The events named `name` of `zone` so far.
    std::vector<Json> events(const std::string& zone, const std::string& name = "") {
        take_written();
        std::vector<Json> out;
        for (const auto& l : lines_)
            if (l.contains("event") && l["payload"]["zone_id"] == zone && (name.empty() || l["event"] == name))
                out.push_back(l);
        return out;
    }
    std::vector<std::string> event_names(const std::string& zone) {
        std::vector<std::string> out;
        for (const auto& e : events(zone)) out.push_back(e["event"]);
        return out;
    }
    // Waits until `zone` has sent `name` `times` times.
    bool wait_for(const std::string& zone, const std::string& name, std::size_t times = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return wait_until([&] {
            std::size_t n = 0;
            for (const auto& l : lines_)
                if (l.contains("event") && l["payload"]["zone_id"] == zone && l["event"] == name) ++n;
            return n >= times;
        }, limit);
    }

private:
    static process_testing::ChildOptions options(const std::string& exe, const fs::path& dir) {
        auto env = process_testing::inherited_env({"XDG_DATA_HOME=", "XDG_STATE_HOME=", "QUORVALUNE_SENTRY_DSN="});
        env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
        env.push_back("XDG_STATE_HOME=" + (dir / "state").string());
        return {.argv = {exe, "--headless"},
                .env = std::move(env),
                .cwd = dir,
                .err = process_testing::Output::file(dir / "player.log")};
    }
    // Adds the lines the player has written so far to lines_.
    void take_written() {
        while (auto text = process_.read_line(process_testing::ChildProcess::Clock::now()))
            lines_.push_back(Json::parse(*text, nullptr, false));
    }
    template <class Pred>
    bool wait_until(Pred pred, std::chrono::milliseconds limit) {
        const auto deadline = process_testing::ChildProcess::Clock::now() + limit;
        take_written();
        while (!pred()) {
            auto text = process_.read_line(deadline);
            if (!text) return false;
            lines_.push_back(Json::parse(*text, nullptr, false));
        }
        return true;
    }

    process_testing::ChildProcess process_;
    int next_id_ = 0;
    std::vector<Json> lines_;
};

// Interleaved samples recorded from a sink's monitor, as floats.
struct Recording {
    std::vector<float> samples;
    int channels = 0;
    std::size_t frames() const { return samples.size() / static_cast<std::size_t>(channels); }
    // The frames from the first to the last sample above the noise floor.
    Recording trimmed() const {
        std::size_t first = samples.size(), last = 0;
        for (std::size_t i = 0; i < samples.size(); ++i)
            if (std::abs(samples[i]) > 0.003f) first = std::min(first, i), last = i;
        Recording out{{}, channels};
        if (first >= last) return out;
        first -= first % channels;
        last += channels - last % channels;
        out.samples.assign(samples.begin() + static_cast<std::ptrdiff_t>(first),
                           samples.begin() + static_cast<std::ptrdiff_t>(last));
        return out;
    }
    double peak(int channel) const {
        double p = 0;
        for (std::size_t i = static_cast<std::size_t>(channel); i < samples.size(); i += channels)
            p = std::max(p, std::abs(double(samples[i])));
        return p;
    }
    // Zero crossings per second.
    double frequency(int channel) const {
        std::size_t crossings = 0;
        for (std::size_t f = 1; f < frames(); ++f)
            if ((samples[(f - 1) * channels + channel] < 0) != (samples[f * channels + channel] < 0)) ++crossings;
        return crossings / 2.0 / (static_cast<double>(frames()) / 48000.0);
    }
    // Relative power of one frequency in a channel (Goertzel over the whole
    // recording, normalised by the frame count).
    double power(int channel, double frequency) const {
        const double k = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / 48000.0);
        double s1 = 0, s2 = 0;
        for (std::size_t f = 0; f < frames(); ++f) {
            const double s0 = samples[f * channels + channel] + k * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double n = static_cast<double>(frames());
        return (s1 * s1 + s2 * s2 - k * s1 * s2) / (n * n);
    }
};

inline constexpr const char* kStereoMap = "front-left,front-right";
inline constexpr const char* kSurroundMap =
    "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right";

// The local music service (web/dev-service) on a free port; stopped when
// destroyed.
class LocalService {
public:
    LocalService(const fs::path& web_dir, const fs::path& dir)
        : process_({.argv = {"node", "dev-service/main.js", "--quiet", "--address-file",
                             (dir / "service.json").string()},
                    .cwd = web_dir,
                    .out = process_testing::Output::file(dir / "service.log"),
                    .err = process_testing::Output::to_stdout(),
                    .own_process_group = true,
                    .stop_signal = SIGTERM}) {
        const fs::path address = dir / "service.json";
        // The first start generates the songs (a few seconds).
        for (int i = 0; i < 1200 && !(fs::exists(address) && fs::file_size(address) > 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!fs::exists(address)) throw std::runtime_error("the local music service did not start");
        std::ifstream in(address);
        url_ = Json::parse(in)["url"];
    }
    // A signed address of the song, valid for the service's usual time.
    std::string sign(const std::string& song) const {
        const Json answer = Json::parse(shell("curl -s -X POST -H 'content-type: application/json' -d '{\"songId\":\"" +
                                              song + "\"}' " + url_ + "/__control/sign-media"));
        return answer["url"];
    }
    const std::string& url() const { return url_; }

private:
    process_testing::ChildProcess process_;
    std::string url_;
};

// What playing needs on this machine; empty when everything is there.
inline std::string missing_tools(const fs::path& web_dir) {
    for (const char* tool : {"pulseaudio", "pactl", "parec", "node", "curl"})
        if (!on_path(tool)) return std::string(tool) + " is not installed";
    if (!fs::exists(web_dir / "node_modules" / "socket.io"))
        return "the local music service's packages are not installed (scripts/install-deps)";
    return {};
}

}  // namespace qv::playback_testing
