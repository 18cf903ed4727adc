// "app": the program's name, version and identifier.
#include "platform/host/plugins/plugins.hpp"

#include "platform/host/plugins/app_info.hpp"

namespace qv::host::plugins {

// The commands ignore their arguments and read constants, so they need no set-up step and no lock.
// CommandPlugin::invoke still rejects a call without a JSON body before it reaches them.
std::unique_ptr<Plugin> make_app_plugin() {
    auto plugin = std::make_unique<CommandPlugin>("app");
    plugin->add("name", [](const Json&) -> Answer { return Json(kAppInfo.product_name); });
    plugin->add("version", [](const Json&) -> Answer { return Json(kAppInfo.version); });
    plugin->add("identifier", [](const Json&) -> Answer { return Json(kAppInfo.identifier); });
    plugin->add("host_version", [](const Json&) -> Answer { return Json(kHostVersion); });
    return plugin;
}

}  // namespace qv::host::plugins
