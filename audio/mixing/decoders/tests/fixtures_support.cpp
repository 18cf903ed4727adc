#include "audio/mixing/decoders/tests/fixtures.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

namespace cadro::testing {

namespace {

void put16(std::vector<std::byte>& out, std::uint32_t v) {
    out.push_back(static_cast<std::byte>(v & 0xFF));
    out.push_back(static_cast<std::byte>((v >> 8) & 0xFF));
}
void put32(std::vector<std::byte>& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
void tag(std::vector<std::byte>& out, const char* t) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>(t[i]));
}

}  // namespace

std::vector<std::byte> make_wav(const WavLayout& layout, const std::vector<std::byte>& data) {
    const std::uint16_t container = layout.container_bytes != 0 ? layout.container_bytes : static_cast<std::uint16_t>((layout.bits + 7) / 8);
    const bool ext = layout.format_tag == 0xFFFE;
    std::vector<std::byte> fmt;
    put16(fmt, layout.format_tag);
    put16(fmt, layout.channels);
    put32(fmt, layout.rate);
    put32(fmt, layout.rate * layout.channels * container);
    put16(fmt, static_cast<std::uint32_t>(layout.channels * container));
    put16(fmt, layout.bits);
    if (ext) {
        put16(fmt, 22);
        put16(fmt, layout.valid_bits);
        put32(fmt, 0);  // channel mask
        put16(fmt, layout.sub_format);
        const std::uint8_t guid_rest[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        for (auto b : guid_rest) fmt.push_back(static_cast<std::byte>(b));
    }
    std::vector<std::byte> out;
    tag(out, "RIFF");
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
        const auto u = static_cast<std::uint64_t>(v);
        for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<std::byte>((u >> (8 * i)) & 0xFF));
    }
    return out;
}

std::vector<std::byte> make_wav16(std::uint16_t channels, std::uint32_t rate, const std::vector<std::int16_t>& samples) {
    std::vector<std::int64_t> v(samples.begin(), samples.end());
    return make_wav({1, channels, rate, 16, 0, 1, 0}, le_bytes(v, 2));
}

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
    path_ = std::filesystem::temp_directory_path() / ("qv-decoders-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, const std::vector<std::byte>& bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::byte> read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::vector<char> c((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::byte> out(c.size());
    std::memcpy(out.data(), c.data(), c.size());
    return out;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::vector<std::byte> encode(const std::vector<std::byte>& wav, const std::string& command, const std::string& ext) {
    TempDir dir;
    const auto in = dir / "in.wav";
    const auto out = dir / ("out." + ext);
    write_file(in, wav);
    std::string cmd = command;
    for (auto [key, value] : {std::pair{std::string("{in}"), in.string()}, std::pair{std::string("{out}"), out.string()}}) {
        for (auto pos = cmd.find(key); pos != std::string::npos; pos = cmd.find(key)) cmd.replace(pos, key.size(), value);
    }
    if (!run(cmd)) return {};
    return read_file(out);
}

std::expected<std::unique_ptr<Decoder>, DecoderError> open_bytes(std::vector<std::byte> bytes) {
    auto reader = std::make_unique<MemoryReader>(std::move(bytes));
    const auto len = reader->byte_len();
    DecoderBuilder b;
    b.data(std::move(reader)).seekable(true).format_hint("mp3").stream_length(len).gapless_playback(true);
    return decoder_new(std::move(b));
}

std::vector<float> drain(Source& s, std::size_t misses, std::size_t max_calls) {
    std::vector<float> out;
    std::size_t missed = 0;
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
