// Downloads a 20-song playlist from the local music service (web/dev-service)
// through the download manager, and in the same run fetches the same files
// one after another with the curl command line tool, written to disk: once
// in one curl process (one connection for all), once with a curl process
// per file; prints all three and the ratios.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <thread>

#include "platform/host/host.hpp"
#include "platform/host/plugins/plugins.hpp"
#include "platform/log/log.hpp"
#include "src/download_manager/download_manager.hpp"
#include "src/tests/support/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Upper bound on the songs taken from the seed; a shorter seed gives a shorter playlist.
constexpr int kSongs = 20;
constexpr int kRuns = 5;

// Converts through a floating-point duration, so fractions survive: 1500 microseconds become 1.5,
// not 1.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its own copy, so sorting leaves the caller's run order alone. With five runs the result is
// element 2 of the sorted values; an even count would give the upper of the two middle ones. The
// vector must not be empty.
double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

// A file that does not exist yet reads as an empty string, not an error, which lets the Service
// constructor poll with it.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The local music service as a child process.
class Service {
public:
    // The child is started by the member initializer, then the body blocks until the service has
    // published its address, so url is ready for use once construction ends.
    explicit Service(const fs::path& dir) : process_(options(dir)) {
        const auto address = dir / "service.json";
        const auto deadline = Clock::now() + 60s;
        // The newline marks a complete record: an absent or half-written file has none and is read
        // again after 20 ms. If the minute runs out first, parsing the incomplete text below
        // throws.
        while (Clock::now() < deadline && read_file(address).find('\n') == std::string::npos)
            std::this_thread::sleep_for(20ms);
        url = Json::parse(read_file(address))["url"].get<std::string>();
    }
    std::string url;

private:
    static qv::process_testing::ChildOptions options(const fs::path& dir) {
        // The address file named here has to be the same path the constructor polls.
        return {.argv = {"/usr/bin/node", std::string(QV_SOURCE_DIR) + "/web/dev-service/main.js", "--quiet",
                         "--address-file", (dir / "service.json").string(), "--media-dir",
                         std::string(QV_BUILD_DIR) + "/dev-service-media"},
                .out = qv::process_testing::Output::inherit(),
                .err = qv::process_testing::Output::inherit(),
                .stop_signal = SIGTERM};
    }
    qv::process_testing::ChildProcess process_;
};

}  // namespace

int main() {
    qv::log::LogConfig quiet;
    quiet.console = qv::log::Console::None;
    (void)qv::log::init(std::move(quiet));

    // The process id keeps simultaneous benchmarks apart, and removing the directory first clears
    // what an earlier process with the same id may have left. It must exist before the service
    // starts, since the address file goes there.
    const fs::path dir = fs::temp_directory_path() / fmt::format("qv-bench-downloads-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    Service service(dir);

    // Twenty songs of the seed with signed addresses.
    const auto seed = Json::parse(read_file(std::string(QV_SOURCE_DIR) + "/web/dev-service/seed.json"));
    httplib::Client client(service.url);
    std::vector<qv::SongData> songs;
    std::string curl_args;
    std::vector<std::string> curl_each;
    for (const auto& s : seed["songs"]) {
        if (static_cast<int>(songs.size()) == kSongs) break;
        const auto id = s["id"].get<std::string>();
        // Signing happens once, ahead of all timing, and the manager and both curl variants then
        // use the same signed addresses.
        auto res = client.Post("/__control/sign-media", Json{{"songId", id}}.dump(), "application/json");
        if (!res || res->status != 200) {
            std::fprintf(stderr, "cannot sign %s\n", id.c_str());
            return 1;
        }
        const auto url = Json::parse(res->body)["url"].get<std::string>();
        songs.push_back(qv::SongData{id, url, s["durationInSeconds"].get<std::uint64_t>()});
        // The quotes keep the shell from interpreting characters such as & in a signed address.
        // The leading space lets the pieces be chained behind one "curl -s" or used singly, each
        // with its own output file.
        const auto one = fmt::format(" -o '{}/curl/{}' '{}'", dir.string(), id, url);
        curl_args += one;
        curl_each.push_back("curl -s" + one);
    }

    // Both pools are created once and outlive every run's manager, so starting their threads is
    // not part of the measured time.
    qv::runtime::ThreadPool tasks(4, "bench-rt");
    qv::runtime::BlockingPool blocking("bench-blocking");
    std::vector<double> ours, curl, curl_per_file;
    std::uint64_t bytes = 0;
    // Each run measures all three methods in turn, so a slow spell of the machine is likelier to
    // touch all of them than just one.
    for (int run = 0; run < kRuns; ++run) {
        // A fresh root per run means no run finds songs or store entries saved by the one before,
        // which could otherwise turn a download into a lookup.
        const fs::path root = dir / fmt::format("run{}", run);
        qv::host::Builder builder;
        // Only the two directory variables are answered, both inside this run's root; every other
        // name reads as unset, so the user's own environment does not leak in.
        builder.env([root](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "XDG_DATA_HOME") return (root / "data").string();
            if (std::string_view(name) == "XDG_CONFIG_HOME") return (root / "config").string();
            return std::nullopt;
        });
        builder.plugin(qv::host::plugins::make_store_plugin(root / "config"));
        auto app = qv::host::FakeApp::create(std::move(builder));
        qv::host::AppHandle handle = *app;
        auto manager = qv::download_manager::download_manager_new(handle, {tasks, blocking});

        // Building the app and the manager is left out; the clock covers the start of the playlist
        // until its future is ready.
        const auto begin = Clock::now();
        auto done = qv::download_manager::start_playlist_download(manager, "bench", songs);
        (void)done.wait();
        ours.push_back(ms(Clock::now() - begin));
        auto store = handle->state().try_get<qv::host::plugins::StoreState>()->registry->find(
            qv::download_manager::kStoreName);
        // Success is judged by the stored status, not by the future. A missing entry becomes a
        // null value that compares unequal to "downloaded", so it also ends the benchmark.
        if (store->get("playlists").value_or(Json())["bench"]["status"] != "downloaded") {
            std::fprintf(stderr, "the download failed\n");
            return 1;
        }
        // Reset each run, so the printed size is that of one playlist (the last run's) and not the
        // sum of five.
        bytes = 0;
        for (const auto& e : fs::directory_iterator(root / "data" / "com.quorvalune" / "songs"))
            if (e.is_regular_file()) bytes += e.file_size();

        // curl does not create missing directories by itself, so the target is made anew before
        // the clock starts.
        fs::remove_all(dir / "curl");
        fs::create_directories(dir / "curl");
        const auto curl_begin = Clock::now();
        // The time includes the shell that std::system starts, once here but once per song in the
        // loop further down.
        if (std::system(("curl -s" + curl_args).c_str()) != 0) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        curl.push_back(ms(Clock::now() - curl_begin));

        fs::remove_all(dir / "curl");
        fs::create_directories(dir / "curl");
        const auto each_begin = Clock::now();
        for (const auto& command : curl_each) {
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "curl failed\n");
                return 1;
            }
        }
        curl_per_file.push_back(ms(Clock::now() - each_begin));
    }
    fs::remove_all(dir);

    // Ratios are ours over curl's, so below 1 the manager is faster: 300 ms against 400 ms prints
    // 0.75x.
    const double a = median(ours), b = median(curl), c = median(curl_per_file);
    std::printf("20-song playlist, %.1f MB, median of %d runs\n", static_cast<double>(bytes) / 1e6, kRuns);
    std::printf("  download manager:             %8.1f ms\n", a);
    std::printf("  curl, one process, in turn:   %8.1f ms   ratio %.2fx\n", b, a / b);
    std::printf("  curl, a process per file:     %8.1f ms   ratio %.2fx (goal: at most 1.2x)\n", c, a / c);
    return 0;
}
