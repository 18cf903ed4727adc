#pragma once
// The vask package: audio hosts, their devices, stream configurations,
// sample formats, stream timestamps and the host error kinds.
#include "audio/output/asio.hpp"
#include "audio/output/config.hpp"
#include "audio/output/errors.hpp"
#include "audio/output/fatal.hpp"
#include "audio/output/host.hpp"
#include "audio/output/hosts.hpp"
#include "audio/output/sample_format.hpp"
#include "audio/output/timestamp.hpp"
