/*
 * Walks the chunks of a RIFF/WAVE stream up to the sample data, then reads raw sample bytes and
 * counts them. open() gives the "fmt " body to parse_fmt(), which settles the layout the later
 * calls rely on, and leaves the stream at the first sample. From there the stream position and
 * samples_read_ must advance together, so the reading methods here raise the count only once the
 * bytes are consumed, and seek_frame() sets both.
 */
#include "audio/mixing/decoders/wav_reader.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace cadro::detail {

namespace {

std::uint16_t le16(const std::byte* p) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | (std::to_integer<unsigned>(p[1]) << 8));
}

std::uint32_t le32(const std::byte* p) {
    return static_cast<std::uint32_t>(le16(p)) | (static_cast<std::uint32_t>(le16(p + 2)) << 16);
}

bool tag_is(const std::byte* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// Fills the sample layout from a "fmt " chunk body; false when unusable.
bool parse_fmt(const std::byte* body, std::size_t len, WavFormat& f) {
    if (len < 16) return false;
    std::uint16_t tag = le16(body);
    f.channels = le16(body + 2);
    f.sample_rate = le32(body + 4);
    const std::uint16_t block_align = le16(body + 12);
    f.bits_per_sample = le16(body + 14);
    std::uint16_t valid_bits = f.bits_per_sample;
    if (tag == kFormatExtensible) {
        if (len < 40) return false;
        // A zero keeps the container's bit count. For 24 valid bits in 32, bits_per_sample is 32
        // at this point and valid_bits becomes 24.
        if (le16(body + 18) != 0) valid_bits = le16(body + 18);
        tag = le16(body + 24);  // first two bytes of the sub-format GUID
    }
    if (tag == kFormatPcm) {
        f.kind = WavSampleKind::Int;
    } else if (tag == kFormatFloat) {
        f.kind = WavSampleKind::Float;
    } else {
        return false;
    }
    // Must come before the division by the channel count.
    if (f.channels == 0) {
        f.container_bytes = 0;  // the caller refuses this header
        return true;
    }
    // A stereo block of 6 bytes gives 3 bytes a sample; a block smaller than the channel count
    // gives 0 and is refused.
    f.container_bytes = static_cast<std::uint16_t>(block_align / f.channels);
    if (f.container_bytes == 0 || f.bits_per_sample == 0 || valid_bits == 0) return false;
    if (valid_bits > f.bits_per_sample) return false;
    if (f.bits_per_sample > 8u * f.container_bytes) return false;
    // The checks above needed the container's figure; from here on the field means valid bits, and
    // decode_int() shifts out the difference.
    f.bits_per_sample = valid_bits;
    // Integer samples up to 32 bits must fit the 4 bytes the reader decodes.
    if (f.kind == WavSampleKind::Int && f.bits_per_sample <= 32 && f.container_bytes > 4) return false;
    if (f.kind == WavSampleKind::Float && f.bits_per_sample == 32 && f.container_bytes != 4) return false;
    return true;
}

}  // namespace

std::optional<WavReader> WavReader::open(ByteStream& stream) {
    std::array<std::byte, 12> riff{};
    auto n = stream.read_full(riff);
    if (!n || *n != riff.size()) return std::nullopt;
    if (!tag_is(riff.data(), "RIFF") || !tag_is(riff.data() + 8, "WAVE")) return std::nullopt;

    WavFormat f;
    bool have_fmt = false;
    for (;;) {
        std::array<std::byte, 8> head{};
        auto h = stream.read_full(head);
        if (!h || *h != head.size()) return std::nullopt;
        const std::uint32_t len = le32(head.data() + 4);
        const std::uint64_t body_start = stream.position();
        // Chunks are padded to an even length: a 5-byte body at 20 puts the next header at 26. The
        // 64-bit sum keeps a length near 2^32 from wrapping.
        const std::uint64_t next = body_start + len + (len & 1u);
        if (tag_is(head.data(), "fmt ")) {
            std::array<std::byte, 40> body{};
            const std::size_t want = len < body.size() ? len : body.size();
            auto b = stream.read_full(std::span(body).first(want));
            if (!b || *b != want) return std::nullopt;
            if (!parse_fmt(body.data(), want, f)) return std::nullopt;
            have_fmt = true;
        } else if (tag_is(head.data(), "data")) {
            if (!have_fmt) return std::nullopt;
            f.data_start = body_start;
            // Rounds down, so 10 bytes of 3-byte samples count as 3. The length is the header's
            // claim; a song cut shorter shows up when reading.
            f.total_samples = f.container_bytes == 0 ? 0 : len / f.container_bytes;
            return WavReader(stream, f);
        }
        if (!stream.seek_to(next)) return std::nullopt;
    }
}

std::expected<std::size_t, WavReader::ReadEnd> WavReader::read_raw(std::byte* dst) noexcept {
    if (samples_read_ >= format_.total_samples) return std::unexpected(ReadEnd::EndOfData);
    const std::size_t want = format_.container_bytes;
    if (stream_->read_buffered(dst, want)) {
        ++samples_read_;
        return want;
    }
    auto n = stream_->read_full(std::span(dst, want));
    if (!n) return std::unexpected(ReadEnd::Error);
    if (*n != want) return std::unexpected(ReadEnd::EndOfData);
    ++samples_read_;
    return want;
}

std::expected<void, WavReader::ReadEnd> WavReader::read_frame(std::byte* dst) noexcept {
    if (frames_left() == 0) return std::unexpected(ReadEnd::EndOfData);
    const std::size_t want = frame_bytes();
    if (stream_->read_buffered(dst, want)) {
        samples_read_ += format_.channels;
        return {};
    }
    // Noted before read_full(), which may use up part of the frame before it fails.
    const std::uint64_t start = stream_->position();
    auto n = stream_->read_full(std::span(dst, want));
    if (!n) {
        // A later call may succeed: start that frame again.
        (void)stream_->seek_to(start);
        return std::unexpected(ReadEnd::Error);
    }
    // A song cut inside the frame: the partial frame is dropped.
    if (*n != want) return std::unexpected(ReadEnd::EndOfData);
    samples_read_ += format_.channels;
    return {};
}

std::expected<void, WavReader::ReadEnd> WavReader::skip_sample() noexcept {
    std::array<std::byte, 8> b{};
    // Such a sample does not fit b, so a seek passes over it, after the same end-of-data check
    // that read_raw() makes.
    if (format_.container_bytes > b.size()) {
        if (samples_read_ >= format_.total_samples) return std::unexpected(ReadEnd::EndOfData);
        if (!stream_->seek_to(stream_->position() + format_.container_bytes)) return std::unexpected(ReadEnd::Error);
        ++samples_read_;
        return {};
    }
    auto n = read_raw(b.data());
    if (!n) return std::unexpected(n.error());
    return {};
}

std::expected<void, IoError> WavReader::seek_frame(std::uint32_t frame) {
    // Frame 100 of 16-bit stereo is sample 200; with data_start 44 the target is byte 444.
    const std::uint64_t sample = static_cast<std::uint64_t>(frame) * format_.channels;
    const std::uint64_t target = format_.data_start + sample * format_.container_bytes;
    if (auto r = stream_->seek_to(target); !r) return r;
    // Set after the stream has moved, so a failed seek leaves the count alone.
    samples_read_ = static_cast<std::uint32_t>(sample);
    return {};
}

}  // namespace cadro::detail
