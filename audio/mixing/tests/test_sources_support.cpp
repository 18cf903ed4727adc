/*
 * Builds scripted inputs and reference outputs for the converter tests. ScriptedSource walks its
 * spans with two indices: next_span_ and pos_ point at the sample to come, while span_ stays on
 * the one returned last, which is what the format getters describe. Signals from test_signal are
 * cut by cut_into_spans, played by a source and collected by drain, then compared with
 * resample_whole, which runs the rate converter with no chain around it.
 */
#include <cmath>

#include "audio/mixing/tests/test_sources.hpp"

#include "audio/mixing/rate_converter.hpp"

namespace cadro::testing {

ScriptedSource::ScriptedSource(std::vector<Span> spans, bool report_spans, std::optional<Duration> total)
    : spans_(std::move(spans)), report_spans_(report_spans), total_(total) {
    // The format getters index spans_ without a check, so there must be at least one span, even if
    // it has no samples.
    if (spans_.empty()) spans_.push_back(Span{});
}

ScriptedSource::ScriptedSource(std::uint16_t channels, std::uint32_t rate, std::vector<float> samples)
    : ScriptedSource({Span{channels, rate, std::move(samples)}}, false) {}

std::optional<float> ScriptedSource::next() noexcept {
    // A loop, so that several empty spans in a row are skipped in one call. span_ moves only once
    // a sample is found, so at the end it still names the last span played.
    while (next_span_ < spans_.size() && pos_ >= spans_[next_span_].samples.size()) {
        ++next_span_;
        pos_ = 0;
    }
    if (next_span_ >= spans_.size()) return std::nullopt;
    span_ = next_span_;
    ++pulled;
    return spans_[next_span_].samples[pos_++];
}

SizeHint ScriptedSource::size_hint() const noexcept {
    std::uint64_t left = 0;
    for (std::size_t i = next_span_; i < spans_.size(); ++i) left += spans_[i].samples.size();
    // The current span was counted whole, so its played part comes off: spans of 4 and 6 with one
    // sample played leave 9.
    if (next_span_ < spans_.size()) left -= pos_;
    return {left, left};
}

std::optional<std::uint64_t> ScriptedSource::current_span_len() const noexcept {
    if (!report_spans_) return std::nullopt;
    return spans_[span_].samples.size();
}

std::expected<void, SeekError> ScriptedSource::try_seek(Duration position) {
    seeks.push_back(position);
    if (seek_error) return std::unexpected(*seek_error);
    return {};
}

std::vector<Span> cut_into_spans(const std::vector<float>& samples, std::uint16_t channels, std::uint32_t rate,
                                 const std::vector<std::size_t>& lengths) {
    std::vector<Span> spans;
    std::size_t at = 0;
    for (std::size_t i = 0; at < samples.size(); ++i) {
        // The last piece is trimmed to what is left: 5 samples with lengths {2} give 2, 2, 1. A
        // length of 0 gives an empty span, so lengths needs at least one nonzero entry for the
        // loop to end.
        const std::size_t n = std::min(lengths[i % lengths.size()], samples.size() - at);
        spans.push_back(Span{channels, rate, std::vector<float>(samples.begin() + at, samples.begin() + at + n)});
        at += n;
    }
    return spans;
}

std::vector<float> drain(Source& source, std::size_t limit) {
    std::vector<float> out;
    while (out.size() < limit) {
        const auto s = source.next();
        if (!s) break;
        out.push_back(*s);
    }
    return out;
}

std::vector<float> test_signal(std::size_t frames, std::uint16_t channels, std::uint32_t seed) {
    std::vector<float> out;
    out.reserve(frames * channels);
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::uint16_t c = 0; c < channels; ++c) {
            state = state * 1664525u + 1013904223u;
            // The top 24 bits fit a float exactly, and dividing by 2^24 gives noise from -0.5 up
            // to but not including 0.5.
            const float noise = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
            out.push_back(0.8f * static_cast<float>(std::sin(0.01 * static_cast<double>(f) * (c + 1))) +
                          0.1f * noise);
        }
    }
    return out;
}

std::vector<float> resample_whole(std::vector<float> in, std::uint32_t from, std::uint32_t to, std::uint16_t channels) {
    VectorInput input{std::move(in)};
    RateConverter rc;
    rc.start(input, from, to, channels);
    std::vector<float> out;
    float s;
    while (rc.next(input, s)) out.push_back(s);
    return out;
}

}  // namespace cadro::testing
