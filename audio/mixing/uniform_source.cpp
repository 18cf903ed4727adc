#include "audio/mixing/uniform_source.hpp"

#include <algorithm>
#include <utility>

namespace cadro {

std::optional<std::uint64_t> UniformSource::SegmentReader::capped(std::optional<std::uint64_t> span) noexcept {
    if (!span) return std::nullopt;
    return std::min(*span, kMaxSpanSamples);
}

void UniformSource::SegmentReader::set_span(std::optional<std::uint64_t> samples) noexcept {
    unlimited_ = !samples;
    span_budget_ = samples ? *samples : kUnlimited;
    budget_ = span_budget_;
}

void UniformSource::SegmentReader::begin() noexcept {
    segment_over_ = false;
    if (held_) {
        set_span(held_span_);
        channels_ = held_channels_;
        rate_ = held_rate_;
        budget_ = 0;  // the held sample comes first, through next_slow
        return;
    }
    set_span(capped(input_->current_span_len()));
    channels_ = input_->channels();
    rate_ = input_->sample_rate();
}

inline bool UniformSource::SegmentReader::next(float& sample) noexcept {
    if (ahead_pos_ < ahead_len_) [[likely]] {
        sample = ahead_[ahead_pos_++];
        return true;
    }
    return refill(sample);
}

inline void UniformSource::SegmentReader::account(std::size_t want, std::size_t got) noexcept {
    budget_ -= got;
    if (got < want) {
        --budget_;
        miss_pending_ = true;
    }
}

bool UniformSource::SegmentReader::refill(float& sample) noexcept {
    if (miss_pending_) {
        miss_pending_ = false;
        return false;
    }
    if (budget_ == 0) return next_slow(sample);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(budget_, kReadAhead));
    const std::size_t got = input_->read(std::span(ahead_.data(), want));
    account(want, got);
    ahead_pos_ = 0;
    ahead_len_ = static_cast<std::uint32_t>(got);
    if (got == 0) {
        miss_pending_ = false;
        return false;
    }
    sample = ahead_[ahead_pos_++];
    return true;
}

std::size_t UniformSource::SegmentReader::read(std::span<float> out) noexcept {
    std::size_t n = std::min<std::size_t>(out.size(), ahead_len_ - ahead_pos_);
    std::copy_n(ahead_.data() + ahead_pos_, n, out.data());
    ahead_pos_ += static_cast<std::uint32_t>(n);
    if (n == out.size() || miss_pending_ || budget_ == 0) return n;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(budget_, out.size() - n));
    const std::size_t got = input_->read(out.subspan(n, want));
    account(want, got);
    return n + got;
}

void UniformSource::SegmentReader::drop_read_ahead() noexcept {
    // The budget counts from the input's span as if only the samples
    // handed on had been taken.
    if (!unlimited_) budget_ += (ahead_len_ - ahead_pos_) + (miss_pending_ ? 1 : 0);
    ahead_pos_ = ahead_len_ = 0;
    miss_pending_ = false;
}

bool UniformSource::SegmentReader::next_slow(float& sample) noexcept {
    if (segment_over_) return false;
    if (held_) {
        sample = *held_;
        held_.reset();
        budget_ = span_budget_;
        return true;
    }
    if (unlimited_) {
        budget_ = kUnlimited;
        return refill(sample);
    }
    return cross_boundary(sample);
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
        set_span(remaining);
        sample = *s;
        return true;
    }
    held_ = s;
    held_span_ = remaining;
    held_channels_ = channels;
    held_rate_ = rate;
    segment_over_ = true;
    budget_ = 0;
    return false;
}

std::uint64_t UniformSource::SegmentReader::size_hint_lower() const noexcept {
    const std::uint64_t ahead = ahead_len_ - ahead_pos_;
    if (segment_over_) return ahead;
    std::uint64_t n = miss_pending_ ? 0 : input_->size_hint().lower;
    if (!unlimited_) n = std::min(n, held_ ? span_budget_ : budget_);
    return n + ahead + (held_ ? 1 : 0);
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
    while (n < out.size()) {
        if (channels_conv_.from() == channels_conv_.to()) {
            if (rate_.from() == rate_.to()) {
                // Same channel count and rate: every stage passes the
                // input's samples as they are, so take them in blocks.
                n += reader_.read(out.subspan(n));
                if (n == out.size()) break;
            } else {
                // Same channel count, another rate: the channel converter
                // passes every sample, so the rate converter writes whole
                // frames straight into `out`.
                bool ended = false;
                n += rate_.read(reader_, out.data() + n, out.size() - n, ended);
                if (ended) {
                    // As pull() does after the chain gave false.
                    restart();
                    RateStage stage{rate_, reader_};
                    if (!channels_conv_.next(stage, out[n])) break;
                    ++n;
                    continue;
                }
                if (n == out.size()) break;
            }
        }
        // One sample through the chain where the reader must look at the
        // format, a frame does not fit, or the channels change.
        if (!pull(out[n])) break;
        ++n;
    }
    return n;
}

SizeHint UniformSource::size_hint() const noexcept {
    // RateStage takes references; size_hint_lower only reads through them.
    auto& self = const_cast<UniformSource&>(*this);
    const RateStage stage{self.rate_, self.reader_};
    return {channels_conv_.size_hint_lower(stage), std::nullopt};
}

std::expected<void, SeekError> UniformSource::try_seek(Duration position) {
    auto r = input_->try_seek(position);
    if (r) reader_.drop_read_ahead();
    return r;
}

}  // namespace cadro
