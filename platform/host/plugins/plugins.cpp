// The plug-in with a table of named commands, and the page's plug-ins in
// the order the program installs them.
#include "platform/host/plugins/plugins.hpp"

#include "platform/host/plugins/plugin_args.hpp"

namespace qv::host::plugins {

using detail::json_args;

std::vector<std::string> CommandPlugin::commands() const {
    std::vector<std::string> out;
    for (const auto& [name, fn] : commands_) out.push_back(name);
    return out;
}

void CommandPlugin::invoke(Invoke call) {
    // Only the part after the first colon is looked up: "os:arch" finds "arch", and a name without
    // a colon is used whole. The error texts keep the full name.
    const auto colon = call.command.find(':');
    const std::string command = colon == std::string::npos ? call.command : call.command.substr(colon + 1);
    auto it = commands_.find(command);
    if (it == commands_.end()) return call.responder.reject("command " + call.command + " not found");
    const Json* args = json_args(call);
    if (!args) return call.responder.reject("command " + call.command + " takes JSON arguments");
    // An exception from a command, such as a JSON type error, becomes a rejection instead of
    // leaving invoke.
    try {
        call.responder.answer(it->second(*args));
    } catch (const std::exception& e) {
        call.responder.reject(e.what());
    }
}

std::vector<std::unique_ptr<Plugin>> page_plugins(const std::vector<std::string>& argv, bool single_instance) {
    std::vector<std::unique_ptr<Plugin>> out;
    // First in the list, so that with set-up in list order a start that hands over ends before the
    // other plug-ins are set up.
    if (single_instance) {
        SingleInstanceOptions options;
        options.argv = argv;
        out.push_back(make_single_instance_plugin(std::move(options)));
    }
    out.push_back(make_opener_plugin());
    out.push_back(make_deep_link_plugin(argv));
    out.push_back(make_os_plugin());
    out.push_back(make_store_plugin());
    out.push_back(make_process_plugin(argv));
    out.push_back(make_app_plugin());
    // Its handlers look up the deep-link state when called, not when created here.
    out.push_back(make_event_plugin());
    return out;
}

}  // namespace qv::host::plugins
