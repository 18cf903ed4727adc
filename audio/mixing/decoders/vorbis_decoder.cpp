// VorbisDecoder: libvorbisfile over the song reader, opened without seeking
// (the stream is read front to back), a packet at a time. Ogg Vorbis
// streams cannot seek here.
#include <vorbis/vorbisfile.h>

#include <array>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "audio/mixing/decoders/byte_stream.hpp"
#include "audio/mixing/decoders/formats.hpp"

namespace cadro::detail {

namespace {

// Upper bound of the frames one ov_read_float call hands out (half the
// largest Vorbis block).
constexpr int kMaxPacketFrames = 4096;
// Holes and broken packets skipped in a row by one decode before it gives up
// (a later call goes on).
constexpr int kMaxSkips = 64;

class VorbisStream {
public:
    explicit VorbisStream(SongReader& reader) : stream_(reader) {}
    ~VorbisStream() {
        if (opened_) ov_clear(&vf_);
    }
    VorbisStream(const VorbisStream&) = delete;
    VorbisStream& operator=(const VorbisStream&) = delete;

    // Checks the "OggS" capture pattern, then reads the three Vorbis
    // headers; false when the stream is not Ogg Vorbis.
    bool open() {
        std::array<std::byte, 4> marker{};
        const std::uint64_t start = stream_.position();
        auto n = stream_.read_full(marker);
        if (!n || *n != marker.size() || std::memcmp(marker.data(), "OggS", 4) != 0) return false;
        if (!stream_.seek_to(start)) return false;
        const ov_callbacks callbacks{&VorbisStream::on_read, nullptr, nullptr, nullptr};
        if (ov_open_callbacks(this, &vf_, nullptr, 0, callbacks) != 0) return false;
        opened_ = true;
        drop_packets_after_headers();
        const vorbis_info* info = ov_info(&vf_, -1);
        if (info == nullptr || info->channels < 1 || info->channels > 255 || info->rate < 1) return false;
        channels_ = static_cast<std::uint8_t>(info->channels);
        rate_ = static_cast<std::uint32_t>(info->rate);
        return true;
    }

    std::uint8_t channels() const noexcept { return channels_; }
    std::uint32_t rate() const noexcept { return rate_; }

    enum class Packet { Samples, End, Error };
    // Decodes the next packet's samples, interleaved, into out (replacing
    // or appending). A link with another channel count is fitted to the
    // stream's (missing channels silent, extra ones dropped).
    // A hole in the stream (lost or damaged pages) and a packet that does
    // not decode are skipped: decoding goes on after them.
    Packet decode(std::vector<float>& out, bool append) noexcept {
        float** pcm = nullptr;
        int link = 0;
        long frames = 0;
        for (int skipped = 0;; ++skipped) {
            frames = ov_read_float(&vf_, &pcm, kMaxPacketFrames, &link);
            if (frames >= 0) break;
            const bool skippable = frames == OV_HOLE || frames == OV_EBADPACKET || frames == OV_EBADLINK;
            if (!skippable || skipped == kMaxSkips) return Packet::Error;
        }
        if (frames == 0) return Packet::End;
        const vorbis_info* info = ov_info(&vf_, link);
        const int have = info != nullptr ? info->channels : 0;
        const std::size_t base = append ? out.size() : 0;
        out.resize(base + static_cast<std::size_t>(frames) * channels_);
        float* dst = out.data() + base;
        const auto finite = [](float v) { return std::isfinite(v) ? v : 0.0f; };
        if (have == 2 && channels_ == 2) {
            const float* left = pcm[0];
            const float* right = pcm[1];
            for (long f = 0; f < frames; ++f) {
                dst[2 * f] = finite(left[f]);
                dst[2 * f + 1] = finite(right[f]);
            }
            return Packet::Samples;
        }
        for (long f = 0; f < frames; ++f) {
            for (int c = 0; c < channels_; ++c) *dst++ = c < have ? finite(pcm[c][f]) : 0.0f;
        }
        return Packet::Samples;
    }

private:
    static size_t on_read(void* ptr, size_t size, size_t nmemb, void* self_ptr) {
        auto* self = static_cast<VorbisStream*>(self_ptr);
        const std::size_t want = size * nmemb;
        auto n = self->stream_.read(std::span(static_cast<std::byte*>(ptr), want));
        if (!n) {
            errno = EIO;
            return 0;
        }
        errno = 0;
        return size == 0 ? 0 : *n / size;
    }

    // An old encoder put the first audio packets on the page of the last
    // header ("headers not correctly framed"). A decoder that opens the
    // stream by seeking starts at the page after the headers and never
    // decodes them; so that a streamed song plays exactly like a local one,
    // they are dropped here too, with a packet that starts on that page and
    // ends on the next.
    void drop_packets_after_headers() noexcept {
        while (ogg_stream_packetout(&vf_.os, nullptr) != 0) {
        }
        ogg_stream_reset(&vf_.os);
    }

    ByteStream stream_;
    OggVorbis_File vf_{};
    bool opened_ = false;
    std::uint8_t channels_ = 0;
    std::uint32_t rate_ = 0;
};

class VorbisDecoder final : public Decoder {
public:
    VorbisDecoder(std::unique_ptr<SongReader> reader, std::unique_ptr<VorbisStream> vorbis)
        : reader_(std::move(reader)), vorbis_(std::move(vorbis)) {
        samples_.reserve(static_cast<std::size_t>(2 * kMaxPacketFrames) * vorbis_->channels());
        if (vorbis_->decode(samples_, false) != VorbisStream::Packet::Samples) samples_.clear();
        (void)vorbis_->decode(samples_, true);
    }

    DecoderKind kind() const noexcept override { return DecoderKind::Vorbis; }

    // audio thread
    std::optional<float> next() noexcept override {
        if (index_ < samples_.size()) return sample(samples_[index_++]);
        if (vorbis_->decode(samples_, false) == VorbisStream::Packet::Samples) index_ = 0;
        const std::uint64_t i = index_++;
        return i < samples_.size() ? sample(samples_[i]) : no_sample();
    }

    // audio thread
    std::size_t read(std::span<float> out) noexcept override {
        std::size_t n = 0;
        while (n < out.size()) {
            if (index_ < samples_.size()) {
                const std::size_t k = std::min<std::size_t>(out.size() - n, samples_.size() - index_);
                std::copy_n(samples_.data() + index_, k, out.data() + n);
                index_ += k;
                n += k;
                continue;
            }
            if (vorbis_->decode(samples_, false) == VorbisStream::Packet::Samples) index_ = 0;
            if (index_ < samples_.size()) continue;
            ++index_;  // as next() counts the call that gave none
            break;
        }
        return n;
    }

    SizeHint size_hint() const noexcept override { return {samples_.size(), std::nullopt}; }
    std::optional<std::uint64_t> current_span_len() const noexcept override { return samples_.size(); }
    std::uint16_t channels() const noexcept override { return vorbis_->channels(); }
    std::uint32_t sample_rate() const noexcept override { return vorbis_->rate(); }
    std::optional<Duration> total_duration() const noexcept override { return std::nullopt; }

    std::expected<void, SeekError> try_seek(Duration) override {
        return std::unexpected(SeekError::not_supported(kVorbisDecoderName));
    }

private:
    std::unique_ptr<SongReader> reader_;
    std::unique_ptr<VorbisStream> vorbis_;
    std::vector<float> samples_;
    std::uint64_t index_ = 0;
};

}  // namespace

bool vorbis_recognizes(SongReader& reader) {
    VorbisStream vorbis(reader);
    return vorbis.open();
}

OpenResult vorbis_open(std::unique_ptr<SongReader> reader, const DecoderSettings&) {
    auto vorbis = std::make_unique<VorbisStream>(*reader);
    if (!vorbis->open()) throw DecoderBuildFailure("should still be vorbis");
    return std::make_unique<VorbisDecoder>(std::move(reader), std::move(vorbis));
}

}  // namespace cadro::detail
