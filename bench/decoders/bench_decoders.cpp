// Decode throughput through the Source interface, for each format on a
// three-minute 44.1 kHz stereo song, next to the command-line reference
// decoders (writing to /dev/null) and libsndfile on the same file, all in one
// run. Ours is measured in blocks of 4096 samples through read(), as the
// chain pulls a decoder, and one sample per next(). Prints times and ratios
// (ours through read() / theirs; lower is better).
//   bench_decoders [repeats] [format]
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "audio/mixing/decoders/decoders.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A SongReader over a file descriptor: what a downloaded song is read with.
class FileReader : public cadro::SongReader {
public:
    explicit FileReader(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY)), len_(fs::file_size(p)) {}
    ~FileReader() override {
        if (fd_ >= 0) ::close(fd_);
    }
    std::expected<std::size_t, cadro::IoError> read(std::span<std::byte> buf) override {
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n < 0) return std::unexpected(cadro::IoError{"read failed"});
        return static_cast<std::size_t>(n);
    }
    std::expected<std::uint64_t, cadro::IoError> seek(std::int64_t off, cadro::SeekWhence w) override {
        const int whence = w == cadro::SeekWhence::Start ? SEEK_SET : w == cadro::SeekWhence::End ? SEEK_END : SEEK_CUR;
        const off_t r = ::lseek(fd_, off, whence);
        if (r < 0) return std::unexpected(cadro::IoError{"seek failed"});
        return static_cast<std::uint64_t>(r);
    }
    std::optional<std::uint64_t> byte_len() const override { return len_; }

private:
    int fd_;
    std::uint64_t len_;
};

double seconds_of(const std::function<void()>& fn, int repeats) {
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = Clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

volatile float g_sink;
std::uint64_t g_samples;

void decode_ours(const fs::path& p, bool blocks) {
    auto reader = std::make_unique<FileReader>(p);
    const auto len = reader->byte_len();
    cadro::DecoderBuilder b;
    b.data(std::move(reader)).seekable(true).format_hint("mp3").stream_length(len).gapless_playback(true);
    auto d = cadro::decoder_new(std::move(b));
    if (!d) {
        std::fprintf(stderr, "decoder failed on %s: %s\n", p.c_str(), d.error().display().c_str());
        std::exit(1);
    }
    float acc = 0.0f;
    std::uint64_t n = 0;
    if (blocks) {
        std::vector<float> buf(4096);
        for (std::size_t got; (got = (*d)->read(buf)) > 0;) {
            acc += buf[0];
            n += got;
        }
    } else {
        while (auto s = (*d)->next()) {
            acc += *s;
            ++n;
        }
    }
    g_sink = acc;
    g_samples = n;
}

void decode_sndfile(const fs::path& p) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    if (f == nullptr) {
        std::fprintf(stderr, "libsndfile failed on %s\n", p.c_str());
        std::exit(1);
    }
    std::vector<float> buf(4096 * static_cast<std::size_t>(info.channels));
    float acc = 0.0f;
    sf_count_t n = 0;
    while ((n = sf_readf_float(f, buf.data(), 4096)) > 0) acc += buf[0];
    g_sink = acc;
    sf_close(f);
}

void must(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const fs::path dir = QV_BENCH_DATA_DIR;
    fs::create_directories(dir);
    const auto wav = dir / "song.wav";
    if (!fs::exists(dir / "song.mp3")) {
        std::printf("generating a 3-minute 44.1 kHz stereo song in %s\n", dir.c_str());
        // A tone on the left, noise on the right: the encoders' easy and hard cases.
        must("sox -n -r 44100 -c 2 -b 16 " + wav.string() + " synth 180 sine 220-880 pinknoise gain -3");
        must("flac --silent -f -o " + (dir / "song.flac").string() + " " + wav.string());
        must("oggenc -Q -q 5 -o " + (dir / "song.ogg").string() + " " + wav.string());
        must("lame --quiet -b 192 " + wav.string() + " " + (dir / "song.mp3").string());
    }

    struct Row {
        const char* format;
        const char* file;
        const char* reference;  // nullptr: no command-line reference
    };
    const Row rows[] = {
        {"wav", "song.wav", nullptr},
        {"flac", "song.flac", "flac -d -s -f -o /dev/null {}"},
        {"vorbis", "song.ogg", "oggdec -Q -o /dev/null {}"},
        {"mp3", "song.mp3", "mpg123 -q -w /dev/null {}"},
    };
    std::printf("best of %d rounds, seconds; ratio = ours (read) / theirs\n", repeats);
    std::printf("%-7s %10s %10s %12s %10s %8s %10s %8s %12s\n", "format", "ours", "next()", "samples", "reference",
                "ratio", "libsndfile", "ratio", "ns/sample");
    const std::string only = argc > 2 ? argv[2] : "";
    for (const auto& row : rows) {
        if (!only.empty() && only != row.format) continue;
        const auto file = dir / row.file;
        std::string cmd;
        if (row.reference != nullptr) {
            cmd = row.reference;
            cmd.replace(cmd.find("{}"), 2, file.string());
        }
        // Side by side: each round times every decoder once, so that they
        // share the machine's load; the best round of each counts.
        double by_sample = 1e30, ours = 1e30, snd = 1e30, ref = 1e30;
        std::uint64_t samples = 0;
        for (int r = 0; r < repeats; ++r) {
            ours = std::min(ours, seconds_of([&] { decode_ours(file, true); }, 1));
            samples = g_samples;
            by_sample = std::min(by_sample, seconds_of([&] { decode_ours(file, false); }, 1));
            snd = std::min(snd, seconds_of([&] { decode_sndfile(file); }, 1));
            if (!cmd.empty()) ref = std::min(ref, seconds_of([&] { must(cmd); }, 1));
        }
        std::string ref_col = "-", ref_ratio = "-";
        if (!cmd.empty()) {
            char a[32], b[32];
            std::snprintf(a, sizeof a, "%.3f", ref);
            std::snprintf(b, sizeof b, "%.2f", ours / ref);
            ref_col = a;
            ref_ratio = b;
        }
        std::printf("%-7s %10.3f %10.3f %12llu %10s %8s %10.3f %8.2f %12.2f\n", row.format, ours, by_sample,
                    static_cast<unsigned long long>(samples), ref_col.c_str(), ref_ratio.c_str(), snd, ours / snd,
                    ours * 1e9 / static_cast<double>(samples));
    }
    return 0;
}
