#pragma once
// Test doubles for the Source chain.
#include <cstdint>
#include <optional>
#include <vector>

#include "audio/mixing/source.hpp"

namespace cadro::testing {

// A run of samples in one format.
struct Span {
    std::uint16_t channels = 2;
    std::uint32_t rate = 44100;
    std::vector<float> samples;
};

// Plays its spans in order and reports them the way the packet decoders
// do: current_span_len, channels and sample_rate describe the span of the
// sample returned last (the first span before any sample), and the span
// length counts the samples already returned. With report_spans false it
// reports no span length (a source whose format never changes).
class ScriptedSource : public Source {
public:
    explicit ScriptedSource(std::vector<Span> spans, bool report_spans = true,
                            std::optional<Duration> total = std::nullopt);
    // One span, no span length reported.
    ScriptedSource(std::uint16_t channels, std::uint32_t rate, std::vector<float> samples);

    std::optional<float> next() noexcept override;
    SizeHint size_hint() const noexcept override;
    std::optional<std::uint64_t> current_span_len() const noexcept override;
    std::uint16_t channels() const noexcept override { return spans_[span_].channels; }
    std::uint32_t sample_rate() const noexcept override { return spans_[span_].rate; }
    std::optional<Duration> total_duration() const noexcept override { return total_; }
    std::expected<void, SeekError> try_seek(Duration position) override;

    // Seeks answered so far, and the answer to give (none = success).
    std::vector<Duration> seeks;
    std::optional<SeekError> seek_error;
    std::uint64_t pulled = 0;  // next() calls that gave a sample

private:
    std::vector<Span> spans_;
    bool report_spans_;
    std::optional<Duration> total_;
    std::size_t span_ = 0;  // span of the last returned sample
    std::size_t pos_ = 0;   // next sample within spans_[next_span_]
    std::size_t next_span_ = 0;
};

// Cuts `samples` into spans of the given lengths (cycled), one format.
std::vector<Span> cut_into_spans(const std::vector<float>& samples, std::uint16_t channels, std::uint32_t rate,
                                 const std::vector<std::size_t>& lengths);

// Pulls up to `limit` samples.
std::vector<float> drain(Source& source, std::size_t limit = 1'000'000);

// Deterministic test signal: a slow sine per channel plus a little
// pseudo-random noise, so that neighbouring samples differ.
std::vector<float> test_signal(std::size_t frames, std::uint16_t channels, std::uint32_t seed = 1);

// A plain vector as the input of a bare converter, which pulls through
// next(float&) and size_hint_lower() as it does inside a chain.
struct VectorInput {
    std::vector<float> v;
    std::size_t i = 0;
    bool next(float& s) noexcept {
        if (i >= v.size()) return false;
        s = v[i++];
        return true;
    }
    std::uint64_t size_hint_lower() const noexcept { return v.size() - i; }
};

// The rate converter alone over the whole of `in`: the reference that a
// chain converting the same samples in spans must equal.
std::vector<float> resample_whole(std::vector<float> in, std::uint32_t from, std::uint32_t to, std::uint16_t channels);

}  // namespace cadro::testing
