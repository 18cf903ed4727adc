#pragma once
// RateConverter: changes the sample rate of an interleaved f32 stream by
// linear interpolation between neighbouring input frames, with the rate
// ratio reduced to lowest terms (44100 -> 48000 is 147 -> 160).
//
// A chunk is `from` input frames, which become `to` output frames; output
// frame j of a chunk lies at input position j * from / to. The last input
// frame, which has no right neighbour, is emitted once unchanged.
//
// The converter does not own its input: every call takes it, so that the
// stages of a chain can be held by value side by side. Input needs
// `bool next(float& sample) noexcept` (false at the end) and
// `std::uint64_t size_hint_lower() const noexcept`. The stages pass samples
// this way rather than as std::optional<float>, which costs a store-forward
// stall per stage and sample.
//
// Threads: one thread at a time; next() runs on the audio thread and does
// not allocate. start() allocates only when the channel count grows past
// what the converter held before.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "audio/mixing/fatal.hpp"

namespace cadro {

class RateConverter {
public:
    RateConverter() = default;

    // Starts converting `in` from `from_rate` to `to_rate` with `channels`
    // samples per frame. When the rates differ this reads the first two
    // input frames. Stops the program when channels, from_rate or to_rate
    // is 0.
    template <class Input>
    void start(Input& in, std::uint32_t from_rate, std::uint32_t to_rate, std::uint16_t channels) noexcept {
        if (channels < 1) fatal("assertion failed: num_channels >= 1");
        if (from_rate < 1) fatal("assertion failed: from >= 1");
        if (to_rate < 1) fatal("assertion failed: to >= 1");
        channels_ = channels;
        current_.clear();
        next_.clear();
        out_.clear();
        out_pos_ = 0;
        current_pos_ = 0;
        next_out_pos_ = 0;
        left_ = 0;
        numerator_ = 0;
        current_.reserve(channels);
        next_.reserve(channels);
        out_.reserve(channels);
        if (from_rate == to_rate) {
            from_ = to_ = 1;
            return;
        }
        fill(in, current_);
        fill(in, next_);
        const std::uint32_t g = std::gcd(from_rate, to_rate);
        from_ = from_rate / g;
        to_ = to_rate / g;
    }

    // Writes the next output sample to `sample`; false at the end. Audio
    // thread.
    template <class Input>
    [[gnu::always_inline]] bool next(Input& in, float& sample) noexcept {
        if (from_ == to_) return in.next(sample);
        if (out_pos_ < out_.size()) {
            sample = out_[out_pos_++];
            return true;
        }

        if (next_out_pos_ == to_) {
            next_out_pos_ = 0;
            left_ = 0;
            numerator_ = 0;
            do {
                advance(in);
            } while (current_pos_ != from_);
            current_pos_ = 0;
        } else {
            while (current_pos_ != left_) advance(in);
        }

        const float num = static_cast<float>(numerator_);
        const std::size_t n = std::min(current_.size(), next_.size());
        bool result = false;
        out_.clear();
        out_pos_ = 0;
        if (n > 0) {
            const float den = static_cast<float>(to_);
            sample = current_[0] + ((next_[0] - current_[0]) * num) / den;
            result = true;
            for (std::size_t i = 1; i < n; ++i) out_.push_back(current_[i] + ((next_[i] - current_[i]) * num) / den);
        }
        ++next_out_pos_;
        // Output frame j sits at input frame floor(j * from / to) of the
        // chunk with weight (j * from) mod to; step both to j + 1.
        numerator_ += from_;
        while (numerator_ >= to_) {
            numerator_ -= to_;
            ++left_;
        }
        if (result) return true;
        if (!current_.empty()) {
            // The input has ended: emit the last frame as it is.
            std::swap(out_, current_);
            current_.clear();
            out_pos_ = 1;
            sample = out_[0];
            return true;
        }
        return false;
    }

    // Lower bound of the samples still to come, from the input's.
    template <class Input>
    std::uint64_t size_hint_lower(const Input& in) const noexcept {
        std::uint64_t n = in.size_hint_lower();
        if (from_ == to_) return n;
        if (current_pos_ + 1 == from_) n += next_.size();
        const std::uint64_t ahead = from_ > current_pos_ + 2 ? from_ - (current_pos_ + 2) : 0;
        const std::uint64_t sub = ahead * channels_;
        n = n > sub ? n - sub : 0;
        __extension__ using U128 = unsigned __int128;
        const U128 scaled = static_cast<U128>(n) * to_ / from_;
        const std::uint64_t tail = (out_.size() - out_pos_) + std::uint64_t{to_ - next_out_pos_} * channels_;
        const U128 total = scaled + tail;
        return total > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(total);
    }

    std::uint32_t from() const noexcept { return from_; }
    std::uint32_t to() const noexcept { return to_; }

private:
    template <class Input>
    [[gnu::always_inline]] void fill(Input& in, std::vector<float>& frame) noexcept {
        for (std::uint16_t c = 0; c < channels_; ++c) {
            float s;
            if (!in.next(s)) break;
            frame.push_back(s);
        }
    }

    template <class Input>
    [[gnu::always_inline]] void advance(Input& in) noexcept {
        ++current_pos_;
        std::swap(current_, next_);
        next_.clear();
        fill(in, next_);
    }

    std::uint32_t from_ = 1;
    std::uint32_t to_ = 1;
    std::uint16_t channels_ = 1;
    std::vector<float> current_;  // left frame of the interpolation
    std::vector<float> next_;     // right frame
    std::vector<float> out_;      // rest of the current output frame
    std::size_t out_pos_ = 0;     // first unreturned sample of out_
    std::uint32_t current_pos_ = 0;   // current frame's index in the chunk
    std::uint32_t next_out_pos_ = 0;  // next output frame's index in the chunk
    std::uint64_t left_ = 0;          // its left input frame in the chunk
    std::uint64_t numerator_ = 0;     // its weight toward the right frame, in 1/to
};

}  // namespace cadro
