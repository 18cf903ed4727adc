/*
 * Gives each host kind its fixed name, and "?" for other values.
 */
#include "audio/output/host.hpp"

namespace vask {

std::string_view host_name(AudioHostKind kind) noexcept {
    switch (kind) {
    case AudioHostKind::Asio: return "ASIO";
    case AudioHostKind::Wasapi: return "WASAPI";
    }
    return "?";
}

}  // namespace vask
