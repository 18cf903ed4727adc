#pragma once
// The plug-ins the page uses, and the router of its "plugin:<name>|<command>"
// calls. Independent of any window system: the GTK host and the headless
// host both use it.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/host/plugins/app_info.hpp"
#include "platform/host/plugins/event_bus.hpp"
#include "platform/host/plugins/scheduler.hpp"
#include "platform/host/plugins/single_instance.hpp"
#include "platform/host/plugins/small_plugins.hpp"
#include "platform/host/plugins/store.hpp"

namespace qv::host::plugins {

// The roaming application data directory: "$XDG_DATA_HOME/com.quorvalune"
// (or "~/.local/share/com.quorvalune").
std::filesystem::path default_data_dir();

struct PluginOptions {
    std::filesystem::path store_dir = default_data_dir();
    Opener::Launcher launcher;  // empty: xdg-open
};

class PluginSet {
public:
    explicit PluginSet(PluginOptions options = {});

    // Routes a plug-in command ("plugin:store|get"). Permission checks are the
    // caller's; this only finds the plug-in and runs the command.
    std::expected<Json, std::string> call(std::string_view command, const Json& args);

    EventBus& events() { return events_; }
    StoreRegistry& stores() { return stores_; }
    DeepLink& deep_link() { return deep_link_; }
    Opener& opener() { return opener_; }
    ProcessControl& process() { return process_; }

private:
    ThreadScheduler scheduler_;  // declared first: outlives the stores' saves
    EventBus events_;
    StoreRegistry stores_;
    DeepLink deep_link_;
    Opener opener_;
    ProcessControl process_;
};

}  // namespace qv::host::plugins
