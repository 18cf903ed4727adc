#pragma once
// The application's fixed description, under the plug-ins' names; defined in
// platform/host/app_info.hpp.

#include "platform/host/host.hpp"

namespace qv::host::plugins {

using WindowConfig = host::WindowInfo;
using host::AppInfo;
using host::kAppInfo;
using host::kHostVersion;

}  // namespace qv::host::plugins
