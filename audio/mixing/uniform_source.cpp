#include "audio/mixing/uniform_source.hpp"

#include <algorithm>
#include <utility>

namespace cadro {

std::optional<std::uint64_t> UniformSource::SegmentReader::capped(std::optional<std::uint64_t> span) noexcept {
    if (!span) return std::nullopt;
    return std::min(*span, kMaxSpanSamples);
}

void UniformSource::SegmentReader::begin() noexcept {
    segment_over_ = false;
    if (held_) {
        remaining_ = held_remaining_;
        channels_ = held_channels_;
        rate_ = held_rate_;
        return;
    }
    remaining_ = capped(input_->current_span_len());
    channels_ = input_->channels();
    rate_ = input_->sample_rate();
}

inline bool UniformSource::SegmentReader::next(float& sample) noexcept {
    if (segment_over_) return false;
    if (held_) {
        sample = *held_;
        held_.reset();
        return true;
    }
    if (remaining_) {
        if (*remaining_ == 0) return cross_boundary(sample);
        --*remaining_;
    }
    const std::optional<float> s = input_->next();
    if (!s) return false;
    sample = *s;
    return true;
}

// The current span is used up: take the next span's first sample, then
// read the format and length of the span it belongs to.
bool UniformSource::SegmentReader::cross_boundary(float& sample) noexcept {
    const std::optional<float> s = input_->next();
    if (!s) return false;
    std::optional<std::uint64_t> remaining = capped(input_->current_span_len());
    if (remaining) *remaining = *remaining > 0 ? *remaining - 1 : 0;
    const std::uint16_t channels = input_->channels();
    const std::uint32_t rate = input_->sample_rate();
    if (channels == channels_ && rate == rate_) {
        remaining_ = remaining;
        sample = *s;
        return true;
    }
    held_ = s;
    held_remaining_ = remaining;
    held_channels_ = channels;
    held_rate_ = rate;
    segment_over_ = true;
    return false;
}

std::uint64_t UniformSource::SegmentReader::size_hint_lower() const noexcept {
    if (segment_over_) return 0;
    std::uint64_t n = input_->size_hint().lower;
    if (remaining_) n = std::min(n, *remaining_);
    return n + (held_ ? 1 : 0);
}

UniformSource::UniformSource(std::unique_ptr<Source> input, std::uint16_t target_channels,
                             std::uint32_t target_rate)
    : input_(std::move(input)),
      reader_(input_.get()),
      target_channels_(target_channels),
      target_rate_(target_rate),
      total_duration_(input_->total_duration()) {
    restart();
}

void UniformSource::restart() noexcept {
    reader_.rebind(input_.get());
    reader_.begin();
    rate_.start(reader_, reader_.rate(), target_rate_, reader_.channels());
    channels_conv_.start(reader_.channels(), target_channels_);
}

// audio thread
inline bool UniformSource::pull(float& sample) noexcept {
    RateStage stage{rate_, reader_};
    if (channels_conv_.next(stage, sample)) return true;
    // The input ran dry or changed format: drain is complete, start again.
    restart();
    return channels_conv_.next(stage, sample);
}

// audio thread
std::optional<float> UniformSource::next() noexcept {
    float s;
    if (pull(s)) return s;
    return std::nullopt;
}

// audio thread
std::size_t UniformSource::read(std::span<float> out) noexcept {
    std::size_t n = 0;
    while (n < out.size() && pull(out[n])) ++n;
    return n;
}

SizeHint UniformSource::size_hint() const noexcept {
    // RateStage takes references; size_hint_lower only reads through them.
    auto& self = const_cast<UniformSource&>(*this);
    const RateStage stage{self.rate_, self.reader_};
    return {channels_conv_.size_hint_lower(stage), std::nullopt};
}

std::expected<void, SeekError> UniformSource::try_seek(Duration position) { return input_->try_seek(position); }

}  // namespace cadro
