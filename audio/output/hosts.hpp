#pragma once
// The front door of the output package: opens a host of either kind over
// the platform services that application assembly hands in. The shared-mode
// host ("WASAPI") runs over platform/audio_endpoints; the low-latency driver
// host ("ASIO") over platform/audio_driver (make_asio_host, asio.hpp).
#include <expected>
#include <memory>

#include "audio/output/errors.hpp"
#include "audio/output/host.hpp"
#include "platform/audio_driver/audio_driver.hpp"
#include "platform/audio_endpoints/audio_endpoints.hpp"

namespace vask {

struct HostBackends {
    // The shared-mode host's engine; nullptr gives a shared-mode host that
    // lists no devices.
    std::shared_ptr<qv::audio_endpoints::AudioEndpoints> endpoints;
    // The driver host's driver kit; nullptr gives a driver host that lists
    // no devices. Each host_open of the driver host makes a new binding
    // over it, with no driver loaded.
    std::shared_ptr<qv::audio_driver::DriverSystem> drivers;
};

// A host of `kind`. Never fails for the two kinds of host_list().
std::expected<std::shared_ptr<AudioHost>, HostUnavailable> host_open(AudioHostKind kind, const HostBackends& backends);

// The shared-mode host over `endpoints` (not null).
std::shared_ptr<AudioHost> make_wasapi_host(std::shared_ptr<qv::audio_endpoints::AudioEndpoints> endpoints);

// The driver host without a driver kit: no devices, no default output
// device.
std::shared_ptr<AudioHost> make_unavailable_asio_host();

}  // namespace vask
