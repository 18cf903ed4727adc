#include "platform/host/plugins/plugins.hpp"

#include <cstdlib>

namespace qv::host::plugins {

std::filesystem::path default_data_dir() {
    std::filesystem::path base;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
        base = data;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".local" / "share";
    } else {
        base = "/tmp";
    }
    return base / std::string(kAppInfo.identifier);
}

PluginSet::PluginSet(PluginOptions options)
    : stores_(std::move(options.store_dir), scheduler_),
      deep_link_(std::string(kAppInfo.deep_link_scheme), events_),
      opener_(std::move(options.launcher)) {}

std::expected<Json, std::string> PluginSet::call(std::string_view command, const Json& args) {
    constexpr std::string_view prefix = "plugin:";
    const auto bar = command.find('|');
    if (!command.starts_with(prefix) || bar == std::string_view::npos) {
        return std::unexpected("command " + std::string(command) + " not found");
    }
    const auto plugin = command.substr(prefix.size(), bar - prefix.size());
    const auto name = command.substr(bar + 1);
    if (plugin == "store") return stores_.handle(name, args);
    if (plugin == "event") return events_.handle(name, args);
    if (plugin == "app") return handle_app(name, args);
    if (plugin == "deep-link") return deep_link_.handle(name, args);
    if (plugin == "opener") return opener_.handle(name, args);
    if (plugin == "os") return handle_os(name, args);
    if (plugin == "process") return process_.handle(name, args);
    if (plugin == "updater") return handle_updater(name, args);
    return std::unexpected("plugin " + std::string(plugin) + " not found");
}

}  // namespace qv::host::plugins
