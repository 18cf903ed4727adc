// The output-device record shared by the device layer, the orchestrator and
// the page, and the speaker record the speaker commands answer.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "platform/host/host.hpp"

namespace qv {

inline constexpr std::string_view kDefaultDeviceId = "default-quorvalune-output-device";
inline constexpr std::string_view kDefaultDeviceName = "Default Speaker";

struct DeviceInfo {
    std::string id;
    std::string host_id;             // "ASIO" or "WASAPI"
    std::int32_t cadro_device_index = 0;
    std::string cadro_device_name;   // the raw name as the host reports it
    std::string device_name;         // the display name
    std::uint16_t channels = 0;

    bool operator==(const DeviceInfo&) const = default;
};

// {"id", "host_id", "cadro_device_index", "cadro_device_name", "device_name", "channels"}, in this order.
host::Json to_json(const DeviceInfo& device);
// DeviceInfo { id: "...", host_id: "...", ... }
std::string debug_string(const DeviceInfo& device);

struct SpeakerResponse {
    DeviceInfo device;
    float volume = 0.0f;

    bool operator==(const SpeakerResponse&) const = default;
};

// {"device": {...}, "volume": <shortest float form, null when not finite>}.
host::Json to_json(const SpeakerResponse& speaker);
std::string debug_string(const SpeakerResponse& speaker);

// A 32-bit float as a JSON number whose text is its shortest round-trip
// form (0.3, 1.0); null when not finite.
host::Json json_float(float value);

}  // namespace qv

template <>
struct fmt::formatter<qv::DeviceInfo> : fmt::formatter<std::string_view> {
    auto format(const qv::DeviceInfo& d, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(qv::debug_string(d), ctx);
    }
};

template <>
struct fmt::formatter<qv::SpeakerResponse> : fmt::formatter<std::string_view> {
    auto format(const qv::SpeakerResponse& s, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(qv::debug_string(s), ctx);
    }
};
