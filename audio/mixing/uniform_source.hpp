#pragma once
// UniformSource: turns any Source into one with a fixed channel count and
// sample rate: a ChannelConverter over a RateConverter over a reader of the
// input that watches for format changes.
//
// Spans of the same channel count and rate are converted as one continuous
// stream: the converters keep their phase across span boundaries, so the
// output does not depend on how the input packs its spans. Only where the
// channel count or rate really changes (or the input runs dry) does the
// chain drain (the last frame before the change is emitted unchanged) and
// restart on the new format.
//
// The input reports its format for the span it is in; at a span boundary
// the reader pulls the first sample of the next span before it asks for the
// new span's length and format, so a decoder that learns its next packet's
// format only while decoding it is read correctly.
//
// The input is read in blocks through its read(), never past the end of its
// current span, so a decoder is not called once per sample; a seek drops the
// samples read ahead. When neither channels nor rate change, read() hands
// the input's samples on in one call; when only the rate changes, the rate
// converter writes whole frames straight into read()'s output, the same
// samples as next() gives one by one.
//
// Threads: one thread at a time. Construction reads the input's first
// frames on the constructing thread; next() then runs on the audio thread
// and does not allocate (a real format change to more channels than before
// may grow the converters' frame buffers once).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "audio/mixing/channel_converter.hpp"
#include "audio/mixing/rate_converter.hpp"
#include "audio/mixing/source.hpp"

namespace cadro {

// A span longer than this is read in pieces of this many samples, and the
// input's format is checked again after each piece.
inline constexpr std::uint64_t kMaxSpanSamples = 32768;

class UniformSource final : public Source {
public:
    // Stops the program when the input reports 0 channels or a 0 rate, or
    // when target_channels or target_rate is 0.
    UniformSource(std::unique_ptr<Source> input, std::uint16_t target_channels, std::uint32_t target_rate);

    UniformSource(UniformSource&&) noexcept = default;
    UniformSource& operator=(UniformSource&&) noexcept = default;

    // Audio thread.
    std::optional<float> next() noexcept override;
    std::size_t read(std::span<float> out) noexcept override;
    SizeHint size_hint() const noexcept override;
    std::optional<std::uint64_t> current_span_len() const noexcept override { return std::nullopt; }
    std::uint16_t channels() const noexcept override { return target_channels_; }
    std::uint32_t sample_rate() const noexcept override { return target_rate_; }
    std::optional<Duration> total_duration() const noexcept override { return total_duration_; }

    // Passes the seek to the input. Samples the converters already hold
    // (up to two input frames and one output frame) are still played.
    std::expected<void, SeekError> try_seek(Duration position) override;

    // The input this source converts.
    Source& input() noexcept { return *input_; }

private:
    // Reads the input for the converters, segment by segment: a segment is
    // a run of spans with one format.
    class SegmentReader {
    public:
        explicit SegmentReader(Source* input) noexcept : input_(input) {}
        void rebind(Source* input) noexcept { input_ = input; }

        // Starts a segment: the format of the sample held back at a format
        // change, or the input's current format.
        void begin() noexcept;
        bool next(float& sample) noexcept;
        // Up to out.size() samples of this segment straight from the input,
        // as many next() calls would give; stops early where next() needs
        // to look at the format or the input gave no sample (which the
        // following next() then reports).
        std::size_t read(std::span<float> out) noexcept;
        std::uint64_t size_hint_lower() const noexcept;
        // Forgets the samples read ahead (the input has moved).
        void drop_read_ahead() noexcept;

        std::uint16_t channels() const noexcept { return channels_; }
        std::uint32_t rate() const noexcept { return rate_; }

    private:
        bool cross_boundary(float& sample) noexcept;
        bool refill(float& sample) noexcept;
        // Takes n samples of the budget for a read that gave `got`; a short
        // read also used one call that gave nothing, reported next.
        void account(std::size_t want, std::size_t got) noexcept;
        static std::optional<std::uint64_t> capped(std::optional<std::uint64_t> span) noexcept;

        static constexpr std::uint64_t kUnlimited = UINT64_MAX;
        void set_span(std::optional<std::uint64_t> samples) noexcept;
        bool next_slow(float& sample) noexcept;

        Source* input_;
        // Samples next() may take before it must look at the input's format
        // again; 0 also while a held sample or the end of a segment waits.
        std::uint64_t budget_ = 0;
        std::uint64_t span_budget_ = 0;  // budget_ at the start of the span
        bool unlimited_ = false;         // the input reports no span: never look again
        std::uint16_t channels_ = 0;
        std::uint32_t rate_ = 0;
        bool segment_over_ = false;      // the format changed; the chain drains
        std::optional<float> held_;      // first sample of the next segment
        std::optional<std::uint64_t> held_span_;
        std::uint16_t held_channels_ = 0;
        std::uint32_t held_rate_ = 0;

        // Samples read ahead from the input (within the budget), and a
        // pending "no sample" that ended the last read early.
        static constexpr std::size_t kReadAhead = 256;
        std::array<float, kReadAhead> ahead_{};
        std::uint32_t ahead_pos_ = 0;
        std::uint32_t ahead_len_ = 0;
        bool miss_pending_ = false;
    };

    // The rate converter bound to its input, as the channel converter's input.
    struct RateStage {
        RateConverter& conv;
        SegmentReader& reader;
        bool next(float& sample) noexcept { return conv.next(reader, sample); }
        std::uint64_t size_hint_lower() const noexcept { return conv.size_hint_lower(reader); }
    };

    void restart() noexcept;
    bool pull(float& sample) noexcept;

    std::unique_ptr<Source> input_;
    SegmentReader reader_;
    RateConverter rate_;
    ChannelConverter channels_conv_;
    std::uint16_t target_channels_;
    std::uint32_t target_rate_;
    std::optional<Duration> total_duration_;
};

}  // namespace cadro
