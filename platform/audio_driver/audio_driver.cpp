/*
 * Answers the byte width of a sample type code and builds driver names, with plain functions that
 * share no state.
 */
#include "platform/audio_driver/audio_driver.hpp"

#include <algorithm>
#include <cstring>

namespace qv::audio_driver {

std::size_t sample_type_size(std::int32_t type) noexcept {
    switch (type) {
    case sample_type::Int16MSB:
    case sample_type::Int16LSB: return 2;
    case sample_type::Int24MSB:
    case sample_type::Int24LSB: return 3;
    case sample_type::Int32MSB:
    case sample_type::Int32LSB:
    case sample_type::Float32MSB:
    case sample_type::Float32LSB:
    // Width follows the container, not the bits used: Int32LSB24 takes 4 bytes.
    case sample_type::Int32MSB16:
    case sample_type::Int32MSB18:
    case sample_type::Int32MSB20:
    case sample_type::Int32MSB24:
    case sample_type::Int32LSB16:
    case sample_type::Int32LSB18:
    case sample_type::Int32LSB20:
    case sample_type::Int32LSB24: return 4;
    case sample_type::Float64MSB:
    case sample_type::Float64LSB: return 8;
    // The DSD codes end up here too.
    default: return 0;
    }
}

void copy_driver_name(std::string_view name, char* slot) noexcept {
    std::memset(slot, 0, kDriverNameSlot);
    // At most 31 bytes pass, so the memset above always leaves a closing NUL.
    if (name.size() < kDriverNameSlot) {
        std::memcpy(slot, name.data(), name.size());
        return;
    }
    // 28 + 3 = 31 bytes, again leaving the last one zero.
    std::memcpy(slot, name.data(), 28);
    std::memcpy(slot + 28, "...", 3);
}

std::string jack_driver_name(std::string_view server) { return "JACK " + std::string(server); }

}  // namespace qv::audio_driver
