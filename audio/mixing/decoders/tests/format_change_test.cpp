// Songs whose later part has another format: a chained Ogg Vorbis stream
// whose second link has another rate and channel count, and FLAC files
// joined into one (another rate, channel count and bit depth). Through the
// chain's converter every part plays at its own speed and level.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/mixing/decoders/tests/fixtures.hpp"
#include "audio/mixing/mixing.hpp"

namespace cadro::testing {
namespace {

struct Part {
    std::uint16_t channels;
    std::uint32_t rate;
    std::uint16_t bits;  // FLAC only
    double frequency;
};

constexpr double kSeconds = 1.0;
constexpr double kAmplitude = 0.3;

float tone(const Part& p, std::size_t frame) {
    return static_cast<float>(kAmplitude * std::sin(2.0 * M_PI * p.frequency * static_cast<double>(frame) / p.rate));
}

std::vector<std::byte> vorbis_part(const Part& p, int serial) {
    return vorbis_song(p.channels, p.rate, static_cast<std::size_t>(kSeconds * p.rate),
                       [&](std::size_t f, std::uint16_t) { return tone(p, f); }, serial);
}

std::vector<std::byte> flac_part(const Part& p) {
    const auto frames = static_cast<std::size_t>(kSeconds * p.rate);
    std::vector<std::int64_t> values;
    const double full = std::ldexp(1.0, p.bits - 1);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::uint16_t c = 0; c < p.channels; ++c) values.push_back(std::llround(tone(p, f) * full));
    const auto wav = make_wav({1, p.channels, p.rate, p.bits, 0, 1, 0}, le_bytes(values, p.bits / 8u));
    return encode(wav, "flac --silent -o {out} {in}", "flac");
}

struct ChangeCase {
    const char* name;
    bool flac;
    Part first;
    Part second;
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class FormatChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(FormatChange, EveryPartPlaysAtItsOwnSpeedAndLevel) {
    const auto& c = GetParam();
    auto bytes = c.flac ? flac_part(c.first) : vorbis_part(c.first, 1);
    const auto second = c.flac ? flac_part(c.second) : vorbis_part(c.second, 2);
    ASSERT_FALSE(bytes.empty() || second.empty());
    bytes.insert(bytes.end(), second.begin(), second.end());

    auto d = open_bytes(bytes);
    ASSERT_TRUE(d) << d.error().debug();
    constexpr std::uint32_t kRate = 48000;
    const std::uint16_t channels = (*d)->channels();
    ASSERT_EQ(channels, c.first.channels);
    UniformSource out(std::move(*d), channels, kRate);
    const auto got = drain(out);

    // Both parts, each at its own speed: twice kSeconds at the output rate
    // (a part played at another speed would make this 1.5 or 3 seconds).
    const double seconds = static_cast<double>(got.size()) / channels / kRate;
    EXPECT_NEAR(seconds, 2 * kSeconds, 0.05);
    // The middle of each part: its tone at its frequency and level.
    const auto slice = [&](double from, double to) {
        const auto a = static_cast<std::size_t>(from * kRate) * channels;
        const auto b = std::min(got.size(), static_cast<std::size_t>(to * kRate) * channels);
        return a < b ? std::vector<float>(got.begin() + static_cast<std::ptrdiff_t>(a), got.begin() + static_cast<std::ptrdiff_t>(b))
                     : std::vector<float>{};
    };
    const Part* parts[] = {&c.first, &c.second};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "first part" : "second part");
        const auto s = slice(i * kSeconds + 0.2, i * kSeconds + 0.8);
        ASSERT_FALSE(s.empty());
        const Part& p = *parts[i];
        const Part& other = *parts[1 - i];
        // The power of a sine of amplitude A is A^2 / 4 in this measure.
        const double power = tone_power(s, channels, 0, p.frequency, kRate);
        EXPECT_NEAR(10 * std::log10(power / (kAmplitude * kAmplitude / 4)), 0.0, 1.0) << "level in dB";
        EXPECT_GT(power, 100 * tone_power(s, channels, 0, other.frequency, kRate));
        // Played at the wrong speed, the tone would sit at another frequency.
        const double wrong = p.frequency * static_cast<double>(p.rate) / other.rate;
        if (std::fabs(wrong - p.frequency) > 20) {
            EXPECT_GT(power, 100 * tone_power(s, channels, 0, wrong, kRate));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Parts, FormatChange,
    ::testing::Values(ChangeCase{"VorbisStereo44kThenMono22k", false, {2, 44100, 16, 440}, {1, 22050, 16, 660}},
                      ChangeCase{"VorbisMono48kThenStereo96k", false, {1, 48000, 16, 440}, {2, 96000, 16, 660}},
                      ChangeCase{"Flac16BitStereo44kThen24BitMono48k", true, {2, 44100, 16, 440}, {1, 48000, 24, 660}},
                      ChangeCase{"Flac24BitMono96kThen16BitStereo22k", true, {1, 96000, 24, 440}, {2, 22050, 16, 660}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cadro::testing
