/*
 * Builds the texts of host errors in two steps. HostError sends the BackendSpecific kind to the
 * two members of BackendSpecificError and turns the other kinds into a name with variant_name.
 * debug() shows that name as it is, while display() passes it on to variant_display, which
 * replaces two of the names with a sentence. The names therefore also act as keys: a changed
 * literal alters the debug text and can stop variant_display from matching it.
 */
#include "audio/output/errors.hpp"

namespace vask {

std::string BackendSpecificError::display() const {
    return "A backend-specific error has occurred: " + description;
}

std::string BackendSpecificError::debug() const {
    return "BackendSpecificError { description: " + debug_quote(description) + " }";
}

// The enum has a single value, so the argument is not looked at; a second enumerator would need a
// switch like the ones below.
std::string_view variant_name(HostQueryErrorKind) noexcept { return "BackendSpecific"; }

std::string_view variant_name(SupportedStreamConfigsErrorKind k) noexcept {
    switch (k) {
    case SupportedStreamConfigsErrorKind::DeviceNotAvailable: return "DeviceNotAvailable";
    case SupportedStreamConfigsErrorKind::InvalidArgument: return "InvalidArgument";
    case SupportedStreamConfigsErrorKind::BackendSpecific: return "BackendSpecific";
    }
    // Reached only by a value outside the enumerators, such as a cast integer. Without a default
    // label, compilers can warn about a missing case.
    return "?";
}

std::string_view variant_name(DefaultStreamConfigErrorKind k) noexcept {
    switch (k) {
    case DefaultStreamConfigErrorKind::DeviceNotAvailable: return "DeviceNotAvailable";
    case DefaultStreamConfigErrorKind::StreamTypeNotSupported: return "StreamTypeNotSupported";
    case DefaultStreamConfigErrorKind::BackendSpecific: return "BackendSpecific";
    }
    return "?";
}

std::string_view variant_name(BuildStreamErrorKind k) noexcept {
    switch (k) {
    case BuildStreamErrorKind::DeviceNotAvailable: return "DeviceNotAvailable";
    case BuildStreamErrorKind::StreamConfigNotSupported: return "StreamConfigNotSupported";
    case BuildStreamErrorKind::InvalidArgument: return "InvalidArgument";
    case BuildStreamErrorKind::StreamIdOverflow: return "StreamIdOverflow";
    case BuildStreamErrorKind::BackendSpecific: return "BackendSpecific";
    }
    return "?";
}

std::string_view variant_name(PlayStreamErrorKind k) noexcept {
    switch (k) {
    case PlayStreamErrorKind::DeviceNotAvailable: return "DeviceNotAvailable";
    case PlayStreamErrorKind::BackendSpecific: return "BackendSpecific";
    }
    return "?";
}

std::string_view variant_name(StreamRuntimeErrorKind k) noexcept {
    switch (k) {
    case StreamRuntimeErrorKind::DeviceNotAvailable: return "DeviceNotAvailable";
    case StreamRuntimeErrorKind::BackendSpecific: return "BackendSpecific";
    }
    return "?";
}

namespace detail {

std::string variant_display(std::string_view name) {
    // Matching on text lets one function serve the different error enums; "InvalidArgument", for
    // example, matches neither sentence and comes back unchanged.
    if (name == "DeviceNotAvailable") {
        return "The requested device is no longer available. For example, it has been unplugged.";
    }
    if (name == "StreamTypeNotSupported") return "The requested stream type is not supported by the device.";
    return std::string(name);
}

}  // namespace detail

}  // namespace vask
