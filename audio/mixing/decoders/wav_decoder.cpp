// WavDecoder: RIFF/WAVE through our own reader, a whole frame at a time, so
// that a song cut inside a frame ends on the last whole frame.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <vector>

#include "audio/mixing/decoders/formats.hpp"
#include "audio/mixing/decoders/wav_reader.hpp"

namespace cadro::detail {

namespace {

// next() and read() share frame_, frame_pos_ and samples_returned_, so calls to them can be mixed,
// even in the middle of a frame. With a supported format wav_ moves by whole frames, as
// take_frames() needs; a frame handed out in part waits in frame_.
class WavDecoder final : public Decoder {
public:
    WavDecoder(std::unique_ptr<SongReader> reader, std::unique_ptr<ByteStream> stream, WavReader wav)
        : reader_(std::move(reader)), stream_(std::move(stream)), wav_(wav) {
        const auto& f = wav_.format();
        const std::uint64_t d = static_cast<std::uint64_t>(f.sample_rate) * f.channels;
        // wav_open() has refused a zero rate or channel count, so d is not 0. For 132300 stereo
        // samples at 44100 Hz, d is 88200: 1 second, and the remaining 44100 give 500000000 ns.
        duration_ = {f.total_samples / d, static_cast<std::uint32_t>((f.total_samples % d) * 1'000'000'000ull / d)};
        whole_samples_ = f.total_samples - f.total_samples % f.channels;
        // When this is false the frame buffers stay empty, so next() and read() test it before
        // they reach load_frame().
        supported_ = f.kind == WavSampleKind::Float ? f.bits_per_sample == 32 : f.bits_per_sample <= 32;
        if (supported_) {
            frame_.resize(f.channels);
            frame_bytes_.resize(wav_.frame_bytes());
        }
    }

    DecoderKind kind() const noexcept override { return DecoderKind::Wav; }

    // audio thread
    std::optional<float> next() noexcept override {
        ++samples_returned_;
        if (frame_pos_ < frame_len_) return sample(frame_[frame_pos_++]);
        if (!supported_) return sample(read_unsupported());
        if (!load_frame()) return no_sample();
        frame_pos_ = 1;
        return sample(frame_[0]);
    }

    // audio thread
    std::size_t read(std::span<float> out) noexcept override {
        if (!supported_) return Source::read(out);
        const std::size_t c = wav_.format().channels;
        // Leftovers of a frame begun by an earlier call go out first, which brings the output to a
        // frame boundary before frames are taken in bulk.
        std::size_t n = 0;
        while (n < out.size() && frame_pos_ < frame_len_) out[n++] = frame_[frame_pos_++];
        bool dry = false;
        while (out.size() - n >= c) {
            std::size_t frames = (out.size() - n) / c;
            // take_frames() lowers `frames` to the count it took, so the loop may go round several
            // times. With less than one frame buffered it gives nullptr and load_frame() reads
            // across the buffer's end; only when that fails too is the source dry.
            if (const std::byte* p = wav_.take_frames(frames)) {
                convert(p, frames * c, out.data() + n);
                n += frames * c;
            } else if (load_frame()) {
                std::copy_n(frame_.data(), c, out.data() + n);
                frame_pos_ = frame_len_;
                n += c;
            } else {
                dry = true;
                break;
            }
        }
        // Fewer slots than channels remain, so a frame is split. For stereo and 5 slots from a
        // boundary, two frames fill 4 slots, the third gives its first sample to the last slot,
        // and frame_pos_ becomes 1 for the next call.
        if (!dry && n < out.size()) {
            if (load_frame()) {
                frame_pos_ = static_cast<std::uint32_t>(out.size() - n);
                std::copy_n(frame_.data(), frame_pos_, out.data() + n);
                n = out.size();
            }
        }
        // As many calls of next(): the one that found nothing counts too.
        samples_returned_ += static_cast<std::uint32_t>(n + (n < out.size() ? 1 : 0));
        return n;
    }

    SizeHint size_hint() const noexcept override {
        const std::uint64_t left = samples_returned_ >= whole_samples_ ? 0 : whole_samples_ - samples_returned_;
        return {left, left};
    }
    std::optional<std::uint64_t> current_span_len() const noexcept override { return std::nullopt; }
    std::uint16_t channels() const noexcept override { return wav_.format().channels; }
    std::uint32_t sample_rate() const noexcept override { return wav_.format().sample_rate; }
    std::optional<Duration> total_duration() const noexcept override { return duration_; }

    std::expected<void, SeekError> try_seek(Duration position) override {
        const auto& f = wav_.format();
        const std::uint16_t c = f.channels;
        std::uint32_t frame = saturating_float_cast<std::uint32_t>(static_cast<float>(f.sample_rate) * secs_f32(position));
        // A position past the end lands just after the last whole frame. The clamp also keeps
        // frame * c within 32 bits.
        frame = std::min(frame, f.total_samples / c);
        // Taken before samples_returned_ is overwritten, so that the next sample belongs to the
        // same channel as before the seek. In stereo after 5 samples this is 1: a seek to frame
        // 100 sets the count to 200, drops one sample and goes on with the second channel.
        const std::uint32_t keep_channel = samples_returned_ % c;
        if (auto r = wav_.seek_frame(frame); !r) {
            const auto& e = r.error();
            return std::unexpected(SeekError{SeekError::Kind::WavDecoder, e.message, "IoError(\"" + e.message + "\")"});
        }
        // A failed seek has returned by now with the loaded frame and the count unchanged. After a
        // good one the old frame must go, or next() would return its samples first.
        frame_pos_ = frame_len_ = 0;
        samples_returned_ = frame * c;
        for (std::uint32_t i = 0; i < keep_channel; ++i) (void)next();
        return {};
    }

private:
    // Reads and converts the next whole frame into frame_; false at the end
    // of the data (a partial last frame included) or on a read error.
    bool load_frame() noexcept {
        frame_pos_ = frame_len_ = 0;
        std::size_t one = 1;
        const std::byte* p = wav_.take_frames(one);
        if (p == nullptr) {
            // Either the buffer holds less than a frame or the data has ended; read_frame() finds
            // out which and gathers the bytes in frame_bytes_.
            if (!wav_.read_frame(frame_bytes_.data())) return false;
            p = frame_bytes_.data();
        }
        convert(p, frame_.size(), frame_.data());
        frame_len_ = static_cast<std::uint32_t>(frame_.size());
        return true;
    }

    // Converts `count` samples of the data's layout to f32. A float sample
    // that is not finite or beyond +-4.0 becomes silence.
    void convert(const std::byte* p, std::size_t count, float* out) const noexcept {
        const auto& f = wav_.format();
        if (f.kind == WavSampleKind::Float) {
            for (std::size_t i = 0; i < count; ++i, p += 4) {
                const float v = std::bit_cast<float>(WavReader::le32(p));
                out[i] = checked_sample(v);
            }
            return;
        }
        if (f.container_bytes == 2 && f.bits_per_sample == 16) {
            for (std::size_t i = 0; i < count; ++i, p += 2) {
                const auto v = static_cast<std::int16_t>(std::to_integer<unsigned>(p[0]) |
                                                         (std::to_integer<unsigned>(p[1]) << 8));
                out[i] = static_cast<float>(v) * 0x1p-15f;
            }
            return;
        }
        // Samples lie a container apart, whatever their valid bits: 24-bit samples kept in 4 bytes
        // need a step of 4.
        const std::size_t step = f.container_bytes;
        for (std::size_t i = 0; i < count; ++i, p += step) {
            out[i] = int_sample_to_f32(wav_.decode_int(p), f.bits_per_sample).value_or(0.0f);
        }
    }

    // A sample of a bit depth this decoder cannot convert: consumed where
    // that is possible, never converted.
    std::optional<float> read_unsupported() noexcept {
        const auto& f = wav_.format();
        if (f.kind == WavSampleKind::Float) {
            std::fprintf(stderr, "Unsupported WAV float bit depth: %u\n", static_cast<unsigned>(f.bits_per_sample));
            return std::nullopt;
        }
        (void)wav_.skip_sample();
        std::fprintf(stderr, "Unsupported WAV integer bit depth: %u\n", static_cast<unsigned>(f.bits_per_sample));
        return std::nullopt;
    }

    // Members are destroyed in reverse order, and this one matters: wav_ points at *stream_, which
    // was built on *reader_. Moving the unique_ptrs leaves both objects where they are, so those
    // references hold.
    std::unique_ptr<SongReader> reader_;
    std::unique_ptr<ByteStream> stream_;
    WavReader wav_;
    std::uint32_t samples_returned_ = 0;
    std::uint32_t whole_samples_ = 0;  // the data's samples, a partial last frame left out
    bool supported_ = true;
    std::vector<float> frame_;             // the current frame, converted
    std::vector<std::byte> frame_bytes_;   // a frame read across the buffer's end
    std::uint32_t frame_pos_ = 0;          // next sample of frame_
    std::uint32_t frame_len_ = 0;          // samples in frame_ (0 or the channel count)
    Duration duration_;
};

}  // namespace

bool wav_recognizes(SongReader& reader) {
    ByteStream stream(reader);
    return WavReader::open(stream).has_value();
}

OpenResult wav_open(std::unique_ptr<SongReader> reader, const DecoderSettings&) {
    auto stream = std::make_unique<ByteStream>(*reader);
    auto wav = WavReader::open(*stream);
    if (!wav) throw DecoderBuildFailure("should still be wav");
    const auto& f = wav->format();
    // The constructor divides by the rate times the channels, so both must be known to be non-zero
    // before it runs.
    if (f.sample_rate == 0 || f.channels == 0) {
        return std::unexpected(DecoderError{DecoderError::Kind::DecodeError,
                                            f.sample_rate == 0 ? "WAV header has a sample rate of 0"
                                                               : "WAV header has no channels"});
    }
    if (f.total_samples < f.channels) return std::unexpected(no_samples_error());
    return std::make_unique<WavDecoder>(std::move(reader), std::move(stream), *wav);
}

}  // namespace cadro::detail
