// Mp3Decoder: libmpg123 reading through our callbacks (the stream adapter
// over the song reader, with a 64 KiB buffer), gapless, float output and
// sample-accurate seeking.
#include <mpg123.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "audio/mixing/decoders/byte_stream.hpp"
#include "audio/mixing/decoders/formats.hpp"

namespace cadro::detail {

namespace {

constexpr std::uint64_t kUsedUp = std::numeric_limits<std::uint64_t>::max();

// The stream adapter libmpg123 reads through: reads and seeks go to the song
// reader; the end of the stream is known only from the settings' length.
class Mp3StreamSource {
public:
    Mp3StreamSource(std::unique_ptr<SongReader> reader, const DecoderSettings& settings)
        : reader_(std::move(reader)), stream_(*reader_), seekable_(settings.seekable),
          length_(settings.stream_length) {}

    ByteStream& stream() noexcept { return stream_; }

    static mpg123_ssize_t on_read(void* self_ptr, void* buf, size_t count) {
        auto* self = static_cast<Mp3StreamSource*>(self_ptr);
        auto n = self->stream_.read(std::span(static_cast<std::byte*>(buf), count));
        if (!n) {
            errno = EIO;
            return -1;
        }
        return static_cast<mpg123_ssize_t>(*n);
    }

    static off_t on_lseek(void* self_ptr, off_t offset, int whence) {
        auto* self = static_cast<Mp3StreamSource*>(self_ptr);
        std::int64_t base = 0;
        switch (whence) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR:
            if (offset == 0) return static_cast<off_t>(self->stream_.position());
            base = static_cast<std::int64_t>(self->stream_.position());
            break;
        case SEEK_END:
            if (!self->length_) return -1;
            base = static_cast<std::int64_t>(*self->length_);
            break;
        default: return -1;
        }
        if (!self->seekable_) {
            errno = ESPIPE;
            return -1;
        }
        const std::int64_t target = base + static_cast<std::int64_t>(offset);
        if (target < 0) return -1;
        if (!self->stream_.seek_to(static_cast<std::uint64_t>(target))) return -1;
        return static_cast<off_t>(target);
    }

private:
    std::unique_ptr<SongReader> reader_;
    ByteStream stream_;
    bool seekable_;
    std::optional<std::uint64_t> length_;
};

struct HandleDeleter {
    void operator()(mpg123_handle* h) const noexcept {
        mpg123_close(h);
        mpg123_delete(h);
    }
};
using Handle = std::unique_ptr<mpg123_handle, HandleDeleter>;

class Mp3Decoder final : public Decoder {
public:
    Mp3Decoder(std::unique_ptr<Mp3StreamSource> source, Handle mh, const DecoderSettings& settings)
        : source_(std::move(source)), mh_(std::move(mh)), accurate_(!settings.coarse_seeking) {
        samples_.reserve(mpg123_outblock(mh_.get()) / sizeof(float));
    }

    // Decodes up to the first frame with samples. Gives the open's error.
    std::expected<void, DecoderError> open() {
        bool have_format = false;
        std::uint64_t last_error_pos = kUsedUp;
        for (;;) {
            const Step step = decode_packet();
            if (step == Step::Format) {
                have_format = true;
                continue;
            }
            if (step == Step::Empty) continue;
            if (step == Step::Samples) break;
            if (const auto& io = source_->stream().last_error()) {
                if (!have_format) return std::unexpected(DecoderError{DecoderError::Kind::IoError, io->message});
                break;
            }
            if (!have_format) return std::unexpected(DecoderError{DecoderError::Kind::UnrecognizedFormat, {}});
            if (step == Step::End) break;
            const std::uint64_t pos = source_->stream().position();
            if (pos == last_error_pos) break;
            last_error_pos = pos;
        }
        const off_t frames = mpg123_length(mh_.get());
        if (frames > 0 && rate_ > 0) duration_ = frames_to_duration(static_cast<std::uint64_t>(frames), rate_);
        return {};
    }

    DecoderKind kind() const noexcept override { return DecoderKind::Mp3; }

    // audio thread
    std::optional<float> next() noexcept override {
        if (position_ < samples_.size()) return sample(samples_[position_++]);
        std::uint64_t last_error_pos = kUsedUp;
        for (;;) {
            const Step step = decode_packet();
            if (step == Step::Samples) break;
            if (step == Step::Format || step == Step::Empty) continue;
            if (step == Step::End) return no_sample();
            // A frame that failed to decode is skipped; an I/O error, or an
            // error that consumed no input, ends this call.
            if (source_->stream().last_error()) {
                source_->stream().clear_error();
                return no_sample();
            }
            const std::uint64_t pos = source_->stream().position();
            if (pos == last_error_pos) return no_sample();
            last_error_pos = pos;
        }
        position_ = 1;
        return sample(samples_[0]);
    }

    std::optional<std::uint64_t> current_span_len() const noexcept override { return samples_.size(); }
    std::uint16_t channels() const noexcept override { return channels_; }
    std::uint32_t sample_rate() const noexcept override { return rate_; }
    std::optional<Duration> total_duration() const noexcept override { return duration_; }

    std::expected<void, SeekError> try_seek(Duration position) override {
        // libmpg123 always knows its time base (1 / rate) once a frame was
        // read; without one there is nothing to seek by.
        if (accurate_ && rate_ == 0) {
            return std::unexpected(Mp3SeekError{Mp3SeekError::Kind::AccurateSeekNotSupported, {}}.to_seek_error());
        }
        Duration target = position;
        if (duration_ && target > *duration_) target = *duration_;
        const std::uint16_t channels = channels_ == 0 ? 1 : channels_;
        const std::uint32_t rate = rate_;
        const std::uint64_t keep_channel = position_ == kUsedUp ? 0 : position_ % channels;

        const std::uint64_t required = target.secs * rate + static_cast<std::uint64_t>(target.nanos) * rate / 1'000'000'000ull;
        source_->stream().clear_error();
        const off_t landed = mpg123_seek(mh_.get(), static_cast<off_t>(required), SEEK_SET);
        if (landed < 0) return std::unexpected(seek_failure().to_seek_error());

        position_ = kUsedUp;
        samples_.clear();
        if (accurate_ && static_cast<std::uint64_t>(landed) < required) {
            const Duration gap = frames_to_duration(required - static_cast<std::uint64_t>(landed), rate);
            const std::uint64_t skip = mp3_gap_samples(gap, rate, channels);
            for (std::uint64_t i = 0; i < skip; ++i) (void)next();
        }
        for (std::uint64_t i = 0; i < keep_channel; ++i) (void)next();
        return {};
    }

private:
    enum class Step { Samples, Format, Empty, End, Error };

    // One call into libmpg123: a frame's samples into samples_, a format
    // change, the end, or an error.
    Step decode_packet() noexcept {
        off_t frame_num = 0;
        unsigned char* audio = nullptr;
        size_t bytes = 0;
        const int rc = mpg123_decode_frame(mh_.get(), &frame_num, &audio, &bytes);
        if (rc == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0;
            int encoding = 0;
            if (mpg123_getformat(mh_.get(), &rate, &channels, &encoding) != MPG123_OK ||
                encoding != MPG123_ENC_FLOAT_32 || rate <= 0 || channels <= 0) {
                return Step::Error;
            }
            rate_ = static_cast<std::uint32_t>(rate);
            channels_ = static_cast<std::uint16_t>(channels);
            return Step::Format;
        }
        if (rc == MPG123_DONE) return Step::End;
        if (rc != MPG123_OK) return Step::Error;
        const std::size_t count = bytes / sizeof(float);
        if (count == 0 || audio == nullptr) return Step::Empty;  // e.g. a frame trimmed away by gapless
        samples_.resize(count);
        std::memcpy(samples_.data(), audio, count * sizeof(float));
        position_ = 0;
        return Step::Samples;
    }

    Mp3SeekError seek_failure() {
        const int code = mpg123_errcode(mh_.get());
        if (code == MPG123_NO_SEEK || code == MPG123_NO_SEEK_FROM_END || code == MPG123_NO_RELSEEK) {
            return {Mp3SeekError::Kind::RandomAccessNotSupported, {}};
        }
        if (const auto& io = source_->stream().last_error()) {
            return {Mp3SeekError::Kind::Demuxer, "IoError(\"" + io->message + "\")"};
        }
        return {Mp3SeekError::Kind::Demuxer, std::string("SeekError(\"") + mpg123_plain_strerror(code) + "\")"};
    }

    std::unique_ptr<Mp3StreamSource> source_;
    Handle mh_;
    bool accurate_;
    std::vector<float> samples_;
    std::uint64_t position_ = 0;
    std::uint32_t rate_ = 0;
    std::uint16_t channels_ = 0;
    std::optional<Duration> duration_;
};

}  // namespace

OpenResult mp3_open(std::unique_ptr<SongReader> reader, const DecoderSettings& settings) {
    auto source = std::make_unique<Mp3StreamSource>(std::move(reader), settings);
    int err = MPG123_OK;
    Handle mh(mpg123_new(nullptr, &err));
    if (!mh) return std::unexpected(DecoderError{DecoderError::Kind::LimitError, mpg123_plain_strerror(err)});

    long add = MPG123_FORCE_FLOAT | MPG123_QUIET | MPG123_NO_PEEK_END;
    long remove = 0;
    (settings.gapless_playback ? add : remove) |= MPG123_GAPLESS;
    if (settings.seekable) add |= MPG123_FORCE_SEEKABLE;
    mpg123_param(mh.get(), MPG123_ADD_FLAGS, add, 0.0);
    if (remove != 0) mpg123_param(mh.get(), MPG123_REMOVE_FLAGS, remove, 0.0);
    mpg123_format_none(mh.get());
    const long* rates = nullptr;
    size_t rate_count = 0;
    mpg123_rates(&rates, &rate_count);
    for (size_t i = 0; i < rate_count; ++i) {
        mpg123_format(mh.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    }
    if (mpg123_replace_reader_handle(mh.get(), &Mp3StreamSource::on_read, &Mp3StreamSource::on_lseek, nullptr) !=
            MPG123_OK ||
        mpg123_open_handle(mh.get(), source.get()) != MPG123_OK) {
        return std::unexpected(DecoderError{DecoderError::Kind::UnrecognizedFormat, {}});
    }
    if (settings.stream_length) mpg123_set_filesize(mh.get(), static_cast<off_t>(*settings.stream_length));

    auto decoder = std::make_unique<Mp3Decoder>(std::move(source), std::move(mh), settings);
    if (auto r = decoder->open(); !r) return std::unexpected(r.error());
    return decoder;
}

}  // namespace cadro::detail
