#pragma once
// ChannelConverter: maps interleaved frames of `from` channels onto `to`
// channels by position, without mixing: output channel 0 takes input
// channel 0, channel 1 takes input channel 1 (or input channel 0 again for
// a mono input), further output channels are silent and surplus input
// channels are dropped.
//
// Like RateConverter it takes its input with every call (Input needs
// `bool next(float&)` and `size_hint_lower()`). Audio thread; never
// allocates.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "audio/mixing/fatal.hpp"

namespace cadro {

class ChannelConverter {
public:
    // Stops the program when `to` is 0; `from` is at least 1.
    void start(std::uint16_t from, std::uint16_t to) noexcept {
        if (to < 1) fatal("assertion failed: to >= 1");
        from_ = from;
        to_ = to;
        kept_ = 0.0f;
        pos_ = 0;
    }

    // Writes the next output sample to `sample`; false at the end.
    template <class Input>
    [[gnu::always_inline]] bool next(Input& in, float& sample) noexcept {
        // Same count: every sample passes as it is, whatever the position.
        if (from_ == to_) return in.next(sample);
        bool produced;
        if (pos_ == 0) {
            produced = in.next(sample);
            if (produced) kept_ = sample;
        } else if (pos_ < from_) {
            produced = in.next(sample);
        } else if (pos_ == 1) {
            sample = kept_;
            produced = true;
        } else {
            sample = 0.0f;
            produced = true;
        }
        if (produced && ++pos_ == to_) {
            pos_ = 0;
            float surplus;
            for (int n = from_ - to_; n > 0; --n) {
                if (!in.next(surplus)) break;
            }
        }
        return produced;
    }

    template <class Input>
    std::uint64_t size_hint_lower(const Input& in) const noexcept {
        const std::uint64_t n = in.size_hint_lower();
        const std::uint64_t frames = (n + std::min(pos_, from_)) / from_;
        const std::uint64_t out = frames * to_;
        return out > pos_ ? out - pos_ : 0;
    }

    std::uint16_t from() const noexcept { return from_; }
    std::uint16_t to() const noexcept { return to_; }

private:
    std::uint16_t from_ = 1;
    std::uint16_t to_ = 1;
    float kept_ = 0.0f;          // last sample read for output channel 0
    std::uint16_t pos_ = 0;      // output channel of the next sample
};

}  // namespace cadro
