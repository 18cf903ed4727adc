// N zone players (1, 8, 32), each playing the same 44.1 kHz stereo MP3 into
// one 48 kHz stereo I16 output, pulled faster than real time, beside a
// reference pipeline built from plain libraries in the same run: libmpg123
// decoding, libsamplerate's linear converter and a plain sum into I16.
//
// Prints, per N: the process CPU time per second of audio per zone for both
// (the zone players' worker threads included), their ratio, and the heap
// allocations made on the pulling (audio) thread.
// Run: scripts/bench zone_player
#include <mpg123.h>
#include <samplerate.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/mixing/testing/allocation_counter.hpp"
#include "platform/log/log.hpp"
#include "src/multi_channel_player/multi_channel_player.hpp"

namespace fs = std::filesystem;
using namespace qv;

namespace {

constexpr std::uint32_t kInRate = 44100;
constexpr std::uint32_t kOutRate = 48000;
constexpr int kSeconds = 20;            // length of the song
// 480 frames at 48 kHz are 10 ms of output.
constexpr std::size_t kFrames = 480;    // frames per output buffer

// Adds up the CPU time of all threads in the process, so pool workers are included and time spent
// asleep is not.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void write_wav(const fs::path& path) {
    const std::uint32_t frames = kInRate * kSeconds;
    std::string b;
    // Appends the value low byte first, as WAV needs on whatever host: 44100 (0xAC44) becomes 44
    // AC 00 00.
    const auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i))); };
    const auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) b.push_back(static_cast<char>(v >> (8 * i))); };
    b += "RIFF";
    // The RIFF size covers everything after this field: 4 bytes for WAVE, 24 for the format chunk,
    // 8 for the data header, then 4 bytes per frame. For 882000 frames that is 3528036.
    u32(36 + frames * 4);
    b += "WAVEfmt ";
    // In order: chunk length 16, PCM, 2 channels, sample rate, bytes per second (176400), bytes
    // per frame (4), bits per sample (16).
    u32(16); u16(1); u16(2); u32(kInRate); u32(kInRate * 4); u16(4); u16(16);
    b += "data";
    u32(frames * 4);
    for (std::uint32_t f = 0; f < frames; ++f) {
        for (int c = 0; c < 2; ++c) {
            // The channels differ, 440 Hz on the left and 660 Hz on the right, with a peak of 0.3
            // * 32767, about 9830.
            const double v = 0.3 * std::sin(2 * M_PI * (440.0 + 220.0 * c) * f / kInRate);
            // Goes through int16_t first so that negative samples keep their two's complement
            // bits: -1 is written as FF FF.
            u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767))));
        }
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // lame reads it.
    std::ofstream(path, std::ios::binary) << b;
}

// The reference: N independent decoders and converters summed into I16.
double reference_cpu(const fs::path& mp3, int zones, std::uint64_t* out_frames) {
    struct Zone {
        mpg123_handle* mh = nullptr;
        SRC_STATE* src = nullptr;
        std::vector<float> in;
        // Counts frames, not floats: one frame is two entries of in.
        std::size_t in_have = 0;
        bool eof = false;
    };
    const double start = cpu_seconds();
    std::vector<Zone> z(static_cast<std::size_t>(zones));
    int err = 0;
    for (auto& s : z) {
        s.mh = mpg123_new(nullptr, &err);
        // Forced float output is what allows mpg123_read to write straight into the float buffer.
        mpg123_param(s.mh, MPG123_FLAGS, MPG123_GAPLESS | MPG123_FORCE_FLOAT, 0.0);
        mpg123_open(s.mh, mp3.c_str());
        s.src = src_new(SRC_LINEAR, 2, &err);
        s.in.resize(4096 * 2);
    }
    std::vector<float> converted(kFrames * 2);
    std::vector<float> sum(kFrames * 2);
    std::vector<std::int16_t> out(kFrames * 2);
    std::uint64_t produced = 0;
    bool any = true;
    // Each pass makes one output buffer. The loop ends after a pass in which no zone delivered a
    // frame.
    while (any) {
        any = false;
        std::fill(sum.begin(), sum.end(), 0.0f);
        for (auto& s : z) {
            std::size_t got = 0;
            while (got < kFrames) {
                if (s.in_have == 0 && !s.eof) {
                    std::size_t bytes = 0;
                    const int rc = mpg123_read(s.mh, reinterpret_cast<unsigned char*>(s.in.data()), s.in.size() * sizeof(float), &bytes);
                    // A full read is 32768 bytes: divided by 4 bytes and 2 channels that makes
                    // 4096 frames.
                    s.in_have = bytes / sizeof(float) / 2;
                    // MPG123_NEW_FORMAT without data only announces the format, so eof stays false
                    // and the inner loop reads again. Another code without data ends the input.
                    // MPG123_DONE ends it even when data came along, and those frames are still
                    // converted below.
                    if (rc == MPG123_DONE || (rc != MPG123_OK && rc != MPG123_NEW_FORMAT) || bytes == 0) s.eof = rc != MPG123_NEW_FORMAT && bytes == 0;
                    if (rc == MPG123_DONE) s.eof = true;
                }
                SRC_DATA d{};
                d.data_in = s.in.data();
                d.input_frames = static_cast<long>(s.in_have);
                // Appends behind the frames already made for this buffer, because one output
                // buffer may need several decoder reads.
                d.data_out = converted.data() + got * 2;
                d.output_frames = static_cast<long>(kFrames - got);
                d.src_ratio = static_cast<double>(kOutRate) / kInRate;
                // Tells the converter that no more input follows, so it can give out what it still
                // holds.
                d.end_of_input = s.eof ? 1 : 0;
                src_process(s.src, &d);
                // The converter may leave input unused, so the rest moves to the front for the
                // next call. If it takes 441 of 4096 frames, 3655 stay.
                std::move(s.in.begin() + d.input_frames_used * 2, s.in.begin() + static_cast<long>(s.in_have) * 2, s.in.begin());
                s.in_have -= static_cast<std::size_t>(d.input_frames_used);
                got += static_cast<std::size_t>(d.output_frames_gen);
                if (s.eof && d.output_frames_gen == 0 && s.in_have == 0) break;
            }
            if (got > 0) any = true;
            // Only the frames this zone delivered are added; a zone that ends inside the buffer
            // counts as silence for the rest.
            for (std::size_t i = 0; i < got * 2; ++i) sum[i] += converted[i];
        }
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Full scale 1.0 would give 32768, one above the largest int16_t, and many equal zones
            // go far beyond: 32 peaks of 0.3 add up to 9.6. The clamp has to come before the cast.
            out[i] = static_cast<std::int16_t>(std::clamp(sum[i] * 32768.0f, -32768.0f, 32767.0f));
        }
        // Counts whole buffers, also when the last one is only partly filled.
        if (any) produced += kFrames;
    }
    for (auto& s : z) {
        mpg123_delete(s.mh);
        src_delete(s.src);
    }
    *out_frames = produced;
    return cpu_seconds() - start;
}

struct ZoneRun {
    double cpu = 0;
    std::uint64_t frames = 0;
    std::size_t allocations = 0;
    // Number of 50 microsecond sleeps spent waiting for decoders; main does not print it.
    std::uint64_t dry_waits = 0;
};

ZoneRun zone_cpu(const fs::path& dir, int zones) {
    // Both pools are declared before the players, which get raw pointers to them through options.
    // The players must go first, and the clear below sees to that.
    runtime::BlockingPool blocking("bench-blocking");
    runtime::ThreadPool tasks(2, "bench-tasks");
    auto [handle, output] = cadro::mixer_create(2, kOutRate);
    auto [tx, rx] = runtime::unbounded_channel<multi_channel_player::PlayerEvent>();
    std::vector<multi_channel_player::MultiChannelPlayer> players;
    multi_channel_player::PlayerOptions options;
    options.blocking_pool = &blocking;
    options.executor = &tasks;

    // Starts before the players exist, so creating them and loading their songs counts, as setting
    // up the decoders does in reference_cpu.
    const double start = cpu_seconds();
    for (int i = 0; i < zones; ++i) {
        players.push_back(multi_channel_player::create_player("zone-" + std::to_string(i), "device", false, dir, dir,
                                                              kOutRate, options));
        players.back().set_event_tx(tx);
        players.back().setup_player(handle, 2, {});
        auto r = runtime::block_on(players.back().load_song("song", std::nullopt, std::chrono::seconds(kSeconds), 0, true));
        // A failed load is only reported; the run goes on with the next zone.
        if (!r) std::fprintf(stderr, "load failed: %s\n", r.error().display().c_str());
    }
    auto callback = cadro::mixer_data_callback(vask::SampleFormat::I16, std::move(output));
    std::vector<std::int16_t> buffer(kFrames * 2);
    // Refers to buffer without owning it, and each callback writes over the same samples.
    vask::OutputData data{buffer.data(), buffer.size(), vask::SampleFormat::I16};

    ZoneRun run;
    cadro::testing::AllocationCounter counter;
    for (;;) {
        // Pulled faster than real time, but never into a ring the workers
        // have not filled yet: wait (asleep) for every zone's decoder.
        counter.stop();
        bool all_done = true;
        for (auto& p : players) {
            for (;;) {
                const auto ahead = p.decode_ahead();
                // One buffer needs 960 samples. A finished zone passes with fewer, as no more will
                // come, and a zone without decode-ahead data is not waited for.
                if (!ahead || ahead->finished || ahead->buffered_samples >= kFrames * 2) {
                    // A zone keeps the run going until its decoder has finished and its last
                    // buffered sample is gone.
                    if (ahead && !(ahead->finished && ahead->buffered_samples == 0)) all_done = false;
                    break;
                }
                ++run.dry_waits;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        // Counting runs only around the callback: it is stopped again at the top of the loop, so
        // allocations made while polling and sleeping stay out.
        counter.resume();
        // Leaves before another callback, so no extra buffer of silence is added to frames.
        if (all_done) break;
        callback(data, {});
        run.frames += kFrames;
    }
    counter.stop();
    run.allocations = counter.count();
    // Taken before the players are cleared, so their teardown is not part of the figure.
    run.cpu = cpu_seconds() - start;
    players.clear();
    // Drain the events the zones sent.
    while (rx.try_recv()) {
    }
    return run;
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("qv-bench-zone-" + std::to_string(::getpid()));
    fs::create_directories(dir / "songs");
    const fs::path wav = dir / "song.wav";
    // Holds the MP3 data that lame writes, whatever its extension suggests.
    const fs::path mp3 = dir / "songs" / "song.tirv";
    write_wav(wav);
    const std::string cmd = "lame --quiet -b 192 '" + wav.string() + "' '" + mp3.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "lame failed\n");
        return 1;
    }
    // Errors only: the zone players log every event at info level.
    log::LogConfig config;
    config.max_level = log::Level::Error;
    config.console = log::Console::Stderr;
    (void)log::init(std::move(config));
    std::printf("zones  zone_player cpu/s/zone  reference cpu/s/zone  ratio   audio-thread allocations\n");
    for (const int zones : {1, 8, 32}) {
        std::uint64_t ref_frames = 0;
        const double ref = reference_cpu(mp3, zones, &ref_frames);
        const ZoneRun z = zone_cpu(dir, zones);
        const double audio_s = static_cast<double>(z.frames) / kOutRate;
        const double ref_audio_s = static_cast<double>(ref_frames) / kOutRate;
        // CPU time over seconds of audio over zones: 0.8 s for 8 zones playing 20 s gives 0.005,
        // printed as 5 ms.
        const double zone_per = z.cpu / audio_s / zones;
        // Uses the reference's own length, since the two pipelines need not end on the same
        // buffer.
        const double ref_per = ref / ref_audio_s / zones;
        std::printf("%5d  %12.3f ms            %12.3f ms          %5.2f   %zu\n", zones, zone_per * 1e3, ref_per * 1e3,
                    zone_per / ref_per, z.allocations);
    }
    fs::remove_all(dir);
    return 0;
}
