#pragma once
// WavReader: our RIFF/WAVE reader. Parses the "fmt " and "data" chunks and
// reads whole frames of samples, straight from the stream's buffer when it
// can.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>

#include "audio/mixing/decoders/byte_stream.hpp"

namespace cadro::detail {

enum class WavSampleKind { Int, Float };

struct WavFormat {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits_per_sample = 0;  // valid bits of one sample
    std::uint16_t container_bytes = 0;  // bytes one sample occupies
    WavSampleKind kind = WavSampleKind::Int;
    std::uint32_t total_samples = 0;    // all channels together
    std::uint64_t data_start = 0;       // byte offset of the first sample
};

class WavReader {
public:
    // Parses the header from the stream's position; nullopt when the bytes
    // are not a WAV stream this reader can read. A header whose rate or
    // channel count is 0 parses (the caller decides what to do with it).
    static std::optional<WavReader> open(ByteStream& stream);

    const WavFormat& format() const noexcept { return format_; }
    std::uint32_t samples_read() const noexcept { return samples_read_; }

    enum class ReadEnd { EndOfData, Error };

    // Bytes of one frame: a sample of every channel.
    std::size_t frame_bytes() const noexcept {
        return static_cast<std::size_t>(format_.channels) * format_.container_bytes;
    }
    // Whole frames left in the data; a partial last frame does not count.
    std::uint32_t frames_left() const noexcept {
        if (format_.channels == 0) return 0;
        const std::uint32_t whole = format_.total_samples - format_.total_samples % format_.channels;
        return samples_read_ >= whole ? 0 : (whole - samples_read_) / format_.channels;
    }
    // Up to `frames` whole frames straight from the buffered bytes (at least
    // one, else nullptr with nothing consumed); `frames` becomes the count
    // taken. Expects the reader to stand at a frame boundary.
    const std::byte* take_frames(std::size_t& frames) noexcept {
        const std::size_t fb = frame_bytes();
        if (fb == 0) return nullptr;
        frames = std::min({frames, static_cast<std::size_t>(frames_left()), stream_->buffered() / fb});
        if (frames == 0) return nullptr;
        samples_read_ += static_cast<std::uint32_t>(frames * format_.channels);
        return stream_->take_buffered(frames * fb);
    }
    // Reads the next whole frame into dst (frame_bytes() bytes). The end of
    // the data, or a song that ends inside the frame, gives EndOfData; on a
    // read error the stream goes back to the frame's start when it can.
    std::expected<void, ReadEnd> read_frame(std::byte* dst) noexcept;

    // One integer sample of container_bytes bytes, right-aligned to its
    // valid bits (8-bit data is unsigned).
    std::int32_t decode_int(const std::byte* b) const noexcept {
        std::int32_t v = 0;
        switch (format_.container_bytes) {
        case 1: v = static_cast<std::int32_t>(std::to_integer<unsigned>(b[0])) - 128; break;
        case 2:
            v = static_cast<std::int16_t>(std::to_integer<unsigned>(b[0]) | (std::to_integer<unsigned>(b[1]) << 8));
            break;
        case 3:
            v = static_cast<std::int32_t>((std::to_integer<std::uint32_t>(b[0]) << 8) |
                                          (std::to_integer<std::uint32_t>(b[1]) << 16) |
                                          (std::to_integer<std::uint32_t>(b[2]) << 24)) >> 8;
            break;
        default: v = static_cast<std::int32_t>(le32(b)); break;
        }
        // Valid bits sit at the top of the container.
        const unsigned pad = 8u * format_.container_bytes - format_.bits_per_sample;
        if (pad > 0 && pad < 32) v >>= pad;
        return v;
    }

    static std::uint32_t le32(const std::byte* p) noexcept {
        return std::to_integer<std::uint32_t>(p[0]) | (std::to_integer<std::uint32_t>(p[1]) << 8) |
               (std::to_integer<std::uint32_t>(p[2]) << 16) | (std::to_integer<std::uint32_t>(p[3]) << 24);
    }

    // Consumes the next sample without decoding it.
    std::expected<void, ReadEnd> skip_sample() noexcept;

    // Moves to frame `frame` (clamped by the caller): the stream moves by the
    // byte distance and the sample count becomes frame × channels.
    std::expected<void, IoError> seek_frame(std::uint32_t frame);

private:
    WavReader(ByteStream& stream, const WavFormat& format) : stream_(&stream), format_(format) {}
    std::expected<std::size_t, ReadEnd> read_raw(std::byte* dst) noexcept;

    ByteStream* stream_;
    WavFormat format_;
    std::uint32_t samples_read_ = 0;
};

}  // namespace cadro::detail
