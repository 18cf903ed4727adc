#pragma once
// WavReader: our RIFF/WAVE reader. Parses the "fmt " and "data" chunks and
// reads one sample at a time, as a right-aligned signed integer or as f32.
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
    // Next sample as a right-aligned signed integer (8-bit data converted
    // from unsigned). Integer streams only.
    std::expected<std::int32_t, ReadEnd> read_int() noexcept;
    // Next sample as f32. 32-bit float streams only.
    std::expected<float, ReadEnd> read_f32() noexcept;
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
