/*
 * Holds the parts of the host that do not depend on a backend: answering calls, finding folders,
 * routing commands and handing out run events. A Builder collects plug-ins and handlers and moves
 * them into an App; the backend then calls setup_plugins(), delivers Ready and runs the set-up
 * hook. From then on dispatch() looks a command up in the plug-in routes and falls back to the
 * command handler. The plug-in lock covers only the tables and is released before plug-in code or
 * handlers run.
 */
#include "platform/host/host.hpp"

#include <cstdlib>

namespace qv::host {

Responder& Responder::operator=(Responder&& other) noexcept {
    // A call still owed by this responder is rejected before its sink is replaced. The self check
    // keeps a self-move from rejecting its own call.
    if (this != &other) {
        if (sink_) sink_(std::unexpected(std::string("command ended without an answer")));
        sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
}

Responder::~Responder() {
    if (sink_) {
        try {
            sink_(std::unexpected(std::string("command ended without an answer")));
        } catch (...) {
            // A destructor never throws; the page call is lost with the sink.
        }
    }
}

void Responder::answer(Answer answer) {
    if (!sink_) return;
    // Emptied before the call, so a second answer, even one made from inside the sink, finds
    // nothing to do.
    auto sink = std::exchange(sink_, nullptr);
    sink(std::move(answer));
}

EnvLookup process_env() {
    return [](const char* name) -> std::optional<std::string> {
        // Copied at once, as a later change to the environment may invalidate the pointer. A
        // variable set to an empty text is returned as such, not as unset.
        if (const char* value = std::getenv(name)) return std::string(value);
        return std::nullopt;
    };
}

std::expected<std::filesystem::path, HostError> resolve_app_path(PathKind kind, std::string_view identifier,
                                                                 const EnvLookup& env) {
    const char* variable = nullptr;
    const char* fallback = nullptr;
    switch (kind) {
    case PathKind::Log: variable = "XDG_STATE_HOME"; fallback = ".local/state"; break;
    case PathKind::LocalData: variable = "XDG_DATA_HOME"; fallback = ".local/share"; break;
    case PathKind::RoamingData: variable = "XDG_CONFIG_HOME"; fallback = ".config"; break;
    }
    std::filesystem::path base;
    // For Log with XDG_STATE_HOME="state", HOME="/home/u" and identifier "app", the relative value
    // is passed over and the result is /home/u/.local/state/app/logs.
    if (auto value = env(variable); value && !value->empty() && std::filesystem::path(*value).is_absolute()) {
        base = *value;
    } else if (auto home = env("HOME"); home && !home->empty() && std::filesystem::path(*home).is_absolute()) {
        base = std::filesystem::path(*home) / fallback;
    } else {
        return std::unexpected(HostError{std::string("cannot resolve the application folder: neither ") + variable +
                                         " nor HOME is an absolute path"});
    }
    auto folder = base / std::string(identifier);
    if (kind == PathKind::Log) folder /= "logs";
    return folder;
}

std::expected<void, HostError> App::register_plugin(std::unique_ptr<Plugin> plugin) {
    if (!plugin) return std::unexpected(HostError{"no plug-in given"});
    const std::string name = plugin->name();
    {
        // The name is checked before setup() so that a duplicate is turned away without having run
        // any of its code.
        std::lock_guard lock(plugins_mutex_);
        for (const auto& p : plugins_)
            if (p->name() == name) return std::unexpected(HostError{"plug-in " + name + " is already registered"});
    }
    // Runs without the lock. Until it succeeds the plug-in has no routes and gets no run events;
    // on failure it is destroyed on return.
    if (auto ok = plugin->setup(handle()); !ok) return std::unexpected(ok.error());
    std::lock_guard lock(plugins_mutex_);
    // Routes hold plain pointers, which stay valid when the vector grows because only the owning
    // pointers move. They are filled before the move below empties `plugin`.
    for (const auto& command : plugin->commands()) routes_[name + ":" + command] = plugin.get();
    plugins_.push_back(std::move(plugin));
    return {};
}

void App::dispatch(Invoke call) {
    Plugin* plugin = nullptr;
    {
        std::lock_guard lock(plugins_mutex_);
        // Matches the whole name, prefix included, so a known plug-in with an unlisted command
        // falls through to the command handler.
        if (auto it = routes_.find(call.command); it != routes_.end()) plugin = it->second;
    }
    if (plugin) {
        plugin->invoke(std::move(call));
        return;
    }
    if (command_handler_ && command_handler_(handle(), call)) return;
    call.responder.reject("command " + call.command + " not found");
}

void App::deliver_run_event(RunEvent event) {
    auto self = handle();
    if (run_event_handler_) run_event_handler_(self, event);
    std::vector<Plugin*> plugins;
    {
        std::lock_guard lock(plugins_mutex_);
        // Works on a copy so that a plug-in may register another from its event handler. One added
        // by the app's handler above still gets this event; one added during the loop below does
        // not.
        for (const auto& p : plugins_) plugins.push_back(p.get());
    }
    for (Plugin* p : plugins) p->on_run_event(self, event);
}

std::expected<void, HostError> App::setup_plugins() {
    auto pending = std::move(pending_plugins_);
    pending_plugins_.clear();
    for (auto& plugin : pending) {
        // Read before the move, since the error text needs it afterwards. The first failure stops
        // the rest, while plug-ins set up earlier stay registered.
        const std::string name = plugin->name();
        if (auto ok = register_plugin(std::move(plugin)); !ok)
            return std::unexpected(HostError{"failed to set up plug-in " + name + ": " + ok.error().message});
    }
    return {};
}

std::expected<void, std::string> App::run_setup_hook() {
    if (!setup_hook_) return {};
    // Taken out before it runs, so a second call finds no hook and reports success.
    auto hook = std::move(setup_hook_);
    setup_hook_ = nullptr;
    return hook(handle());
}

void App::adopt(Parts parts) {
    pending_plugins_ = std::move(parts.plugins);
    command_handler_ = std::move(parts.handler);
    setup_hook_ = std::move(parts.setup);
    run_event_handler_ = std::move(parts.run_event_handler);
}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

Builder& Builder::on_run_event(RunEventHandler handler) {
    run_event_handler_ = std::move(handler);
    return *this;
}

Builder& Builder::env(EnvLookup env) {
    env_ = std::move(env);
    return *this;
}

void Builder::build_into(App& app) {
    // Shared values go in before the plug-ins are handed over, so setup() can already look them
    // up. Each entry gives its value away when run, hence the clear.
    for (auto& add : state_values_) add(app.state());
    state_values_.clear();
    app.adopt(App::Parts{std::move(plugins_), std::move(handler_), std::move(setup_), std::move(run_event_handler_)});
}

}  // namespace qv::host
