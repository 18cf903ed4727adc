#pragma once
// The error kinds of hosts, devices and streams, with their display texts
// (for people) and debug texts (diagnostics: the variant name, and for
// BackendSpecific its structure with the quoted description).
#include <string>
#include <string_view>
#include <utility>

#include "platform/runtime/runtime.hpp"

namespace vask {

struct BackendSpecificError {
    std::string description;

    // "A backend-specific error has occurred: <description>"
    std::string display() const;
    // BackendSpecificError { description: "<description>" }
    std::string debug() const;
    friend bool operator==(const BackendSpecificError&, const BackendSpecificError&) = default;
};

// Opening a host; never produced by the hosts of this system.
struct HostUnavailable {
    std::string display() const { return "HostUnavailable"; }
    std::string debug() const { return "HostUnavailable"; }
    friend bool operator==(const HostUnavailable&, const HostUnavailable&) = default;
};

enum class HostQueryErrorKind { BackendSpecific };
enum class SupportedStreamConfigsErrorKind { DeviceNotAvailable, InvalidArgument, BackendSpecific };
enum class DefaultStreamConfigErrorKind { DeviceNotAvailable, StreamTypeNotSupported, BackendSpecific };
enum class BuildStreamErrorKind {
    DeviceNotAvailable,
    StreamConfigNotSupported,
    InvalidArgument,
    StreamIdOverflow,
    BackendSpecific,
};
enum class PlayStreamErrorKind { DeviceNotAvailable, BackendSpecific };
enum class StreamRuntimeErrorKind { DeviceNotAvailable, BackendSpecific };

std::string_view variant_name(HostQueryErrorKind) noexcept;
std::string_view variant_name(SupportedStreamConfigsErrorKind) noexcept;
std::string_view variant_name(DefaultStreamConfigErrorKind) noexcept;
std::string_view variant_name(BuildStreamErrorKind) noexcept;
std::string_view variant_name(PlayStreamErrorKind) noexcept;
std::string_view variant_name(StreamRuntimeErrorKind) noexcept;

namespace detail {
// Display text of a variant without data: the fixed sentences for
// DeviceNotAvailable and StreamTypeNotSupported, else the variant name.
std::string variant_display(std::string_view name);
}  // namespace detail

// One error kind: a variant, and for BackendSpecific its `err`.
template <class KindEnum>
struct HostError {
    using Kind = KindEnum;
    Kind kind{};
    BackendSpecificError err;  // meaningful for Kind::BackendSpecific only

    static HostError backend_specific(std::string description) {
        return {Kind::BackendSpecific, {std::move(description)}};
    }

    std::string display() const {
        if (kind == Kind::BackendSpecific) return err.display();
        return detail::variant_display(variant_name(kind));
    }
    std::string debug() const {
        if (kind == Kind::BackendSpecific) return "BackendSpecific { err: " + err.debug() + " }";
        return std::string(variant_name(kind));
    }
    friend bool operator==(const HostError& a, const HostError& b) {
        return a.kind == b.kind && (a.kind != Kind::BackendSpecific || a.err == b.err);
    }
};

using HostQueryError = HostError<HostQueryErrorKind>;
using SupportedStreamConfigsError = HostError<SupportedStreamConfigsErrorKind>;
using DefaultStreamConfigError = HostError<DefaultStreamConfigErrorKind>;
using BuildStreamError = HostError<BuildStreamErrorKind>;
using PlayStreamError = HostError<PlayStreamErrorKind>;
using StreamRuntimeError = HostError<StreamRuntimeErrorKind>;

// Quotes a text as the debug formatting does: in double quotes, with
// backslash, quote and control characters escaped.
using qv::runtime::debug_quote;

}  // namespace vask
