#pragma once
// The front door of the output package: opens a host of either kind over
// the platform services that application assembly hands in. The shared-mode
// host ("WASAPI") runs over platform/audio_endpoints; the low-latency driver
// host ("ASIO") is not available in this build and opens as a host without
// devices.
#include <expected>
#include <memory>

#include "audio/output/errors.hpp"
#include "audio/output/host.hpp"
#include "platform/audio_endpoints/audio_endpoints.hpp"

namespace vask {

struct HostBackends {
    // The shared-mode host's engine; nullptr gives a shared-mode host that
    // lists no devices.
    std::shared_ptr<qv::audio_endpoints::AudioEndpoints> endpoints;
};

// A host of `kind`. Never fails for the two kinds of host_list().
std::expected<std::shared_ptr<AudioHost>, HostUnavailable> host_open(AudioHostKind kind, const HostBackends& backends);

// The shared-mode host over `endpoints` (not null).
std::shared_ptr<AudioHost> make_wasapi_host(std::shared_ptr<qv::audio_endpoints::AudioEndpoints> endpoints);

// The driver host while no driver interface is built: no devices, no
// default output device.
std::shared_ptr<AudioHost> make_unavailable_asio_host();

}  // namespace vask
