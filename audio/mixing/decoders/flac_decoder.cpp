// FlacDecoder: libFLAC's stream decoder over the song reader, a block at a
// time. FLAC streams cannot seek here.
#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "audio/mixing/decoders/byte_stream.hpp"
#include "audio/mixing/decoders/formats.hpp"

namespace cadro::detail {

namespace {

// The format of one decoded block (a frame's header may differ from the
// STREAMINFO block: songs joined into one file).
struct BlockFormat {
    std::uint32_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint32_t bits_per_sample = 0;
    friend bool operator==(const BlockFormat&, const BlockFormat&) = default;
};

struct StreamInfo {
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
    std::uint32_t bits_per_sample = 0;
    std::uint32_t max_blocksize = 0;
    std::uint64_t total_samples = 0;  // per channel; 0 when unknown
};

// libFLAC's decoder with its callbacks into one ByteStream. The block
// storage is filled channel after channel by the write callback.
class FlacStream {
public:
    explicit FlacStream(SongReader& reader) : stream_(reader) {}
    ~FlacStream() {
        if (dec_ != nullptr) FLAC__stream_decoder_delete(dec_);
    }
    FlacStream(const FlacStream&) = delete;
    FlacStream& operator=(const FlacStream&) = delete;

    // Checks the "fLaC" marker, then reads the metadata up to the first
    // frame; false unless a usable STREAMINFO block was read.
    bool open() {
        std::array<std::byte, 4> marker{};
        const std::uint64_t start = stream_.position();
        auto n = stream_.read_full(marker);
        if (!n || *n != marker.size() || std::memcmp(marker.data(), "fLaC", 4) != 0) return false;
        if (!stream_.seek_to(start)) return false;
        dec_ = FLAC__stream_decoder_new();
        if (dec_ == nullptr) return false;
        FLAC__stream_decoder_set_md5_checking(dec_, false);
        if (FLAC__stream_decoder_init_stream(dec_, &FlacStream::on_read, nullptr, nullptr, nullptr, nullptr,
                                             &FlacStream::on_write, &FlacStream::on_metadata, &FlacStream::on_error,
                                             this) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
            return false;
        }
        if (!FLAC__stream_decoder_process_until_end_of_metadata(dec_) || !have_info_) return false;
        return info_.sample_rate > 0 && info_.channels > 0 && info_.bits_per_sample > 0 &&
               info_.bits_per_sample <= 32;
    }

    const StreamInfo& info() const noexcept { return info_; }

    // Decodes the next block into `block` (reusing its storage), channel
    // after channel, and tells its format; false at the end of the stream or
    // on an error.
    bool next_block(std::vector<std::int32_t>& block, std::uint64_t& channel_len, BlockFormat& format) noexcept {
        block_ = &block;
        block_->clear();
        wrote_ = false;
        for (;;) {
            const auto state = FLAC__stream_decoder_get_state(dec_);
            if (state == FLAC__STREAM_DECODER_END_OF_STREAM) return false;
            if (state == FLAC__STREAM_DECODER_ABORTED) {
                // Try again from the bytes that follow (a reader that failed
                // may work on a later call).
                if (!FLAC__stream_decoder_flush(dec_)) return false;
                return false;
            }
            if (!FLAC__stream_decoder_process_single(dec_)) return false;
            if (wrote_) break;
            if (FLAC__stream_decoder_get_state(dec_) == FLAC__STREAM_DECODER_END_OF_STREAM) return false;
        }
        channel_len = block_channel_len_;
        format = block_format_;
        return true;
    }

private:
    static FLAC__StreamDecoderReadStatus on_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                                 void* self_ptr) {
        auto* self = static_cast<FlacStream*>(self_ptr);
        if (*bytes == 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        auto n = self->stream_.read(std::span(reinterpret_cast<std::byte*>(buffer), *bytes));
        if (!n) {
            *bytes = 0;
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        }
        *bytes = *n;
        return *n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }

    static FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                   const FLAC__int32* const buffer[], void* self_ptr) {
        auto* self = static_cast<FlacStream*>(self_ptr);
        const std::uint32_t channels = frame->header.channels;
        const std::uint32_t len = frame->header.blocksize;
        if (self->block_ == nullptr) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        const BlockFormat format{channels, frame->header.sample_rate, frame->header.bits_per_sample};
        // A frame in a format that cannot be played is passed over.
        if (channels == 0 || format.sample_rate == 0 || format.bits_per_sample == 0 || format.bits_per_sample > 32) {
            return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
        }
        auto& block = *self->block_;
        block.resize(static_cast<std::size_t>(len) * channels);
        for (std::uint32_t c = 0; c < channels; ++c) {
            std::memcpy(block.data() + static_cast<std::size_t>(c) * len, buffer[c], len * sizeof(FLAC__int32));
        }
        self->block_channel_len_ = len;
        self->block_format_ = format;
        self->wrote_ = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* self_ptr) {
        auto* self = static_cast<FlacStream*>(self_ptr);
        if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
        const auto& si = m->data.stream_info;
        self->info_ = {si.sample_rate, si.channels, si.bits_per_sample, si.max_blocksize, si.total_samples};
        self->have_info_ = true;
    }

    static void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {
        // Lost sync, bad headers and CRC mismatches: libFLAC skips ahead.
    }

    ByteStream stream_;
    FLAC__StreamDecoder* dec_ = nullptr;
    StreamInfo info_;
    bool have_info_ = false;
    std::vector<std::int32_t>* block_ = nullptr;
    std::uint64_t block_channel_len_ = 1;
    BlockFormat block_format_;
    bool wrote_ = false;
};

class FlacDecoder final : public Decoder {
public:
    FlacDecoder(std::unique_ptr<SongReader> reader, std::unique_ptr<FlacStream> flac)
        : reader_(std::move(reader)), flac_(std::move(flac)) {
        const auto& info = flac_->info();
        format_ = {info.channels, info.sample_rate, info.bits_per_sample};
        channels_ = info.channels;
        bits_ = info.bits_per_sample;
        block_.reserve(static_cast<std::size_t>(info.max_blocksize) * info.channels);
        if (info.total_samples > 0) duration_ = frames_to_duration(info.total_samples, info.sample_rate);
        // The first frame is decoded here, at open: libFLAC sizes its own
        // buffers on it, so pulling samples later allocates nothing.
        if (!flac_->next_block(block_, channel_len_, format_)) block_.clear();
        channels_ = format_.channels;
        bits_ = format_.bits_per_sample;
    }

    DecoderKind kind() const noexcept override { return DecoderKind::Flac; }
    // No block decoded at open: the song holds no samples.
    bool empty() const noexcept { return block_.empty(); }

    // audio thread
    std::optional<float> next() noexcept override {
        while (position_ >= block_.size()) {
            if (!load_block()) return no_sample();
        }
        // i = (position mod channels) × channel length + position / channels,
        // kept as two counters instead of two divisions per sample.
        const std::uint64_t i = channel_ * channel_len_ + frame_;
        ++position_;
        if (++channel_ == channels_) {
            channel_ = 0;
            ++frame_;
        }
        if (i >= block_.size()) return no_sample();
        return sample(int_sample_to_f32(block_[i], bits_).value_or(0.0f));
    }

    // audio thread
    std::size_t read(std::span<float> out) noexcept override {
        if (out.empty()) return 0;
        // The block the samples come from first decides the conversion.
        while (position_ >= block_.size()) {
            if (!load_block()) return 0;
        }
        switch (bits_) {
        case 16: return read_as(out, [](std::int32_t v) { return static_cast<float>(static_cast<std::int16_t>(v)) * 0x1p-15f; });
        case 24: return read_as(out, [](std::int32_t v) { return int_sample_to_f32(v, 24).value_or(0.0f); });
        default: return read_as(out, [bits = bits_](std::int32_t v) { return int_sample_to_f32(v, bits).value_or(0.0f); });
        }
    }

    // Each block is a span in its own format: songs joined into one file
    // may change rate, channel count or bit depth between blocks, and the
    // chain's converters follow.
    std::optional<std::uint64_t> current_span_len() const noexcept override { return block_.size(); }
    std::uint16_t channels() const noexcept override { return static_cast<std::uint16_t>(format_.channels); }
    std::uint32_t sample_rate() const noexcept override { return format_.sample_rate; }
    std::optional<Duration> total_duration() const noexcept override { return duration_; }

    std::expected<void, SeekError> try_seek(Duration) override {
        return std::unexpected(SeekError::not_supported(kFlacDecoderName));
    }

private:
    // read() with one conversion: the same steps as next(), sample by
    // sample, without a call per sample.
    // It stops where the next block has another bit depth.
    template <class Convert>
    std::size_t read_as(std::span<float> out, Convert convert) noexcept {
        std::size_t n = 0;
        const unsigned bits = bits_;
        while (n < out.size()) {
            while (position_ >= block_.size()) {
                if (!load_block()) return n;
            }
            if (bits_ != bits) return n;
            const std::size_t end = std::min<std::size_t>(out.size(), n + (block_.size() - position_));
            for (; n < end; ++n) {
                const std::uint64_t i = channel_ * channel_len_ + frame_;
                ++position_;
                if (++channel_ == channels_) {
                    channel_ = 0;
                    ++frame_;
                }
                if (i >= block_.size()) return n;
                out[n] = convert(block_[i]);
            }
        }
        return n;
    }

    // The next block into block_; false (block_ empty) at the end.
    bool load_block() noexcept {
        position_ = 0;
        channel_ = 0;
        frame_ = 0;
        if (!flac_->next_block(block_, channel_len_, format_)) {
            block_.clear();
            return false;
        }
        channels_ = format_.channels;
        bits_ = format_.bits_per_sample;
        return true;
    }

    std::unique_ptr<SongReader> reader_;
    std::unique_ptr<FlacStream> flac_;
    BlockFormat format_;  // of block_
    std::vector<std::int32_t> block_;
    std::uint64_t channel_len_ = 1;
    std::uint64_t position_ = 0;
    std::uint64_t channel_ = 0;  // position_ mod channels
    std::uint64_t frame_ = 0;    // position_ / channels
    std::uint64_t channels_ = 1;
    unsigned bits_ = 16;
    std::optional<Duration> duration_;
};

}  // namespace

bool flac_recognizes(SongReader& reader) {
    FlacStream flac(reader);
    return flac.open();
}

OpenResult flac_open(std::unique_ptr<SongReader> reader, const DecoderSettings&) {
    auto flac = std::make_unique<FlacStream>(*reader);
    if (!flac->open()) throw DecoderBuildFailure("should still be flac");
    auto decoder = std::make_unique<FlacDecoder>(std::move(reader), std::move(flac));
    if (decoder->empty()) return std::unexpected(no_samples_error());
    return decoder;
}

}  // namespace cadro::detail
