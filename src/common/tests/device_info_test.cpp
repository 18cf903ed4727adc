/*
 * Pins how a speaker record and its floats are written as JSON text and as debug text. The
 * expected strings are compared whole, so key order, spacing and number format all count as output
 * that must not drift.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "src/common/device_info.hpp"

namespace qv {
namespace {

TEST(SpeakerJson, KeepsKeyOrderAndShortestFloats) {
    const SpeakerResponse speaker{{"WASAPI-Speakers (2- USB)", "WASAPI", 1, "Speakers (2- USB)", "Speakers", 8}, 1.0f};
    // Both cases expect a whole volume to keep its fraction, 1.0 and 0.0, while integer fields
    // stay bare.
    EXPECT_EQ(to_json(speaker).dump(),
              R"j({"device":{"id":"WASAPI-Speakers (2- USB)","host_id":"WASAPI","cadro_device_index":1,)j"
              R"j("cadro_device_name":"Speakers (2- USB)","device_name":"Speakers","channels":8},"volume":1.0})j");
    EXPECT_EQ(to_json(SpeakerResponse{}).dump(),
              R"j({"device":{"id":"","host_id":"","cadro_device_index":0,"cadro_device_name":"","device_name":"",)j"
              R"j("channels":0},"volume":0.0})j");
}

TEST(SpeakerJson, FloatsRoundTripAndNonFiniteIsNull) {
    // The value 0.70000005f is the float next to 0.7f, so a writer that drops digits would merge
    // them.
    for (float v : {0.3f, 0.1f, 1e-7f, 0.70000005f, 3.4028235e38f}) {
        const auto text = json_float(v).dump();
        EXPECT_EQ(std::stof(text), v) << text;
    }
    // Widened to double, 0.3f would print as 0.30000001192092896; the text must be the shortest
    // that reads back as the same float.
    EXPECT_EQ(json_float(0.3f).dump(), "0.3");
    // JSON has no spelling for NaN or infinity.
    EXPECT_EQ(json_float(std::numeric_limits<float>::quiet_NaN()).dump(), "null");
    EXPECT_EQ(json_float(-std::numeric_limits<float>::infinity()).dump(), "null");
}

TEST(SpeakerDebug, NamesTheRecordAndEveryField) {
    const SpeakerResponse s{{"id", "ASIO", -1, "raw", "shown", 2}, 0.5f};
    EXPECT_EQ(fmt::format("{}", s),
              "SpeakerResponse { device: DeviceInfo { id: \"id\", host_id: \"ASIO\", cadro_device_index: -1, "
              "cadro_device_name: \"raw\", device_name: \"shown\", channels: 2 }, volume: 0.5 }");
}

}  // namespace
}  // namespace qv
