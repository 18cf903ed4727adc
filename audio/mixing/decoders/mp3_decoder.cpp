// Mp3Decoder: libmpg123 reading through our callbacks (the stream adapter
// over the song reader, with a 64 KiB buffer), gapless, float output and
// sample-accurate seeking.
#include <mpg123.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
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
        muted_.reserve(mpg123_outblock(mh_.get()) / sizeof(float));
    }

    // Decodes up to the first frame with samples. Gives the open's error.
    std::expected<void, DecoderError> open() {
        bool have_format = false;
        bool have_samples = false;
        std::uint64_t last_error_pos = kUsedUp;
        for (;;) {
            const Step step = decode_packet();
            if (step == Step::Format) {
                have_format = true;
                continue;
            }
            if (step == Step::Empty) continue;
            if (step == Step::Samples) {
                have_samples = true;
                break;
            }
            if (const auto& io = source_->stream().last_error()) {
                return std::unexpected(DecoderError{DecoderError::Kind::IoError, io->message});
            }
            if (!have_format) return std::unexpected(DecoderError{DecoderError::Kind::UnrecognizedFormat, {}});
            if (step == Step::End) break;
            const std::uint64_t pos = source_->stream().position();
            if (pos == last_error_pos) break;
            last_error_pos = pos;
        }
        if (!have_samples) return std::unexpected(no_samples_error());
        const off_t frames = mpg123_length(mh_.get());
        if (frames > 0 && rate_ > 0) duration_ = frames_to_duration(static_cast<std::uint64_t>(frames), rate_);
        return {};
    }

    DecoderKind kind() const noexcept override { return DecoderKind::Mp3; }

    // audio thread
    std::optional<float> next() noexcept override {
        if (position_ < frame_len_) return sample(frame_[position_++]);
        if (!refill()) return no_sample();
        position_ = 1;
        return sample(frame_[0]);
    }

    // audio thread
    std::size_t read(std::span<float> out) noexcept override {
        std::size_t n = 0;
        while (n < out.size()) {
            if (position_ < frame_len_) {
                const std::size_t k = std::min<std::size_t>(out.size() - n, frame_len_ - position_);
                std::memcpy(out.data() + n, frame_ + position_, k * sizeof(float));
                position_ += k;
                n += k;
                continue;
            }
            if (!refill()) break;
        }
        return n;
    }

    std::optional<std::uint64_t> current_span_len() const noexcept override { return frame_len_; }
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
        frame_len_ = 0;
        next_frame_at_.reset();  // libmpg123 refills the reservoir itself
        reach_ = 0;
        first_after_break_ = false;
        parsed_ = false;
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

    // What fixes a stream's frames: no healthy stream changes them between
    // frames (the stereo mode may change, the channel count may not).
    struct Signature {
        int version = 0;
        int layer = 0;
        long rate = 0;
        bool mono = false;
        friend bool operator==(const Signature&, const Signature&) = default;
    };

    // Decodes until a frame gives samples (position_ := 0); false when a
    // call of next() would give none: the end, an I/O error, or an error
    // that consumed no input. A frame that fails to decode is skipped.
    bool refill() noexcept {
        std::uint64_t last_error_pos = kUsedUp;
        for (;;) {
            const Step step = decode_packet();
            if (step == Step::Samples) return true;
            if (step == Step::Format || step == Step::Empty) continue;
            if (step == Step::End) return false;
            break_reservoir();  // libmpg123 reports a broken stretch
            if (source_->stream().last_error()) {
                source_->stream().clear_error();
                return false;
            }
            const std::uint64_t pos = source_->stream().position();
            if (pos == last_error_pos) return false;
            last_error_pos = pos;
        }
    }

    // One call into libmpg123: a frame's samples, a format change, the
    // end, or an error.
    //
    // Damage inside a song makes libmpg123 find frame headers in the
    // garbage, and the frames after it decode partly from garbage. These
    // frames decode to noise, often far above full scale, so none of them
    // reaches the output: a frame whose MPEG version, layer, rate or
    // channel count differs from the stream's is dropped; the
    // frames just after a break (an error, a dropped frame, or bytes
    // skipped between two frames) are muted, and so is a frame that jumps
    // far above the song's own running peak (see mute_by_peak).
    Step decode_packet() noexcept {
        // A frame is parsed first and decoded only when it belongs to the
        // stream: libmpg123 writes to standard error while it decodes some
        // malformed frames, and nothing of it may reach the program's output.
        if (!parsed_) {
            const int rc = mpg123_framebyframe_next(mh_.get());
            if (rc == MPG123_NEW_FORMAT) {
                long rate = 0;
                int channels = 0;
                int encoding = 0;
                if (mpg123_getformat(mh_.get(), &rate, &channels, &encoding) != MPG123_OK ||
                    encoding != MPG123_ENC_FLOAT_32 || rate <= 0 || channels <= 0) {
                    return Step::Error;
                }
                // Once the stream's format is known, a change can only come
                // from frames that are dropped below.
                if (!signature_) {
                    rate_ = static_cast<std::uint32_t>(rate);
                    channels_ = static_cast<std::uint16_t>(channels);
                }
                parsed_ = true;  // the frame is decoded by the next call
                return Step::Format;
            }
            if (rc == MPG123_DONE) return Step::End;
            if (rc != MPG123_OK) return Step::Error;
        }
        parsed_ = false;
        mpg123_frameinfo2 info{};
        if (mpg123_info2(mh_.get(), &info) != MPG123_OK) return Step::Empty;
        // Frames of a healthy stream follow each other byte for byte.
        const off_t at = mpg123_framepos(mh_.get());
        const bool contiguous = !next_frame_at_ || at == *next_frame_at_;
        if (!contiguous) break_reservoir();
        next_frame_at_ = at + info.framesize;
        const Signature signature{info.version, info.layer, info.rate, info.mode == MPG123_M_MONO};
        if (!signature_) {
            signature_ = signature;
        } else if (signature != *signature_) {
            // Songs joined into one file do change format: a run of
            // kNewFormatRun frames that follow each other byte for byte
            // with one new signature is the stream's new format.
            if (new_run_ > 0 && contiguous && signature == new_signature_) {
                ++new_run_;
            } else {
                new_signature_ = signature;
                new_run_ = 1;
            }
            if (new_run_ < kNewFormatRun) {
                break_reservoir();
                return Step::Empty;
            }
            signature_ = signature;
            rate_ = static_cast<std::uint32_t>(signature.rate);
            channels_ = signature.mono ? 1 : 2;
        }
        if (malformed_layer2(info)) {
            break_reservoir();
            return Step::Empty;
        }
        off_t frame_num = 0;
        unsigned char* audio = nullptr;
        size_t bytes = 0;
        if (mpg123_framebyframe_decode(mh_.get(), &frame_num, &audio, &bytes) != MPG123_OK) return Step::Error;
        const std::size_t count = bytes / sizeof(float);
        if (count == 0 || audio == nullptr) return Step::Empty;  // e.g. a frame trimmed away by gapless
        new_run_ = 0;
        frame_ = reinterpret_cast<const float*>(audio);
        frame_len_ = count;
        // A frame takes part of its data from the frames before it (up to
        // kReservoirReach bytes back); after a break those bytes are not
        // its own, and it decodes to noise. The first frame after the break
        // may not have stored its data either, so the reach counts from the
        // frame after it.
        const bool after_break = reach_ > 0;
        if (first_after_break_) {
            first_after_break_ = false;
        } else {
            reach_ = reach_ > info.framesize ? reach_ - info.framesize : 0;
        }
        if (mute_by_peak(frame_, count, after_break)) {
            muted_.assign(count, 0.0f);
            frame_ = muted_.data();
        }
        position_ = 0;
        return Step::Samples;
    }

    static constexpr int kNewFormatRun = 4;

    // A Layer II frame whose joint-stereo bound lies beyond its last coded
    // subband: no encoder writes one, and libmpg123 complains about it on
    // standard error. Only MPEG-1 frames at 32 to 96 kbit/s have so few
    // subbands (8, or 12 at 32 kHz); the bound is 4 to 16.
    static bool malformed_layer2(const mpg123_frameinfo2& info) noexcept {
        if (info.layer != 2 || info.version != MPG123_1_0 || info.mode != MPG123_M_JOINT) return false;
        if (info.bitrate < 32 || info.bitrate > 96) return false;
        const int subbands = info.rate == 32000 ? 12 : 8;
        return info.mode_ext * 4 + 4 > subbands;
    }

    // The farthest back a Layer III frame reaches for its data, in bytes.
    static constexpr long kReservoirReach = 511;

    void break_reservoir() noexcept {
        reach_ = kReservoirReach;
        first_after_break_ = true;
        jump_run_ = 0;
    }

    // A damaged frame that libmpg123 decodes without complaint is much
    // louder than the song around it. The song's running peak is the
    // loudest level it held for two frames in a row among the frames handed
    // on (a single loud frame does not raise it, so damaged frames cannot
    // ratchet it up); a frame above kJump times that peak and above
    // kJumpFloor (+3.5 dB, well above full scale) is muted. A song that
    // really gets that loud at once (full-scale noise from the first note)
    // keeps going over: kJumpRunIsSong such frames in a row, with no break
    // between them, are the song. Beyond kLoudestSample, or not finite, a
    // frame is always muted, and so is a frame just after a break. Gives
    // whether to mute; keeps the running peak.
    bool mute_by_peak(const float* s, std::size_t n, bool after_break) noexcept {
        float p = 0.0f;
        unsigned bad = 0;
        // Written to vectorise: no early exit; NaN fails the comparison.
        for (std::size_t i = 0; i < n; ++i) {
            const float a = std::fabs(s[i]);
            bad |= !(a <= kLoudestSample);
            p = std::max(p, a);
        }
        if (after_break || bad != 0) {
            last_peak_ = 0.0f;
            return true;
        }
        if (p > std::max(kJumpFloor, kJump * running_peak_)) {
            if (++jump_run_ < kJumpRunIsSong) {
                last_peak_ = 0.0f;
                return true;
            }
        } else {
            jump_run_ = 0;
        }
        running_peak_ = std::max(running_peak_, std::min(p, last_peak_));
        last_peak_ = p;
        return false;
    }

    static constexpr float kJumpFloor = 1.5f;
    static constexpr float kJump = 1.1f;
    static constexpr int kJumpRunIsSong = 3;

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
    // The samples of the frame last decoded: libmpg123's own buffer, valid
    // until the next call into it, or muted_.
    const float* frame_ = nullptr;
    std::uint64_t frame_len_ = 0;
    std::vector<float> muted_;
    std::optional<Signature> signature_;
    Signature new_signature_;  // a format the stream may be changing to
    int new_run_ = 0;          // its frames in a row so far
    std::optional<off_t> next_frame_at_;  // where the next frame should start
    long reach_ = 0;                      // bytes after a break still muted
    bool first_after_break_ = false;
    bool parsed_ = false;  // a frame was parsed and waits to be decoded
    float running_peak_ = 0.0f;  // the song's running peak (see mute_by_peak)
    int jump_run_ = 0;           // frames in a row that jumped above it
    float last_peak_ = 0.0f;     // of the frame before, 0 when it was muted
    std::uint64_t position_ = 0;
    std::uint32_t rate_ = 0;
    std::uint16_t channels_ = 0;
    std::optional<Duration> duration_;
};


// ---------------------------------------------------------------- probe

// The probe: an MPEG audio stream is taken only where kProbeFrames frame
// headers of one version, layer, rate and channel mode follow each other
// byte for byte (or, for a song shorter than that, up to its end), found
// within kProbeWindow bytes after any ID3v2 tags. libmpg123 on its own
// takes the first header it meets, and finds one in almost any data.
constexpr int kProbeFrames = 4;
constexpr std::size_t kProbeWindow = 64 * 1024;
constexpr std::size_t kLongestFrame = 2881;  // MPEG-2.5 Layer III, 160 kbit/s, 8 kHz, padded
constexpr std::size_t kProbePiece = 4096;

struct FrameHeader {
    int version;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    int layer;    // 3 Layer I, 2 Layer II, 1 Layer III (as coded)
    int rate_index;
    bool mono;
    std::size_t size;
};

std::optional<FrameHeader> parse_header(const std::byte* p) noexcept {
    const auto b = [&](int i) { return std::to_integer<unsigned>(p[i]); };
    if (b(0) != 0xFF || (b(1) & 0xE0) != 0xE0) return std::nullopt;
    const int version = static_cast<int>((b(1) >> 3) & 3);
    const int layer = static_cast<int>((b(1) >> 1) & 3);
    const int bitrate_index = static_cast<int>(b(2) >> 4);
    const int rate_index = static_cast<int>((b(2) >> 2) & 3);
    const int padding = static_cast<int>((b(2) >> 1) & 1);
    if (version == 1 || layer == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return std::nullopt;
    static constexpr int kBitrates[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},   // MPEG-1 Layer I
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},      // Layer II
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},      // Layer III
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},      // MPEG-2/2.5 Layer I
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},           // Layer II
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};         // Layer III
    static constexpr int kRates[3] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    const int layer_number = 4 - layer;  // 1, 2 or 3
    const long bitrate = kBitrates[mpeg1 ? 0 : 1][layer_number - 1][bitrate_index] * 1000L;
    const long rate = kRates[rate_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    std::size_t size = 0;
    if (layer_number == 1) {
        size = static_cast<std::size_t>((12 * bitrate / rate + padding) * 4);
    } else if (layer_number == 3 && !mpeg1) {
        size = static_cast<std::size_t>(72 * bitrate / rate + padding);
    } else {
        size = static_cast<std::size_t>(144 * bitrate / rate + padding);
    }
    if (size < 4) return std::nullopt;
    return FrameHeader{version, layer, rate_index, (b(3) >> 6) == 3, size};
}

enum class Chain { Yes, No, NeedMore };

// Whether a chain of frames starts at `at`: kProbeFrames of them, or fewer
// that end exactly where the song ends (or where a closing tag starts).
// `whole`: buf holds the song to its end; otherwise a chain that runs past
// buf needs more bytes to tell.
Chain frame_chain_at(const std::vector<std::byte>& buf, std::size_t at, bool whole) noexcept {
    if (at + 4 > buf.size()) return whole ? Chain::No : Chain::NeedMore;
    const auto first = parse_header(buf.data() + at);
    if (!first) return Chain::No;
    std::size_t pos = at;
    for (int n = 1;; ++n) {
        const auto h = n == 1 ? first : parse_header(buf.data() + pos);
        if (!h || h->version != first->version || h->layer != first->layer || h->rate_index != first->rate_index ||
            h->mono != first->mono) {
            return Chain::No;
        }
        if (n == kProbeFrames) return Chain::Yes;
        pos += h->size;
        if (pos + 4 > buf.size()) {
            if (!whole) return Chain::NeedMore;
            // A short song counts when its frames (at least two) end where
            // it ends.
            return n >= 2 && pos <= buf.size() ? Chain::Yes : Chain::No;
        }
        const auto tail = [&](const char* tag, std::size_t len) {
            return pos + len <= buf.size() && std::memcmp(buf.data() + pos, tag, len) == 0;
        };
        if (n >= 2 && (tail("TAG", 3) || tail("APETAGEX", 8) || tail("LYRICS", 6))) {
            if (whole) return Chain::Yes;
        }
    }
}

}  // namespace

// A read that fails is for the open to report (as an I/O error): the probe
// then says yes.
bool mp3_recognizes(SongReader& reader) {
    ByteStream stream(reader);
    // ID3v2 tags (a song may carry more than one) are passed over whole.
    for (;;) {
        std::array<std::byte, 10> id3{};
        const std::uint64_t start = stream.position();
        auto n = stream.read_full(id3);
        if (!n) return true;
        const auto b = [&](int i) { return std::to_integer<unsigned>(id3[static_cast<std::size_t>(i)]); };
        const bool tag = *n == id3.size() && b(0) == 'I' && b(1) == 'D' && b(2) == '3' && b(3) != 0xFF &&
                         b(4) != 0xFF && ((b(6) | b(7) | b(8) | b(9)) & 0x80) == 0;
        if (!tag) {
            if (!stream.seek_to(start)) return true;
            break;
        }
        const std::uint64_t size = (b(6) << 21) | (b(7) << 14) | (b(8) << 7) | b(9);
        const std::uint64_t footer = (b(5) & 0x10) != 0 ? 10 : 0;
        if (!stream.seek_to(start + 10 + size + footer)) return true;
    }
    // Read a piece at a time, so that a stream that is still arriving is
    // recognised as soon as its first frames are there.
    constexpr std::size_t kLimit = kProbeWindow + kProbeFrames * kLongestFrame + 4;
    std::vector<std::byte> buf;
    bool whole = false;  // buf holds the song to its end
    std::size_t at = 0;
    for (;;) {
        if (!whole && buf.size() < kLimit) {
            const std::size_t have = buf.size();
            const std::size_t want = std::min(kLimit - have, kProbePiece);
            buf.resize(have + want);
            auto got = stream.read_full(std::span(buf).subspan(have));
            if (!got) return true;
            buf.resize(have + *got);
            whole = *got < want;
        }
        const bool no_more = whole || buf.size() >= kLimit;
        for (; at <= kProbeWindow && at < buf.size(); ++at) {
            if (std::to_integer<unsigned>(buf[at]) != 0xFF) continue;
            const Chain c = frame_chain_at(buf, at, whole);
            if (c == Chain::Yes) return true;
            if (c == Chain::NeedMore && !no_more) break;
        }
        if (no_more || at > kProbeWindow) return false;
    }
}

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
