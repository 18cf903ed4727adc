/*
 * Turns a Status into readable text by searching one constant table of code and message pairs from
 * the front. status_message gives the bare sentence, while status_text adds the code in
 * hexadecimal. They differ for a code the table lacks: the first returns an empty string, the
 * second still shows the number.
 */
#include <array>
#include <utility>

#include <fmt/format.h>

#include "platform/audio_endpoints/audio_endpoints.hpp"

namespace qv::audio_endpoints {

namespace {

struct Message {
    std::uint32_t code;
    const char* text;
};

// The codes come from the Status factories, so the table holds no numbers of its own to keep in
// step. The first match wins, so a second entry with an equal code would not be reached.
constexpr std::array kMessages = {
    Message{Status::ok().code, "The operation completed successfully."},
    Message{Status::s_false().code, "The engine would take a similar format only."},
    Message{Status::fail().code, "Unspecified error"},
    Message{Status::invalid_arg().code, "The parameter is incorrect."},
    Message{Status::out_of_memory().code, "Not enough memory resources are available to complete this operation."},
    Message{Status::no_interface().code, "No such interface supported"},
    Message{Status::not_initialized().code, "The audio stream has not been successfully initialized."},
    Message{Status::already_initialized().code, "The audio stream has already been initialized."},
    Message{Status::device_invalidated().code,
            "The audio endpoint device has been unplugged, or the audio hardware or associated hardware resources "
            "have been reconfigured, disabled, removed, or otherwise made unavailable for use."},
    Message{Status::not_running().code, "The audio stream was not started."},
    Message{Status::buffer_too_large().code, "The requested buffer size is too large."},
    Message{Status::out_of_order().code, "A buffer request was made out of order."},
    Message{Status::unsupported_format().code, "The requested audio format is not supported."},
    Message{Status::service_not_running().code, "The audio service is not running."},
    Message{Status::wait_failed().code, "The handle is invalid."},
};

}  // namespace

std::string status_message(Status status) {
    for (const Message& m : kMessages) {
        if (m.code == status.code) return m.text;
    }
    return {};
}

std::string status_text(Status status) {
    for (const Message& m : kMessages) {
        // Eight digits, zero-padded: code 0x1F ends the text as (0x0000001F).
        if (m.code == status.code) return fmt::format("{} (0x{:08X})", m.text, status.code);
    }
    return fmt::format("(0x{:08X})", status.code);
}

}  // namespace qv::audio_endpoints
