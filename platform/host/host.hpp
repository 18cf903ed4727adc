// The application host: what the back end sees of the window and web-view
// host that shows the page. Three backends implement it:
//   - the fake host (fake_host.hpp) for unit tests,
//   - the headless host (headless_host.hpp): JSON lines on stdin/stdout,
//   - the GTK/WebKit host (platform/host/gtk/).
//
// Threads. Every host has one main thread, the one that runs its event loop.
// The loop delivers run events, runs the set-up hook and plug-in set-up, and
// hands page calls to the command handler and to plug-ins; all of that runs on
// the main thread and must not block. Everything marked "any thread" is safe
// to call concurrently from any thread, including from command bodies running
// on other runtimes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/host/app_info.hpp"

namespace qv::host {

// Ordered: key order is part of several wire forms (answers, event payloads),
// and arguments keep the order in which the page wrote their members.
using Json = nlohmann::ordered_json;

struct HostError {
    std::string message;
};

// The answer to one page call: a JSON value resolves the call, an error text
// rejects it (the page receives the text as a JSON string).
using Answer = std::expected<Json, std::string>;

// Answers one page call exactly once. Move-only: whoever holds it owes the
// answer. Any thread.
class Responder {
public:
    using Sink = std::move_only_function<void(Answer)>;

    Responder() = default;
    explicit Responder(Sink sink) : sink_(std::move(sink)) {}
    Responder(Responder&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    // A responder dropped without an answer rejects the call with
    // "command ended without an answer", so the page is never left waiting on
    // a call that nobody holds any more.
    ~Responder();

    void resolve(Json value) { answer(Answer{std::move(value)}); }
    void reject(std::string error) { answer(std::unexpected(std::move(error))); }
    // The first answer goes to the page; later ones are ignored.
    void answer(Answer answer);
    // True while the answer is still owed.
    explicit operator bool() const { return static_cast<bool>(sink_); }

private:
    Sink sink_;
};

// A raw byte body, sent by the page instead of JSON arguments.
using RawBody = std::vector<std::uint8_t>;
// Arguments of a call: a JSON object (empty when the page sent none) or raw bytes.
using InvokeBody = std::variant<Json, RawBody>;

// One page call as the host delivers it.
struct Invoke {
    std::string command;
    InvokeBody body = Json::object();
    Responder responder;
    std::string window_label = "main";
};

class App;
using AppHandle = std::shared_ptr<App>;

// Takes a page call for the app. Returns true when it took the call (it has
// moved the responder out and now owes the answer); false leaves the call
// untouched and the host rejects it as an unknown command. Main thread; must
// not block.
using CommandHandler = std::move_only_function<bool(const AppHandle& app, Invoke& call)>;

enum class RunEvent {
    Ready,          // first event of the loop; windows exist, set-up runs right after
    ExitRequested,  // the app is about to exit (last window closed, exit requested)
    Exit,           // the loop is ending; the run function returns the exit code
};

enum class PathKind {
    Log,          // $XDG_STATE_HOME/<identifier>/logs   (~/.local/state/...)
    LocalData,    // $XDG_DATA_HOME/<identifier>         (~/.local/share/...)
    RoamingData,  // $XDG_CONFIG_HOME/<identifier>       (~/.config/...)
};

// Reads an environment variable; empty optional when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
EnvLookup process_env();

// Resolves an application folder from the XDG variables (relative values are
// ignored, as XDG asks) with the fallbacks under $HOME. The folder is not
// created. Fails when neither the variable nor HOME gives an absolute path.
std::expected<std::filesystem::path, HostError> resolve_app_path(PathKind kind, std::string_view identifier,
                                                                 const EnvLookup& env);

// Defaults: the application's own description (app_info.hpp).
struct WindowConfig {
    std::string label{kAppInfo.window.label};
    std::string title{kAppInfo.window.title};
    int width = kAppInfo.window.width;
    int height = kAppInfo.window.height;
    int min_width = kAppInfo.window.min_width;
    int min_height = kAppInfo.window.min_height;
};

struct AppConfig {
    std::string identifier{kAppInfo.identifier};
    std::string product_name{kAppInfo.product_name};
    std::string version{kAppInfo.version};
    std::vector<WindowConfig> windows{WindowConfig{}};
};

class Window {
public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;
    // Any thread. Brings the window to the front when it is visible, not
    // minimised and not already focused; otherwise leaves it as it is.
    virtual std::expected<void, HostError> set_focus() = 0;
};

// Shared values, one per type. Values are never removed, so a reference
// returned by get() stays valid as long as the registry. Any thread.
class StateRegistry {
public:
    // False (and the value is dropped) when a value of type T is already there.
    template <class T>
    bool manage(T value) {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
        if (inserted) it->second = std::make_shared<T>(std::move(value));
        return inserted;
    }

    template <class T>
    T* try_get() const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

    // `what` names the value in the error text (e.g. "sender").
    template <class T>
    std::expected<std::reference_wrapper<T>, HostError> get(std::string_view what) const {
        if (T* value = try_get<T>()) return std::ref(*value);
        return std::unexpected(HostError{"state not managed for `" + std::string(what) + "`"});
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// A plug-in: a named bundle of commands and events. The page calls a plug-in's
// command as "<plug-in name>:<command>" (e.g. "native-timers:set_timeout");
// a plug-in's events are emitted as "<plug-in name>:<event>" through
// App::emit. A plug-in is owned by the app and lives until the app ends.
class Plugin {
public:
    virtual ~Plugin() = default;
    // Any thread; constant.
    virtual std::string name() const = 0;
    // The command names it handles, without the prefix. Read once, at registration.
    virtual std::vector<std::string> commands() const { return {}; }
    // Main thread, once: at start-up before Ready for plug-ins given to the
    // Builder, or inside App::register_plugin for those added while running.
    // An error aborts start-up (or the registration).
    virtual std::expected<void, HostError> setup(const AppHandle& app) {
        (void)app;
        return {};
    }
    // Main thread; must not block. Called only for the commands listed; the
    // plug-in owns the call and answers it (from any thread).
    virtual void invoke(Invoke call) { call.responder.reject("command " + call.command + " not implemented"); }
    // Main thread: every run event, after the app's run-event handler.
    virtual void on_run_event(const AppHandle& app, RunEvent event) {
        (void)app;
        (void)event;
    }
};

// The running application, as command bodies, plug-ins and workers see it.
// Shared through AppHandle; cheap to copy the handle.
class App : public std::enable_shared_from_this<App> {
public:
    virtual ~App() = default;

    const AppConfig& config() const { return config_; }
    StateRegistry& state() { return state_; }

    // Any thread. Sends a named event with a JSON payload to every window.
    // Fails, with a text for the caller's log line, when no page can receive
    // it (none loaded yet, or one reloading); an event the host accepted but
    // could not deliver later is logged by the host itself.
    virtual std::expected<void, HostError> emit(std::string_view event, Json payload) = 0;
    // Any thread. The window with this label, or nullptr.
    virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
    // Any thread. The application's log / local-data / roaming-data folder
    // (not created here).
    std::expected<std::filesystem::path, HostError> path(PathKind kind) const {
        return resolve_app_path(kind, config_.identifier, env_);
    }
    // Main thread. Adds a plug-in while running: runs its setup(), then routes
    // its commands. Fails when the name is taken or setup() fails.
    std::expected<void, HostError> register_plugin(std::unique_ptr<Plugin> plugin);
    // Any thread. Runs `task` on the main thread, in posting order.
    virtual void run_on_main(std::move_only_function<void()> task) = 0;
    // Any thread. Asks the loop to exit: ExitRequested, then Exit, then the
    // run function returns `code`.
    virtual void request_exit(int code) = 0;

    AppHandle handle() { return shared_from_this(); }

protected:
    App(AppConfig config, EnvLookup env) : config_(std::move(config)), env_(std::move(env)) {}

    // For backends, main thread: route one page call to a plug-in (by its
    // "<name>:" prefix) or to the command handler; unknown commands are
    // rejected with "command <name> not found".
    void dispatch(Invoke call);
    // For backends, main thread: the app's handler, then every plug-in.
    void deliver_run_event(RunEvent event);
    // For backends, main thread, before Ready: set up the builder's plug-ins.
    std::expected<void, HostError> setup_plugins();
    // For backends, main thread, after Ready: the set-up hook.
    std::expected<void, std::string> run_setup_hook();

    friend class Builder;
    struct Parts;
    void adopt(Parts parts);

private:
    AppConfig config_;
    EnvLookup env_;
    StateRegistry state_;
    std::mutex plugins_mutex_;  // protects plugins_ and routes_
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::unordered_map<std::string, Plugin*> routes_;  // "<plugin>:<command>" -> plug-in
    std::vector<std::unique_ptr<Plugin>> pending_plugins_;
    CommandHandler command_handler_;
    std::move_only_function<std::expected<void, std::string>(AppHandle)> setup_hook_;
    std::move_only_function<void(const AppHandle&, RunEvent)> run_event_handler_;
};

using SetupHook = std::move_only_function<std::expected<void, std::string>(AppHandle)>;
using RunEventHandler = std::move_only_function<void(const AppHandle&, RunEvent)>;

// Collects what the app is built from; a backend's run/create function takes it.
class Builder {
public:
    explicit Builder(AppConfig config = {}) : config_(std::move(config)) {}

    // Plug-ins are set up in the order given, before Ready.
    Builder& plugin(std::unique_ptr<Plugin> plugin);
    // One value per type; a second value of the same type is ignored.
    template <class T>
    Builder& manage(T value) {
        state_values_.push_back([v = std::make_shared<T>(std::move(value))](StateRegistry& r) mutable {
            r.manage<T>(std::move(*v));
        });
        return *this;
    }
    // Runs once on the main thread after Ready; an error stops the app with
    // "Failed to setup app: " and the error.
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(CommandHandler handler);
    Builder& on_run_event(RunEventHandler handler);
    Builder& env(EnvLookup env);

    const AppConfig& config() const { return config_; }

    // For backends: moves everything into the app.
    void build_into(App& app);
    EnvLookup take_env() { return env_ ? std::move(env_) : process_env(); }

private:
    AppConfig config_;
    EnvLookup env_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::vector<std::function<void(StateRegistry&)>> state_values_;
    SetupHook setup_;
    CommandHandler handler_;
    RunEventHandler run_event_handler_;
};

struct App::Parts {
    std::vector<std::unique_ptr<Plugin>> plugins;
    CommandHandler handler;
    SetupHook setup;
    RunEventHandler run_event_handler;
};

}  // namespace qv::host

// The rest of the public surface: reading call arguments, and the two
// backends without a window (the headless host and the in-memory one tests
// drive). The window host is platform/host/gtk.
#include "platform/host/fake_host.hpp"      // IWYU pragma: export
#include "platform/host/headless_host.hpp"  // IWYU pragma: export
#include "platform/host/json_args.hpp"      // IWYU pragma: export
#include "platform/host/json_limits.hpp"    // IWYU pragma: export
