/*
 * Pins down how floating-point numbers become JSON text and how they are narrowed to integers. A
 * table fixes the exact spelling of chosen floats, and a seeded random sweep checks that text read
 * back gives the same bits. The cast tests sit on the edges of the integer types, where a plain
 * conversion of an out-of-range value would be undefined behaviour.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "platform/runtime/numeric.hpp"

namespace qv::runtime {
namespace {

struct FloatCase {
    float value;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show a parameter as its
// expected text.
void PrintTo(const FloatCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class FormatJsonFloat : public testing::TestWithParam<FloatCase> {};

TEST_P(FormatJsonFloat, WritesTheShortestRoundTripForm) {
    EXPECT_EQ(format_json_float(GetParam().value), GetParam().text);
}

// Whole numbers keep a ".0" and the sign of zero survives. Very large and very small values use an
// exponent: 1.5e-5 is still written out, 1e-7 is not. JSON has no NaN or infinity, so these become
// null.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatJsonFloat,
    testing::Values(FloatCase{0.3f, "0.3"}, FloatCase{1.0f, "1.0"}, FloatCase{0.0f, "0.0"},
                    FloatCase{-0.0f, "-0.0"}, FloatCase{0.1f, "0.1"}, FloatCase{-2.5f, "-2.5"},
                    FloatCase{0.7f, "0.7"}, FloatCase{123456.7f, "123456.7"},
                    FloatCase{16777216.0f, "16777216.0"}, FloatCase{1e13f, "1e13"},
                    FloatCase{1e20f, "1e20"}, FloatCase{1.5e-5f, "0.000015"}, FloatCase{1e-7f, "1e-7"},
                    FloatCase{3.4028235e38f, "3.4028235e38"},
                    FloatCase{std::numeric_limits<float>::quiet_NaN(), "null"},
                    FloatCase{std::numeric_limits<float>::infinity(), "null"},
                    FloatCase{-std::numeric_limits<float>::infinity(), "null"}));

TEST(FormatJsonFloatRoundTrip, EveryFiniteFloatReadsBackExactly) {
    std::mt19937 rng(12345);
    for (int i = 0; i < 200000; ++i) {
        // Random bit patterns reach both signs, tiny subnormals and huge values alike, which
        // evenly drawn numbers would hardly do. The fixed seed repeats the same sequence on every
        // run.
        std::uint32_t bits = rng();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        if (!std::isfinite(f)) continue;
        auto text = format_json_float(f);
        float back = std::strtof(text.c_str(), nullptr);
        // Comparing bits also catches -0.0 read back as 0.0, which == would accept.
        ASSERT_EQ(std::memcmp(&back, &f, sizeof f), 0) << text;
    }
}

TEST(FormatJsonDouble, KeepsJsonFormForDoubles) {
    EXPECT_EQ(format_json_float(0.3), "0.3");
    EXPECT_EQ(format_json_float(2.0), "2.0");
    EXPECT_EQ(format_json_float(1e17), "1e17");
    EXPECT_EQ(format_json_float(std::nan("")), "null");
}

TEST(SaturatingCast, ClampsTruncatesAndMapsNanToZero) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(saturating_cast<std::int32_t>(nan), 0);
    EXPECT_EQ(saturating_cast<std::uint64_t>(nan), 0u);
    EXPECT_EQ(saturating_cast<std::int32_t>(3.9f), 3);
    EXPECT_EQ(saturating_cast<std::int32_t>(-3.9f), -3);
    EXPECT_EQ(saturating_cast<std::int32_t>(1e10f), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(saturating_cast<std::int32_t>(-1e10f), std::numeric_limits<std::int32_t>::min());
    // The largest float below 2^31, so it converts exactly. The next float up is 2^31 itself, one
    // more than the int32 maximum, and is clamped.
    EXPECT_EQ(saturating_cast<std::int32_t>(2147483520.0f), 2147483520);
    EXPECT_EQ(saturating_cast<std::int32_t>(2147483648.0f), std::numeric_limits<std::int32_t>::max());
    // -2^31 is exactly the minimum, so here the limit is also the true value.
    EXPECT_EQ(saturating_cast<std::int32_t>(-2147483648.0f), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(saturating_cast<std::uint32_t>(-1.0f), 0u);
    EXPECT_EQ(saturating_cast<std::uint32_t>(-0.5f), 0u);
    EXPECT_EQ(saturating_cast<std::uint32_t>(4294967296.0f), std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(saturating_cast<std::uint64_t>(inf), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(saturating_cast<std::int64_t>(-inf), std::numeric_limits<std::int64_t>::min());
    // 255.9 is cut to 255, while 256 is clamped to 255: the same result by two routes.
    EXPECT_EQ(saturating_cast<std::uint8_t>(255.9f), 255u);
    EXPECT_EQ(saturating_cast<std::uint8_t>(256.0f), 255u);
    EXPECT_EQ(saturating_cast<std::int16_t>(-40000.0), std::numeric_limits<std::int16_t>::min());
}

}  // namespace
}  // namespace qv::runtime
