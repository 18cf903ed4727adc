// Streams a 10 MB body over loopback through a remote song reader and,
// in the same run, with the curl command line tool; prints both and ratios.
//   open -> first byte: song_reader_open until the first read returned
//                       (curl: time_starttransfer)
//   open -> Loaded:     song_reader_open until the Loaded event
//   throughput:         the whole body read in 64 KiB reads (curl: -o /dev/null)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "platform/http/test_server/test_server.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/song/song.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's order is kept. Needs at least one value; with 7 values it
// gives index 3, and with an even count the upper of the two middle ones.
double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

// All times count from the start of the open or of the curl request. loaded_ms stays 0 for curl,
// which has no such event.
struct Figures {
    double first_byte_ms = 0;
    double loaded_ms = 0;
    double total_ms = 0;
};

Figures run_reader(const std::string& url, std::size_t size) {
    using namespace qv::song;
    auto [tx, rx] = qv::runtime::unbounded_channel<SongReaderEvent>();
    const auto song = song_new("bench", url, std::nullopt, 240s);
    std::vector<std::byte> buf(64 * 1024);
    Figures f;
    // The clock starts after the song and the buffer exist, so only opening and reading are timed.
    const auto begin = Clock::now();
    auto reader = song_reader_open(song, std::nullopt, std::nullopt, event_sender(std::move(tx)));
    if (!reader) throw std::runtime_error(reader.error().message);
    std::size_t got = 0;
    for (;;) {
        auto n = (*reader)->read(buf);
        if (!n) throw std::runtime_error(n.error().message);
        // got is still 0 only on the first read, so the time is stored once and later reads leave
        // it alone.
        if (got == 0) f.first_byte_ms = ms(Clock::now() - begin);
        if (*n == 0) break;
        got += *n;
    }
    // Includes the open and the final empty read that reports the end of the body.
    f.total_ms = ms(Clock::now() - begin);
    if (got != size) throw std::runtime_error("short body");
    // The event is taken from the channel only after the whole body has been read, so loaded_ms is
    // never below total_ms. The first event queued has to be Loaded, otherwise the run fails.
    auto event = rx.blocking_recv();
    f.loaded_ms = ms(Clock::now() - begin);
    if (!event || event->event_type != SongReaderEventType::Loaded) throw std::runtime_error("no Loaded event");
    return f;
}

Figures run_curl(const std::string& url) {
    // The doubled braces are fmt escapes: curl receives %{time_starttransfer} and %{time_total}.
    // The URL sits in single quotes for the shell, so it must not contain one.
    const auto cmd = fmt::format("curl -s -o /dev/null -w '%{{time_starttransfer}} %{{time_total}}' '{}'", url);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) throw std::runtime_error("cannot run curl");
    double start = 0, total = 0;
    const int got = std::fscanf(p, "%lf %lf", &start, &total);
    ::pclose(p);
    // popen only starts a shell, so a missing curl does not show up as a null pointer; it shows up
    // here, as output without two numbers.
    if (got != 2) throw std::runtime_error("curl printed no timings");
    // curl reports seconds, the figures are milliseconds: 0.0125 becomes 12.5.
    return Figures{start * 1000.0, 0, total * 1000.0};
}

// VmHWM or VmRSS of this process, in bytes.
std::uint64_t status_kib(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    std::uint64_t kib = 0;
    const auto len = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // The field has to be passed with its colon. For "VmRSS:" and a line holding 12345 kB, the
        // number is parsed from behind the colon and one separator, and the function returns 12345
        // * 1024 = 12641280.
        if (std::strncmp(line, field, len) == 0) kib = std::strtoull(line + len + 1, nullptr, 10);
    }
    std::fclose(f);
    return kib * 1024;
}

// Streams a body through a reader to its end (or its failure) in 64 KiB
// reads, as a decoder does; gives the bytes read and the largest resident
// memory seen above what the process held before (sampled every 16 MiB).
struct MemoryRun {
    std::uint64_t read = 0;
    std::uint64_t peak_growth = 0;
    std::uint64_t temp_file = 0;
    // Either the read error's message or "end of body".
    std::string end;
};

MemoryRun run_memory(const std::string& url, const std::filesystem::path& dir) {
    using namespace qv::song;
    // Nobody reads rx during the run; the channel is unbounded, so queued events do not hold up
    // the sender.
    auto [tx, rx] = qv::runtime::unbounded_channel<SongReaderEvent>();
    const auto song = song_new("bench", url, std::nullopt, 240s);
    // Only the body limit ends this run: no stall verdict on a busy machine.
    const DownloadMonitorConfig monitor{.check_interval = 500ms, .stall_timeout = 1h, .load_timeout = 1h};
    // Taken before the open, so whatever the reader allocates counts as growth.
    const auto base = status_kib("VmRSS:");
    auto reader = song_reader_open(song, dir, monitor, event_sender(std::move(tx)));
    if (!reader) throw std::runtime_error(reader.error().message);
    std::vector<std::byte> buf(64 * 1024);
    MemoryRun r;
    std::uint64_t next_sample = 0;
    for (;;) {
        auto n = (*reader)->read(buf);
        // A failed read is a valid end here, unlike in run_reader: an endless body can stop in no
        // other way, and the message is kept for the report.
        if (!n) {
            r.end = n.error().message;
            break;
        }
        if (*n == 0) {
            r.end = "end of body";
            break;
        }
        r.read += *n;
        // The threshold starts at 0, so the first read takes a sample and moves it to 16 MiB,
        // which full 64 KiB reads reach after 256 of them. One read is far smaller than a step, so
        // no step is skipped.
        if (r.read >= next_sample) {
            next_sample += 16 << 20;
            const auto rss = status_kib("VmRSS:");
            // The values are unsigned: without the test, a resident size below the base would wrap
            // to a huge growth.
            if (rss > base) r.peak_growth = std::max(r.peak_growth, rss - base);
            if (auto* remote = dynamic_cast<RemoteSongReader*>(reader->get())) {
                std::error_code ec;
                if (auto temp = remote->temp_path()) r.temp_file = std::max<std::uint64_t>(r.temp_file, std::filesystem::file_size(*temp, ec));
            }
        }
    }
    return r;
}

}  // namespace

int main() {
    qv::log::LogConfig quiet;
    quiet.console = qv::log::Console::None;
    (void)qv::log::init(std::move(quiet));

    constexpr std::size_t size = 10'000'000;
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 131);
    auto server = qv::http::testing::TestServer::start();
    server->add("/song.mp3", qv::http::testing::Route{.body = body});
    const auto url = server->url("/song.mp3");

    constexpr int runs = 7;
    std::vector<double> r_first, r_loaded, r_total, c_first, c_total;
    // Both warm-up results are dropped, so first-use costs stay out of the medians.
    run_reader(url, size);  // warm-up
    run_curl(url);
    // Reader and curl take turns, so a change in machine load falls on both instead of on one
    // series.
    for (int i = 0; i < runs; ++i) {
        const auto r = run_reader(url, size);
        const auto c = run_curl(url);
        r_first.push_back(r.first_byte_ms);
        r_loaded.push_back(r.loaded_ms);
        r_total.push_back(r.total_ms);
        c_first.push_back(c.first_byte_ms);
        c_total.push_back(c.total_ms);
    }
    const double rf = median(r_first), rl = median(r_loaded), rt = median(r_total);
    const double cf = median(c_first), ct = median(c_total);
    const double mb = static_cast<double>(size) / 1e6;
    fmt::print("bench_song: 10 MB body over loopback, median of {} runs\n", runs);
    fmt::print("  open -> first byte   reader {:8.2f} ms   curl {:8.2f} ms   ratio {:.2f}x\n", rf, cf, rf / cf);
    fmt::print("  open -> Loaded       reader {:8.2f} ms   (first monitor check after 500 ms)\n", rl);
    fmt::print("  whole body           reader {:8.2f} ms   curl {:8.2f} ms\n", rt, ct);
    // Both sides move the same bytes, so rt / ct equals curl's throughput over the reader's: above
    // 1 means that curl is faster. At 20 ms for 10 MB a side shows 500 MB/s.
    fmt::print("  throughput           reader {:8.1f} MB/s curl {:8.1f} MB/s ratio {:.2f}x (curl/reader)\n",
               mb / (rt / 1000.0), mb / (ct / 1000.0), rt / ct);

    // Memory of one stream whatever its body: endless, and 512 MB announced.
    std::string block(1 << 20, '\0');
    // i * 7 alone repeats every 256 bytes, which would make all 4 KiB pages equal. Adding i / 4096
    // shifts each page by one, so page 1 starts with 1 and the 256 pages all differ.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 4096);
    server->add("/endless.mp3", qv::http::testing::Route{.body = block, .endless = true});
    // The process id keeps runs at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("qv-bench-song-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const auto endless = run_memory(server->url("/endless.mp3"), dir);
    fmt::print("  endless body         read {:6.0f} MiB, resident memory +{:.1f} MiB at most (goal < 64 MiB), "
               "temporary file {:.0f} MiB; ended: {}\n",
               endless.read / 1048576.0, endless.peak_growth / 1048576.0, endless.temp_file / 1048576.0, endless.end);
    server.reset();
    body.clear();
    // clear keeps the capacity; this asks for the 10 MB to be given back before the next base is
    // measured.
    body.shrink_to_fit();
    std::string big(512u << 20, '\0');
    // One byte per 4 KiB is set to the page number modulo 256; the rest stays zero.
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
    server = qv::http::testing::TestServer::start();
    // Moved, so that passing the 512 MiB body into the route does not need a second copy.
    server->add("/big.mp3", qv::http::testing::Route{.body = std::move(big)});
    const auto sized = run_memory(server->url("/big.mp3"), dir);
    fmt::print("  512 MiB body         read {:6.0f} MiB, resident memory +{:.1f} MiB at most (goal < 64 MiB), "
               "temporary file {:.0f} MiB; ended: {}\n",
               sized.read / 1048576.0, sized.peak_growth / 1048576.0, sized.temp_file / 1048576.0, sized.end);
    std::filesystem::remove_all(dir);
    return 0;
}
