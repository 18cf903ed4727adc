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

// Vorbis orders 3 to 8 channels its own way (front left, centre, front
// right, rear left, rear right, LFE for 5.1). Row n - 3 gives, for each
// output channel in WAV order, the Vorbis channel it takes:
//   3: L R C            4: FL FR RL RR          5: FL FR C RL RR
//   6: FL FR C LFE RL RR                        7: FL FR C LFE RC SL SR
//   8: FL FR C LFE RL RR SL SR
constexpr std::array<std::array<std::uint8_t, 8>, 6> kWavOrder{{
    {0, 2, 1},
    {0, 1, 2, 3},
    {0, 2, 1, 3, 4},
    {0, 2, 1, 5, 3, 4},
    {0, 2, 1, 6, 5, 3, 4},
    {0, 2, 1, 7, 5, 6, 3, 4},
}};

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
        packet_channels_ = channels_;
        packet_rate_ = rate_;
        return true;
    }

    // The format of the first link, known once open() succeeded.
    std::uint8_t channels() const noexcept { return channels_; }
    std::uint32_t rate() const noexcept { return rate_; }

    // The format of the samples decode() wrote last: that of their link.
    std::uint16_t packet_channels() const noexcept { return packet_channels_; }
    std::uint32_t packet_rate() const noexcept { return packet_rate_; }

    enum class Packet { Samples, End, Error };
    // Decodes the next packet's samples into out (replacing its contents),
    // interleaved in the order every other decoder gives (WAV order: front
    // left, front right, centre, LFE, rear, side). Each link of a chained
    // stream keeps its own channel count and rate (packet_channels and
    // packet_rate tell them); the chain's converters follow them.
    // A hole in the stream (lost or damaged pages) and a packet that does
    // not decode are skipped: decoding goes on after them.
    Packet decode(std::vector<float>& out) noexcept {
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
        if (info == nullptr || info->channels < 1 || info->channels > 255 || info->rate < 1) return Packet::Error;
        const int channels = info->channels;
        packet_channels_ = static_cast<std::uint16_t>(channels);
        packet_rate_ = static_cast<std::uint32_t>(info->rate);
        out.resize(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels));
        float* dst = out.data();
        if (channels == 2) {
            const float* left = pcm[0];
            const float* right = pcm[1];
            for (long f = 0; f < frames; ++f) {
                dst[2 * f] = checked_sample(left[f]);
                dst[2 * f + 1] = checked_sample(right[f]);
            }
            return Packet::Samples;
        }
        const std::uint8_t* order = channels >= 3 && channels <= 8 ? kWavOrder[channels - 3].data() : nullptr;
        for (long f = 0; f < frames; ++f) {
            for (int c = 0; c < channels; ++c) *dst++ = checked_sample(pcm[order != nullptr ? order[c] : c][f]);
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
    std::uint16_t packet_channels_ = 0;
    std::uint32_t packet_rate_ = 0;
};

class VorbisDecoder final : public Decoder {
public:
    VorbisDecoder(std::unique_ptr<SongReader> reader, std::unique_ptr<VorbisStream> vorbis)
        : reader_(std::move(reader)), vorbis_(std::move(vorbis)) {
        const std::size_t most = static_cast<std::size_t>(kMaxPacketFrames) * vorbis_->channels();
        samples_.reserve(most);
        pending_.reserve(most);
        channels_ = vorbis_->channels();
        rate_ = vorbis_->rate();
        if (vorbis_->decode(samples_) == VorbisStream::Packet::Samples) {
            channels_ = vorbis_->packet_channels();
            rate_ = vorbis_->packet_rate();
        } else {
            samples_.clear();
        }
        // The second packet too: libvorbis sizes its buffers for both block
        // sizes here, so pulling samples later allocates nothing.
        if (vorbis_->decode(pending_) == VorbisStream::Packet::Samples) {
            pending_channels_ = vorbis_->packet_channels();
            pending_rate_ = vorbis_->packet_rate();
        } else {
            pending_.clear();
        }
    }

    DecoderKind kind() const noexcept override { return DecoderKind::Vorbis; }
    // No packet decoded at open: the song holds no samples.
    bool empty() const noexcept { return samples_.empty(); }

    // audio thread
    std::optional<float> next() noexcept override {
        if (index_ < samples_.size()) return sample(samples_[index_++]);
        if (refill()) index_ = 0;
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
            if (refill()) index_ = 0;
            if (index_ < samples_.size()) continue;
            ++index_;  // as next() counts the call that gave none
            break;
        }
        return n;
    }

    SizeHint size_hint() const noexcept override { return {samples_.size(), std::nullopt}; }
    std::optional<std::uint64_t> current_span_len() const noexcept override { return samples_.size(); }
    // The format of the packet being handed out.
    std::uint16_t channels() const noexcept override { return channels_; }
    std::uint32_t sample_rate() const noexcept override { return rate_; }
    std::optional<Duration> total_duration() const noexcept override { return std::nullopt; }

    std::expected<void, SeekError> try_seek(Duration) override {
        return std::unexpected(SeekError::not_supported(kVorbisDecoderName));
    }

private:
    // The next packet into samples_ (the one decoded at open first); false
    // at the end or on an error, with samples_ unchanged.
    bool refill() noexcept {
        if (!pending_.empty()) {
            std::swap(samples_, pending_);
            pending_.clear();
            channels_ = pending_channels_;
            rate_ = pending_rate_;
            return true;
        }
        if (vorbis_->decode(samples_) != VorbisStream::Packet::Samples) return false;
        channels_ = vorbis_->packet_channels();
        rate_ = vorbis_->packet_rate();
        return true;
    }

    std::unique_ptr<SongReader> reader_;
    std::unique_ptr<VorbisStream> vorbis_;
    std::vector<float> samples_;
    std::vector<float> pending_;  // the second packet, decoded at open
    std::uint64_t index_ = 0;
    std::uint16_t channels_ = 0;  // of samples_
    std::uint32_t rate_ = 0;
    std::uint16_t pending_channels_ = 0;
    std::uint32_t pending_rate_ = 0;
};

}  // namespace

bool vorbis_recognizes(SongReader& reader) {
    VorbisStream vorbis(reader);
    return vorbis.open();
}

OpenResult vorbis_open(std::unique_ptr<SongReader> reader, const DecoderSettings&) {
    auto vorbis = std::make_unique<VorbisStream>(*reader);
    if (!vorbis->open()) throw DecoderBuildFailure("should still be vorbis");
    auto decoder = std::make_unique<VorbisDecoder>(std::move(reader), std::move(vorbis));
    if (decoder->empty()) return std::unexpected(no_samples_error());
    return decoder;
}

}  // namespace cadro::detail
