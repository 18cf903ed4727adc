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
    RateConverter(RateConverter&&) noexcept = default;
    RateConverter& operator=(RateConverter&&) noexcept = default;
    RateConverter(const RateConverter&) = delete;
    RateConverter& operator=(const RateConverter&) = delete;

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
        if (store_.size() < 3u * channels) store_.resize(3u * channels);
        current_ = store_.data();
        next_ = current_ + channels;
        out_ = next_ + channels;
        current_len_ = next_len_ = out_len_ = out_pos_ = 0;
        current_pos_ = 0;
        next_out_pos_ = 0;
        left_ = 0;
        numerator_ = 0;
        if (from_rate == to_rate) {
            from_ = to_ = 1;
            return;
        }
        current_len_ = fill(in, current_);
        next_len_ = fill(in, next_);
        const std::uint32_t g = std::gcd(from_rate, to_rate);
        from_ = from_rate / g;
        to_ = to_rate / g;
    }

    // Writes the next output sample to `sample`; false at the end. Audio
    // thread.
    template <class Input>
    [[gnu::always_inline]] bool next(Input& in, float& sample) noexcept {
        if (from_ == to_) return in.next(sample);
        if (out_pos_ < out_len_) {
            sample = out_[out_pos_++];
            return true;
        }
        // As frame() does, but the first sample goes straight to `sample`
        // and the rest wait in out_.
        to_neighbours(in);
        const float num = static_cast<float>(numerator_);
        const float den = static_cast<float>(to_);
        const std::uint32_t n = std::min(current_len_, next_len_);
        out_pos_ = 0;
        out_len_ = 0;
        bool result = false;
        if (n > 0) {
            sample = current_[0] + ((next_[0] - current_[0]) * num) / den;
            for (std::uint32_t i = 1; i < n; ++i) out_[i - 1] = current_[i] + ((next_[i] - current_[i]) * num) / den;
            out_len_ = n - 1;
            result = true;
        }
        step_position();
        if (result) return true;
        if (current_len_ > 0) {
            // The input has ended: emit the last frame as it is.
            std::swap(out_, current_);
            out_len_ = current_len_;
            out_pos_ = 1;
            current_len_ = 0;
            sample = out_[0];
            return true;
        }
        return false;
    }

    // Writes up to `count` samples to `out`, the same samples as that many
    // next() calls, and gives how many it wrote. It stops early where fewer
    // than a frame's samples of room are left (next() goes on from there),
    // or where next() would have given false, which it reports in `ended`
    // (the converter is then where that false call leaves it). Audio
    // thread; does not allocate.
    template <class Input>
    std::size_t read(Input& in, float* out, std::size_t count, bool& ended) noexcept {
        ended = false;
        std::size_t k = 0;
        if (from_ == to_) {
            while (k < count && in.next(out[k])) ++k;
            ended = k < count;
            return k;
        }
        while (k < count && out_pos_ < out_len_) out[k++] = out_[out_pos_++];
        if (out_pos_ < out_len_) return k;
        out_pos_ = out_len_ = 0;
        while (count - k >= channels_) {
            // A frame goes straight to `out`; a short last frame is the
            // same samples next() hands out one by one.
            const std::uint32_t n = frame(in, out + k);
            if (n == 0) {
                ended = true;
                break;
            }
            k += n;
        }
        return k;
    }

    // Lower bound of the samples still to come, from the input's.
    template <class Input>
    std::uint64_t size_hint_lower(const Input& in) const noexcept {
        std::uint64_t n = in.size_hint_lower();
        if (from_ == to_) return n;
        if (current_pos_ + 1 == from_) n += next_len_;
        const std::uint64_t ahead = from_ > current_pos_ + 2 ? from_ - (current_pos_ + 2) : 0;
        const std::uint64_t sub = ahead * channels_;
        n = n > sub ? n - sub : 0;
        __extension__ using U128 = unsigned __int128;
        const U128 scaled = static_cast<U128>(n) * to_ / from_;
        const std::uint64_t tail = (out_len_ - out_pos_) + std::uint64_t{to_ - next_out_pos_} * channels_;
        const U128 total = scaled + tail;
        return total > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(total);
    }

    std::uint32_t from() const noexcept { return from_; }
    std::uint32_t to() const noexcept { return to_; }

private:
    // Makes the next output frame: steps the input to its two neighbours
    // and writes their interpolation to `dst` (fewer samples where the
    // input ended inside a frame), or the input's last frame unchanged once
    // no right neighbour is left. Gives the samples written; 0 at the end.
    // `dst` holds a frame and is neither current_ nor next_.
    template <class Input>
    [[gnu::always_inline]] std::uint32_t frame(Input& in, float* dst) noexcept {
        to_neighbours(in);
        const float num = static_cast<float>(numerator_);
        const float den = static_cast<float>(to_);
        const std::uint32_t n = std::min(current_len_, next_len_);
        for (std::uint32_t i = 0; i < n; ++i) dst[i] = current_[i] + ((next_[i] - current_[i]) * num) / den;
        step_position();
        if (n > 0) return n;
        // The input has ended: emit the last frame as it is.
        const std::uint32_t last = current_len_;
        std::copy_n(current_, last, dst);
        current_len_ = 0;
        return last;
    }

    // Steps the input until current_ and next_ are the left and right
    // neighbours of the next output frame.
    template <class Input>
    [[gnu::always_inline]] void to_neighbours(Input& in) noexcept {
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
    }

    // Output frame j sits at input frame floor(j * from / to) of the chunk
    // with weight (j * from) mod to; steps both to j + 1.
    [[gnu::always_inline]] void step_position() noexcept {
        ++next_out_pos_;
        numerator_ += from_;
        while (numerator_ >= to_) {
            numerator_ -= to_;
            ++left_;
        }
    }

    // Reads up to one frame into `frame`; gives how many samples it got.
    template <class Input>
    [[gnu::always_inline]] std::uint32_t fill(Input& in, float* frame) noexcept {
        std::uint32_t n = 0;
        while (n < channels_ && in.next(frame[n])) ++n;
        return n;
    }

    template <class Input>
    [[gnu::always_inline]] void advance(Input& in) noexcept {
        ++current_pos_;
        std::swap(current_, next_);
        current_len_ = next_len_;
        next_len_ = fill(in, next_);
    }

    std::uint32_t from_ = 1;
    std::uint32_t to_ = 1;
    std::uint16_t channels_ = 1;
    // Three frames of `channels_` samples; the pointers below rotate over
    // them. A moved std::vector keeps its buffer, so moves keep them valid.
    std::vector<float> store_;
    float* current_ = nullptr;  // left frame of the interpolation
    float* next_ = nullptr;     // right frame
    float* out_ = nullptr;      // rest of the current output frame
    std::uint32_t current_len_ = 0;
    std::uint32_t next_len_ = 0;
    std::uint32_t out_len_ = 0;
    std::uint32_t out_pos_ = 0;       // first unreturned sample of out_
    std::uint32_t current_pos_ = 0;   // current frame's index in the chunk
    std::uint32_t next_out_pos_ = 0;  // next output frame's index in the chunk
    std::uint64_t left_ = 0;          // its left input frame in the chunk
    std::uint64_t numerator_ = 0;     // its weight toward the right frame, in 1/to
};

}  // namespace cadro
