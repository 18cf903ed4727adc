#include "src/common/device_info.hpp"

#include <cmath>
#include <cstdlib>

#include "platform/runtime/runtime.hpp"

namespace qv {

host::Json json_float(float value) {
    if (!std::isfinite(value)) return nullptr;
    // The shortest text that reads back as the same float, stored as the
    // double of that text, whose own shortest form is the same digits.
    return std::strtod(runtime::format_json_float(value).c_str(), nullptr);
}

host::Json to_json(const DeviceInfo& d) {
    host::Json j = host::Json::object();
    j["id"] = d.id;
    j["host_id"] = d.host_id;
    j["cadro_device_index"] = d.cadro_device_index;
    j["cadro_device_name"] = d.cadro_device_name;
    j["device_name"] = d.device_name;
    j["channels"] = d.channels;
    return j;
}

std::string debug_string(const DeviceInfo& d) {
    return fmt::format(
        "DeviceInfo {{ id: {:?}, host_id: {:?}, cadro_device_index: {}, cadro_device_name: {:?}, device_name: {:?}, "
        "channels: {} }}",
        d.id, d.host_id, d.cadro_device_index, d.cadro_device_name, d.device_name, d.channels);
}

host::Json to_json(const SpeakerResponse& s) {
    host::Json j = host::Json::object();
    j["device"] = to_json(s.device);
    j["volume"] = json_float(s.volume);
    return j;
}

std::string debug_string(const SpeakerResponse& s) {
    return fmt::format("SpeakerResponse {{ device: {}, volume: {} }}", debug_string(s.device), s.volume);
}

}  // namespace qv
