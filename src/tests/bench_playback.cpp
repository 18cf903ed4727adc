// Hand-run benchmark, not a test: the resident memory of the real program
// (headless) while 4 zones play songs streamed from the local music service
// on the channel pairs of one 8-channel null sink of a private PulseAudio
// server. scripts/bench runs it as bench_playback.
#include <cstdio>
#include <thread>

#include "platform/audio_endpoints/testing/pulse_server.hpp"
#include "src/tests/playback_support.hpp"

namespace {

using namespace qv::playback_testing;

// A "<key>: <n> kB" line of /proc/<pid>/<file>.
std::uint64_t proc_kb(pid_t pid, const std::string& file, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1));
    return 0;
}

}  // namespace

int main() {
    const fs::path web = fs::path(QV_SOURCE_ROOT) / "web";
    if (auto missing = missing_tools(web); !missing.empty()) {
        std::printf("resident memory while 4 zones play: skipped (%s)\n", missing.c_str());
        return 0;
    }
    const fs::path tmp = fs::temp_directory_path() / ("qv-bench-playback-" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    {
        std::string why;
        auto pulse = qv::audio_endpoints::testing::PulseServer::start({{"bench_71", "Bench_7.1", 8, kSurroundMap}},
                                                                      "", why);
        if (!pulse) {
            std::printf("resident memory while 4 zones play: skipped (%s)\n", why.c_str());
            return 0;
        }
        ::setenv("PULSE_SERVER", pulse->address().c_str(), 1);
        LocalService service(web, tmp);
        Player player(std::string(QV_BUILD_DIR) + "/src/quorvalune", tmp);
        std::string device;
        const Json speakers = player.call("get_speakers")["value"];
        for (const auto& s : speakers)
            if (s["device"]["device_name"] == "Bench_7.1") device = s["device"]["id"];
        const char* songs[] = {"song-011", "song-002", "song-005", "song-003"};  // MP3, MP3, Ogg, FLAC
        for (int z = 0; z < 4; ++z) {
            const std::string zone = "zone-" + std::to_string(z);
            player.call("init_player", {{"zoneId", zone},
                                        {"deviceId", device},
                                        {"channels", {2 * z, 2 * z + 1}},
                                        {"isAdvancedMode", true}});
            player.call("load", {{"zoneId", zone},
                                 {"deviceId", device},
                                 {"songId", songs[z]},
                                 {"songSignedUrl", service.sign(songs[z])},
                                 {"positionMs", 0},
                                 {"autoplay", true}});
        }
        // Until every zone has played 4 s.
        for (int z = 0; z < 4; ++z) player.wait_for("zone-" + std::to_string(z), "TIME_UPDATE", 3);
        // The one executable also links the window's libraries (WebKitGTK and
        // what it pulls in), whose mapped pages count as resident; the
        // private part is the program's own memory.
        const pid_t pid = player.pid();
        const double rss = static_cast<double>(proc_kb(pid, "status", "VmRSS")) / 1024.0;
        const double peak = static_cast<double>(proc_kb(pid, "status", "VmHWM")) / 1024.0;
        const double own = static_cast<double>(proc_kb(pid, "smaps_rollup", "Private_Clean") +
                                               proc_kb(pid, "smaps_rollup", "Private_Dirty")) /
                           1024.0;
        std::printf("the program (headless) while 4 zones play streamed songs: resident %.1f MB (peak %.1f MB), "
                    "of which private %.1f MB (goal: under 60 MB)\n",
                    rss, peak, own);
    }
    fs::remove_all(tmp);
}
