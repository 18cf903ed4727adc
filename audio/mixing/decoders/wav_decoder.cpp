// WavDecoder: RIFF/WAVE through our own reader, one sample per next().
#include <cstdio>

#include "audio/mixing/decoders/formats.hpp"
#include "audio/mixing/decoders/wav_reader.hpp"

namespace cadro::detail {

namespace {

class WavDecoder final : public Decoder {
public:
    WavDecoder(std::unique_ptr<SongReader> reader, std::unique_ptr<ByteStream> stream, WavReader wav)
        : reader_(std::move(reader)), stream_(std::move(stream)), wav_(wav) {
        const auto& f = wav_.format();
        const std::uint64_t d = static_cast<std::uint64_t>(f.sample_rate) * f.channels;
        duration_ = {f.total_samples / d, static_cast<std::uint32_t>((f.total_samples % d) * 1'000'000'000ull / d)};
    }

    DecoderKind kind() const noexcept override { return DecoderKind::Wav; }

    // audio thread
    std::optional<float> next() noexcept override {
        ++samples_returned_;
        return sample(read_one());
    }

    SizeHint size_hint() const noexcept override {
        const std::uint32_t n = wav_.format().total_samples;
        const std::uint64_t left = samples_returned_ >= n ? 0 : n - samples_returned_;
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
        frame = std::min(frame, f.total_samples / c);
        const std::uint32_t keep_channel = samples_returned_ % c;
        if (auto r = wav_.seek_frame(frame); !r) {
            const auto& e = r.error();
            return std::unexpected(SeekError{SeekError::Kind::WavDecoder, e.message, "IoError(\"" + e.message + "\")"});
        }
        samples_returned_ = frame * c;
        for (std::uint32_t i = 0; i < keep_channel; ++i) (void)next();
        return {};
    }

private:
    std::optional<float> read_one() noexcept {
        const auto& f = wav_.format();
        if (f.kind == WavSampleKind::Float) {
            if (f.bits_per_sample != 32) {
                std::fprintf(stderr, "Unsupported WAV float bit depth: %u\n", static_cast<unsigned>(f.bits_per_sample));
                return std::nullopt;
            }
            auto v = wav_.read_f32();
            if (!v) return std::nullopt;
            return *v;
        }
        if (f.bits_per_sample > 32) {
            (void)wav_.skip_sample();
            std::fprintf(stderr, "Unsupported WAV integer bit depth: %u\n", static_cast<unsigned>(f.bits_per_sample));
            return std::nullopt;
        }
        auto v = wav_.read_int();
        if (!v) return std::nullopt;
        return int_sample_to_f32(*v, f.bits_per_sample);
    }

    std::unique_ptr<SongReader> reader_;
    std::unique_ptr<ByteStream> stream_;
    WavReader wav_;
    std::uint32_t samples_returned_ = 0;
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
    if (f.sample_rate == 0 || f.channels == 0) {
        return std::unexpected(DecoderError{DecoderError::Kind::DecodeError,
                                            f.sample_rate == 0 ? "WAV header has a sample rate of 0"
                                                               : "WAV header has no channels"});
    }
    return std::make_unique<WavDecoder>(std::move(reader), std::move(stream), *wav);
}

}  // namespace cadro::detail
