#pragma once
// Test fixtures made on the fly: WAV bytes written here, and songs encoded
// from them with the command-line encoders (flac, oggenc, lame).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/mixing/decoders/decoders.hpp"
#include "audio/mixing/decoders/tests/memory_reader.hpp"

namespace cadro::testing {

struct WavLayout {
    std::uint16_t format_tag = 1;  // 1 PCM, 3 float, 0xFFFE extensible
    std::uint16_t channels = 2;
    std::uint32_t rate = 44100;
    std::uint16_t bits = 16;             // header bits per sample (container bits for extensible)
    std::uint16_t valid_bits = 0;        // extensible only
    std::uint16_t sub_format = 1;        // extensible only: 1 PCM, 3 float
    std::uint16_t container_bytes = 0;   // 0: bits / 8 rounded up
};

// A RIFF/WAVE file around raw sample bytes (little-endian, interleaved).
std::vector<std::byte> make_wav(const WavLayout& layout, const std::vector<std::byte>& data);
// 16-bit PCM: frames × channels samples, sample(i) = value(i).
std::vector<std::byte> make_wav16(std::uint16_t channels, std::uint32_t rate, const std::vector<std::int16_t>& samples);

// Little-endian bytes of integers of `bytes` width.
std::vector<std::byte> le_bytes(const std::vector<std::int64_t>& values, unsigned bytes);

// A deterministic test signal: two channels of different sines in 16 bits.
std::vector<std::int16_t> stereo_tone(std::size_t frames, std::uint32_t rate);

// A scratch folder removed at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, const std::vector<std::byte>& bytes);
std::vector<std::byte> read_file(const std::filesystem::path& p);
// Runs a shell command; true when it exited with 0.
bool run(const std::string& command);

// Encodes a 16-bit WAV with a command whose {in} and {out} are replaced by
// the file names; gives the encoded bytes (empty on failure).
std::vector<std::byte> encode(const std::vector<std::byte>& wav, const std::string& command, const std::string& ext);

// Re-pages an Ogg Vorbis stream the way an old encoder did: the page of the
// last header packet also carries the first `audio_packets` audio packets
// (0: as many as fill the page). The packets and their granule positions
// are kept; only the page boundaries move.
std::vector<std::byte> frame_headers_with_audio(const std::vector<std::byte>& ogg, std::size_t audio_packets);

// An Ogg Vorbis stream encoded with libvorbisenc (quality 0.4): channel c
// of frame f is value(f, c), channels in Vorbis order as the encoder takes
// them. `serial` names the logical stream, so that streams can be chained
// by joining their bytes.
std::vector<std::byte> vorbis_song(std::uint16_t channels, std::uint32_t rate, std::size_t frames,
                                   const std::function<float(std::size_t, std::uint16_t)>& value, int serial = 1);

// The power of `frequency` in one channel of interleaved samples (Goertzel
// over the whole signal, normalised by its length).
double tone_power(const std::vector<float>& samples, std::uint16_t channels, std::uint16_t channel, double frequency,
                  std::uint32_t rate);

// Builds a decoder over bytes, the way the zone player does (seekable,
// "mp3" hint, the length, gapless).
std::expected<std::unique_ptr<Decoder>, DecoderError> open_bytes(std::vector<std::byte> bytes);

// Pulls samples until `misses` calls in a row gave none (or max_calls).
std::vector<float> drain(Source& s, std::size_t misses = 1, std::size_t max_calls = 50'000'000);

}  // namespace cadro::testing
