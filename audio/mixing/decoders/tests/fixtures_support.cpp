/*
 * Builds the songs the decoder tests run on and the means to play them. WAV bytes are put together
 * field by field in memory; encode passes them through a scratch folder and a command-line
 * encoder, while vorbis_song drives libvorbisenc directly. frame_headers_with_audio takes a
 * finished Ogg stream apart into packets and lays out its pages anew. The resulting bytes go to
 * open_bytes, which makes a decoder of them, and drain pulls out the samples that tests compare or
 * measure with tone_power. Generators report failure as an empty vector, so callers need to check
 * for it.
 */
#include "audio/mixing/decoders/tests/fixtures.hpp"

#include <ogg/ogg.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace cadro::testing {

namespace {

// Writes the low 16 bits and ignores the rest. Shifting the bytes out gives little-endian order on
// any host.
void put16(std::vector<std::byte>& out, std::uint32_t v) {
    out.push_back(static_cast<std::byte>(v & 0xFF));
    out.push_back(static_cast<std::byte>((v >> 8) & 0xFF));
}
void put32(std::vector<std::byte>& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
// Takes exactly four characters and writes no terminator, so t must have at least four.
void tag(std::vector<std::byte>& out, const char* t) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>(t[i]));
}

}  // namespace

std::vector<std::byte> make_wav(const WavLayout& layout, const std::vector<std::byte>& data) {
    // Rounding up gives whole bytes per sample: 12 bits take 2 bytes, 24 bits take 3.
    const std::uint16_t container = layout.container_bytes != 0 ? layout.container_bytes : static_cast<std::uint16_t>((layout.bits + 7) / 8);
    const bool ext = layout.format_tag == 0xFFFE;
    std::vector<std::byte> fmt;
    put16(fmt, layout.format_tag);
    put16(fmt, layout.channels);
    put32(fmt, layout.rate);
    // Bytes per second, then bytes per frame: 44100 Hz, 2 channels and 2-byte samples give 176400
    // and 4.
    put32(fmt, layout.rate * layout.channels * container);
    put16(fmt, static_cast<std::uint32_t>(layout.channels * container));
    put16(fmt, layout.bits);
    if (ext) {
        // Counts the extension bytes after this field: 2 for the valid bits, 4 for the mask, 2 for
        // the sub-format and the 14 that complete its identifier.
        put16(fmt, 22);
        put16(fmt, layout.valid_bits);
        put32(fmt, 0);  // channel mask
        put16(fmt, layout.sub_format);
        const std::uint8_t guid_rest[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        for (auto b : guid_rest) fmt.push_back(static_cast<std::byte>(b));
    }
    std::vector<std::byte> out;
    tag(out, "RIFF");
    // The size leaves out the RIFF tag and itself: 4 for WAVE, 8 for each of the two chunk
    // headers, then the contents. A 16-byte fmt with 400 data bytes gives 436.
    put32(out, static_cast<std::uint32_t>(4 + 8 + fmt.size() + 8 + data.size()));
    tag(out, "WAVE");
    tag(out, "fmt ");
    put32(out, static_cast<std::uint32_t>(fmt.size()));
    out.insert(out.end(), fmt.begin(), fmt.end());
    tag(out, "data");
    put32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() % 2) out.push_back(std::byte{0});
    return out;
}

std::vector<std::byte> le_bytes(const std::vector<std::int64_t>& values, unsigned bytes) {
    std::vector<std::byte> out;
    for (auto v : values) {
        // The unsigned cast keeps the two's complement bits, so negatives come out right at any
        // width: -2 in two bytes is FE FF.
        const auto u = static_cast<std::uint64_t>(v);
        for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<std::byte>((u >> (8 * i)) & 0xFF));
    }
    return out;
}

std::vector<std::byte> make_wav16(std::uint16_t channels, std::uint32_t rate, const std::vector<std::int16_t>& samples) {
    std::vector<std::int64_t> v(samples.begin(), samples.end());
    return make_wav({1, channels, rate, 16, 0, 1, 0}, le_bytes(v, 2));
}

// The channels differ in pitch and level, so swapped or mixed channels change the result. Peaks of
// 12000 and 8000 stay within 16 bits.
std::vector<std::int16_t> stereo_tone(std::size_t frames, std::uint32_t rate) {
    std::vector<std::int16_t> out(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        out[2 * i] = static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2 * M_PI * 440.0 * t)));
        out[2 * i + 1] = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(2 * M_PI * 660.0 * t)));
    }
    return out;
}

TempDir::TempDir() {
    std::random_device rd;
    // Two random numbers in the name keep test processes that run side by side from sharing a
    // folder.
    path_ = std::filesystem::temp_directory_path() / ("qv-decoders-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do; a
    // folder that cannot be removed is left behind.
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, const std::vector<std::byte>& bytes) {
    // The stream is flushed and closed when f leaves scope, so the file is complete before encode
    // starts the command.
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::byte> read_file(const std::filesystem::path& p) {
    // A file that cannot be opened reads as empty, so encode gives an empty result even when the
    // command succeeded but wrote no output.
    std::ifstream f(p, std::ios::binary);
    std::vector<char> c((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::byte> out(c.size());
    std::memcpy(out.data(), c.data(), c.size());
    return out;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::vector<std::byte> encode(const std::vector<std::byte>& wav, const std::string& command, const std::string& ext) {
    // Declared first so that it is destroyed last: the folder has to exist until read_file has
    // taken the output.
    TempDir dir;
    const auto in = dir / "in.wav";
    const auto out = dir / ("out." + ext);
    write_file(in, wav);
    std::string cmd = command;
    for (auto [key, value] : {std::pair{std::string("{in}"), in.string()}, std::pair{std::string("{out}"), out.string()}}) {
        // Replaces every occurrence, so a command may name a file more than once and in any order.
        for (auto pos = cmd.find(key); pos != std::string::npos; pos = cmd.find(key)) cmd.replace(pos, key.size(), value);
    }
    // A command the shell cannot find also exits with non-zero, so a missing encoder shows up as
    // an empty song.
    if (!run(cmd)) return {};
    return read_file(out);
}

double tone_power(const std::vector<float>& samples, std::uint16_t channels, std::uint16_t channel, double frequency,
                  std::uint32_t rate) {
    const double w = 2.0 * M_PI * frequency / rate;
    const double k = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    std::size_t n = 0;
    // Visits one channel of the interleaved samples, so channel must be below channels; n counts
    // the frames seen.
    for (std::size_t i = channel; i < samples.size(); i += channels, ++n) {
        const double s0 = samples[i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    if (n == 0) return 0.0;
    // Dividing by n squared makes the result independent of length: a sine of amplitude 0.5 at
    // this frequency gives about 0.0625, a quarter of its square.
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / (static_cast<double>(n) * static_cast<double>(n));
}

std::vector<std::byte> vorbis_song(std::uint16_t channels, std::uint32_t rate, std::size_t frames,
                                   const std::function<float(std::size_t, std::uint16_t)>& value, int serial) {
    std::vector<std::byte> out;
    // Copies the page at once, because its header and body point into memory of the Ogg stream
    // that later calls reuse.
    auto put = [&](const ogg_page& pg) {
        out.insert(out.end(), reinterpret_cast<const std::byte*>(pg.header),
                   reinterpret_cast<const std::byte*>(pg.header) + pg.header_len);
        out.insert(out.end(), reinterpret_cast<const std::byte*>(pg.body),
                   reinterpret_cast<const std::byte*>(pg.body) + pg.body_len);
    };
    vorbis_info vi;
    vorbis_info_init(&vi);
    // libvorbisenc 1.3.7 loses one setup block of its 5.1 mode (in the
    // encoder this fixture uses, not in anything the decoders run): the
    // leak checker is told not to count it.
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
    const int init = vorbis_encode_init_vbr(&vi, channels, static_cast<long>(rate), 0.4f);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
    // The encoder refuses channel and rate combinations it has no mode for. Only vi exists at this
    // point, so it alone is cleared.
    if (init != 0) {
        vorbis_info_clear(&vi);
        return {};
    }
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    vorbis_dsp_state vd;
    vorbis_block vb;
    vorbis_analysis_init(&vd, &vi);
    vorbis_block_init(&vd, &vb);
    ogg_stream_state os;
    ogg_stream_init(&os, serial);
    ogg_packet h[3];
    vorbis_analysis_headerout(&vd, &vc, &h[0], &h[1], &h[2]);
    // The flush after the three headers closes their pages, so audio starts on a fresh one. That
    // is the boundary frame_headers_with_audio moves.
    for (auto& p : h) ogg_stream_packetin(&os, &p);
    ogg_page pg;
    while (ogg_stream_flush(&os, &pg) != 0) put(pg);

    // Moves whatever the encoder has ready into pages: blocks are analysed, handed to the bitrate
    // manager and come back as packets. It has to run after every vorbis_analysis_wrote, including
    // the last.
    const auto drain_blocks = [&] {
        ogg_packet op;
        while (vorbis_analysis_blockout(&vd, &vb) == 1) {
            vorbis_analysis(&vb, nullptr);
            vorbis_bitrate_addblock(&vb);
            while (vorbis_bitrate_flushpacket(&vd, &op) == 1) {
                ogg_stream_packetin(&os, &op);
                while (ogg_stream_pageout(&os, &pg) != 0) put(pg);
            }
        }
    };
    constexpr std::size_t kChunk = 1024;
    for (std::size_t at = 0; at < frames; at += kChunk) {
        // The last chunk may be shorter: 2500 frames go in as 1024, 1024 and 452.
        const std::size_t n = std::min(kChunk, frames - at);
        float** buf = vorbis_analysis_buffer(&vd, static_cast<int>(n));
        for (std::uint16_t c = 0; c < channels; ++c)
            for (std::size_t f = 0; f < n; ++f) buf[c][f] = value(at + f, c);
        vorbis_analysis_wrote(&vd, static_cast<int>(n));
        drain_blocks();
    }
    // Writing zero frames marks the end of the song. Without it the encoder would hold back the
    // tail and no packet would carry the end flag.
    vorbis_analysis_wrote(&vd, 0);
    drain_blocks();
    while (ogg_stream_flush(&os, &pg) != 0) put(pg);
    // Cleared in reverse order of setup: the block refers to the encoder state, and that state
    // refers to vi.
    ogg_stream_clear(&os);
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
    return out;
}

// Works in three passes: split the pages into packets, work out a granule position for each audio
// packet, then page everything again. Input with fewer than four packets, so without audio behind
// the three headers, gives an empty result.
std::vector<std::byte> frame_headers_with_audio(const std::vector<std::byte>& ogg, std::size_t audio_packets) {
    struct Packet {
        std::vector<unsigned char> data;
        ogg_int64_t granulepos;
        bool eos;
    };
    std::vector<Packet> packets;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char* buf = ogg_sync_buffer(&sync, static_cast<long>(ogg.size()));
    std::memcpy(buf, ogg.data(), ogg.size());
    ogg_sync_wrote(&sync, static_cast<long>(ogg.size()));
    ogg_stream_state in;
    bool started = false;
    int serial = 0;
    ogg_page page;
    ogg_packet op;
    while (ogg_sync_pageout(&sync, &page) == 1) {
        // The serial number is known only from the first page. The output reuses it, so the stream
        // keeps its identity.
        if (!started) {
            serial = ogg_page_serialno(&page);
            ogg_stream_init(&in, serial);
            started = true;
        }
        ogg_stream_pagein(&in, &page);
        while (ogg_stream_packetout(&in, &op) == 1) {
            // The bytes are copied because op.packet points into stream memory that the next page
            // may overwrite.
            packets.push_back({{op.packet, op.packet + op.bytes}, op.granulepos, op.e_o_s != 0});
        }
    }
    ogg_sync_clear(&sync);
    if (!started || packets.size() < 4) return {};
    ogg_stream_clear(&in);

    // Only the last packet of a page carries a granule position; give
    // every audio packet its own, counted from the block sizes and anchored
    // at the first known one, so that pages may end anywhere.
    vorbis_info vi;
    vorbis_comment vc;
    vorbis_info_init(&vi);
    vorbis_comment_init(&vc);
    for (int i = 0; i < 3; ++i) {
        ogg_packet h{};
        h.packet = packets[i].data.data();
        h.bytes = static_cast<long>(packets[i].data.size());
        h.b_o_s = i == 0;
        // Reading the headers fills vi with the stream's modes, which vorbis_packet_blocksize
        // needs to tell a packet's size. The first must be flagged as the beginning or it is
        // refused.
        vorbis_synthesis_headerin(&vi, &vc, &h);
    }
    std::vector<ogg_int64_t> counted(packets.size(), 0);
    ogg_int64_t acc = 0, anchor = 0;
    long previous = -1;
    bool anchored = false;
    for (std::size_t i = 3; i < packets.size(); ++i) {
        ogg_packet p{};
        p.packet = packets[i].data.data();
        p.bytes = static_cast<long>(packets[i].data.size());
        const long size = vorbis_packet_blocksize(&vi, &p);
        // Neighbouring blocks overlap, so a packet completes a quarter of both sizes together: 256
        // followed by 2048 adds 576 frames. The first audio packet completes none.
        if (previous != -1) acc += (previous + size) / 4;
        previous = size;
        counted[i] = acc;
        if (!anchored && packets[i].granulepos != -1) {
            // The offset between real and counted positions: if 3000 is known where the count
            // stands at 2880, the anchor is 120, and a packet counted at 576 gets 696.
            anchor = packets[i].granulepos - acc;
            anchored = true;
        }
    }
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);

    std::vector<std::byte> out;
    auto put = [&](const ogg_page& pg) {
        out.insert(out.end(), reinterpret_cast<const std::byte*>(pg.header),
                   reinterpret_cast<const std::byte*>(pg.header) + pg.header_len);
        out.insert(out.end(), reinterpret_cast<const std::byte*>(pg.body),
                   reinterpret_cast<const std::byte*>(pg.body) + pg.body_len);
    };
    ogg_stream_state os;
    ogg_stream_init(&os, serial);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        ogg_packet p{};
        p.packet = packets[i].data.data();
        p.bytes = static_cast<long>(packets[i].data.size());
        p.b_o_s = i == 0;
        p.e_o_s = packets[i].eos;
        p.packetno = static_cast<ogg_int64_t>(i);
        // Known positions are kept, above all the last one, which may cut the song short of a
        // whole block; only the -1 entries are filled in.
        p.granulepos = i < 3 ? 0 : packets[i].granulepos != -1 ? packets[i].granulepos : counted[i] + anchor;
        ogg_stream_packetin(&os, &p);
        // The identification header has a page of its own; the other two
        // headers share theirs with the first audio packets.
        const bool flush = i == 0 || (audio_packets != 0 && i == 2 + audio_packets);
        // With audio_packets at 2, the flush comes at packet 4, the second audio packet. With 0,
        // pageout waits until a page is full or the stream ends, so audio fills up the header
        // page.
        if (flush) {
            while (ogg_stream_flush(&os, &page) != 0) put(page);
        } else if (i >= 2) {
            while (ogg_stream_pageout(&os, &page) != 0) put(page);
        }
    }
    while (ogg_stream_flush(&os, &page) != 0) put(page);
    ogg_stream_clear(&os);
    return out;
}

std::expected<std::unique_ptr<Decoder>, DecoderError> open_bytes(std::vector<std::byte> bytes) {
    auto reader = std::make_unique<MemoryReader>(std::move(bytes));
    // The length has to be read before the reader is moved into the builder.
    const auto len = reader->byte_len();
    DecoderBuilder b;
    b.data(std::move(reader)).seekable(true).format_hint("mp3").stream_length(len).gapless_playback(true);
    return decoder_new(std::move(b));
}

std::vector<float> drain(Source& s, std::size_t misses, std::size_t max_calls) {
    std::vector<float> out;
    std::size_t missed = 0;
    // Only misses in a row count, since a sample resets them: with misses at 4, three empty pulls
    // are tolerated. max_calls bounds all pulls, so an endless source still returns.
    for (std::size_t i = 0; i < max_calls && missed < misses; ++i) {
        if (auto v = s.next()) {
            out.push_back(*v);
            missed = 0;
        } else {
            ++missed;
        }
    }
    return out;
}

}  // namespace cadro::testing
