#include "platform/host/plugins/plugins.hpp"

#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/host/host.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

extern char** environ;

namespace qv::host::plugins {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The page's arguments are a JSON object; a raw body is refused.
const Json* json_args(const Invoke& call) { return std::get_if<Json>(&call.body); }

std::optional<std::string> string_arg(const Json& args, const char* name) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Answer invalid(std::string_view arg, std::string_view command) {
    return std::unexpected(invalid_args_text(arg, command));
}

}  // namespace

// --- CommandPlugin ----------------------------------------------------------

std::vector<std::string> CommandPlugin::commands() const {
    std::vector<std::string> out;
    for (const auto& [name, fn] : commands_) out.push_back(name);
    return out;
}

void CommandPlugin::invoke(Invoke call) {
    const auto colon = call.command.find(':');
    const std::string command = colon == std::string::npos ? call.command : call.command.substr(colon + 1);
    auto it = commands_.find(command);
    if (it == commands_.end()) return call.responder.reject("command " + call.command + " not found");
    const Json* args = json_args(call);
    if (!args) return call.responder.reject("command " + call.command + " takes JSON arguments");
    try {
        call.responder.answer(it->second(*args));
    } catch (const std::exception& e) {
        call.responder.reject(e.what());
    }
}

// --- deep links -------------------------------------------------------------

bool DeepLinks::is_app_link(std::string_view url) const {
    const auto colon = url.find(':');
    return colon != std::string_view::npos && colon + 1 < url.size() && lower(url.substr(0, colon)) == lower(scheme_);
}

std::vector<std::string> DeepLinks::take_arguments(const std::vector<std::string>& argv) {
    if (argv.size() != 2 || !is_app_link(argv[1])) return {};
    std::vector<std::string> links{argv[1]};
    std::lock_guard lock(mutex_);
    current_ = links;
    return links;
}

std::optional<std::vector<std::string>> DeepLinks::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void DeepLinks::announce(const AppHandle& app, std::vector<std::string> links) {
    {
        std::lock_guard lock(mutex_);
        if (listeners_.empty()) {
            kept_.push_back(std::move(links));
            if (kept_.size() > kMaxKept) kept_.pop_front();
            log::debug(log::target::app, "Deep link kept until the page listens for {} ({} kept)", kNewUrlEvent,
                       kept_.size());
            return;
        }
    }
    if (auto sent = app->emit(kNewUrlEvent, Json(links)); !sent)
        log::error(log::target::app, "Failed to emit {} event: {}", kNewUrlEvent, sent.error().message);
}

void DeepLinks::listener_added(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(id);
}

void DeepLinks::listener_removed(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase(listeners_, id);
}

void DeepLinks::deliver_kept(const AppHandle& app) {
    std::deque<std::vector<std::string>> kept;
    {
        std::lock_guard lock(mutex_);
        if (listeners_.empty()) return;
        kept.swap(kept_);
    }
    if (!kept.empty()) log::debug(log::target::app, "The page listens: {} kept deep link(s) delivered", kept.size());
    for (auto& links : kept) announce(app, std::move(links));
}

namespace {

class DeepLinkPlugin final : public CommandPlugin {
public:
    explicit DeepLinkPlugin(std::vector<std::string> argv)
        : CommandPlugin("deep-link"), links_(std::make_shared<DeepLinks>(std::string(kAppInfo.deep_link_scheme))) {
        links_->take_arguments(argv);
        add("get_current", [links = links_](const Json&) -> Answer {
            auto current = links->current();
            return current ? Json(*current) : Json(nullptr);
        });
    }
    std::expected<void, HostError> setup(const AppHandle& app) override {
        app->state().manage(DeepLinkState{links_});
        return {};
    }

private:
    std::shared_ptr<DeepLinks> links_;
};

}  // namespace

std::unique_ptr<Plugin> make_deep_link_plugin(std::vector<std::string> argv) {
    return std::make_unique<DeepLinkPlugin>(std::move(argv));
}

void on_second_instance(const AppHandle& app, const std::vector<std::string>& args, const std::string&) {
    if (auto* state = app->state().try_get<DeepLinkState>()) {
        auto links = state->links->take_arguments(args);
        if (!links.empty()) state->links->announce(app, std::move(links));
    }
    if (auto window = app->get_window("main")) (void)window->set_focus();
}

// --- single instance ------------------------------------------------------

namespace {

class SingleInstancePlugin final : public Plugin {
public:
    SingleInstancePlugin(SingleInstanceOptions options, SecondInstanceHandler handler)
        : options_(std::move(options)), handler_(std::move(handler)) {}

    std::string name() const override { return "single-instance"; }

    std::expected<void, HostError> setup(const AppHandle& app) override {
        std::weak_ptr<App> weak = app;
        auto handler = handler_;
        auto acquired = SingleInstance::acquire(options_.instance, options_.argv,
                                                [weak, handler](std::vector<std::string> args, std::string cwd) {
                                                    auto app = weak.lock();
                                                    if (!app) return;
                                                    app->run_on_main([weak, handler, args = std::move(args),
                                                                      cwd = std::move(cwd)] {
                                                        if (auto a = weak.lock()) handler(a, args, cwd);
                                                    });
                                                });
        if (!acquired) {
            log::warn(log::target::app, "{}", acquired.error());
            return std::unexpected(HostError{"single instance: " + acquired.error()});
        }
        if (!*acquired) {
            if (options_.on_handed_over) {
                options_.on_handed_over();
            } else {
                // Nothing of this start is worth keeping: end before any
                // worker or window exists.
                std::fflush(stdout);
                std::fflush(stderr);
                std::_Exit(0);
            }
            return {};
        }
        instance_ = std::move(*acquired);
        return {};
    }

    void on_run_event(const AppHandle&, RunEvent event) override {
        if (event == RunEvent::Exit) instance_.reset();  // later starts run on their own
    }

private:
    SingleInstanceOptions options_;
    SecondInstanceHandler handler_;
    std::unique_ptr<SingleInstance> instance_;
};

}  // namespace

std::unique_ptr<Plugin> make_single_instance_plugin(SingleInstanceOptions options, SecondInstanceHandler handler) {
    return std::make_unique<SingleInstancePlugin>(std::move(options), std::move(handler));
}

// --- store ------------------------------------------------------------------

namespace {

class StorePlugin final : public Plugin {
public:
    StorePlugin(std::optional<std::filesystem::path> dir, runtime::Clock& clock)
        : dir_(std::move(dir)), timers_(clock, "store-autosave") {}

    // Nothing of the plug-in writes after this: the file commands still
    // queued run and their thread is joined, pending automatic saves are
    // written now, and the timer queue's destructor waits for one that is
    // running.
    ~StorePlugin() override {
        file_work_.reset();
        if (registry_) registry_->close();
    }

    // An exiting app may end its process without destroying anything (a
    // restart replaces it): every store with unsaved changes is written now.
    void on_run_event(const AppHandle&, RunEvent event) override {
        if (event == RunEvent::Exit && registry_) registry_->close();
    }

    std::string name() const override { return "store"; }
    std::vector<std::string> commands() const override {
        return {"load", "get_store", "get", "has", "set", "delete", "keys", "values", "entries", "length",
                "clear", "reset", "save", "reload", "set_member", "delete_member"};
    }

    std::expected<void, HostError> setup(const AppHandle& app) override {
        std::filesystem::path dir;
        if (dir_) {
            dir = *dir_;
        } else {
            auto roaming = app->path(PathKind::RoamingData);
            if (!roaming) return std::unexpected(roaming.error());
            dir = *roaming;
        }
        registry_ = std::make_shared<StoreRegistry>(dir, timers_);
        app->state().manage(StoreState{registry_});
        return {};
    }

    void invoke(Invoke call) override {
        const auto colon = call.command.find(':');
        const std::string command = call.command.substr(colon + 1);
        const Json* args = json_args(call);
        if (!args) return call.responder.reject("command " + call.command + " takes JSON arguments");
        nlohmann::json plain = nlohmann::json::parse(args->dump());
        if (command == "save" || command == "reload" || command == "load") {
            // File work stays off the main thread, in the order of the calls.
            file_work_->post([registry = registry_, command, plain = std::move(plain),
                              responder = std::move(call.responder)]() mutable {
                auto result = registry->handle(command, plain);
                if (result) {
                    responder.resolve(Json::parse(result->dump()));
                } else {
                    responder.reject(result.error());
                }
            });
            return;
        }
        auto result = registry_->handle(command, plain);
        if (!result) return call.responder.reject(result.error());
        call.responder.resolve(Json::parse(result->dump()));
    }

private:
    std::optional<std::filesystem::path> dir_;
    runtime::TimerQueue timers_;  // automatic saves; outlives registry_->close()
    std::shared_ptr<StoreRegistry> registry_;
    std::unique_ptr<runtime::BlockingPool> file_work_ = std::make_unique<runtime::BlockingPool>("store-files", 1);
};

}  // namespace

std::unique_ptr<Plugin> make_store_plugin(std::optional<std::filesystem::path> dir, runtime::Clock* clock) {
    return std::make_unique<StorePlugin>(std::move(dir), clock ? *clock : runtime::SystemClock::instance());
}

// --- event, app ---------------------------------------------------------------

namespace {

class EventPlugin final : public CommandPlugin {
public:
    EventPlugin() : CommandPlugin("event") {}
    std::expected<void, HostError> setup(const AppHandle& app) override {
        std::weak_ptr<App> weak = app;
        // The page keeps its own handlers; listen hands out ids for unlisten.
        add("listen", [this, weak](const Json& args) -> Answer {
            const auto event = string_arg(args, "event");
            if (!event) return invalid("event", "listen");
            const std::uint64_t id = next_id_++;
            // Deep links that came before the page listened follow its answer.
            if (*event == DeepLinks::kNewUrlEvent)
                if (auto a = weak.lock())
                    if (auto* links = a->state().try_get<DeepLinkState>()) {
                        links->links->listener_added(id);
                        a->run_on_main([weak, kept = links->links] {
                            if (auto app = weak.lock()) kept->deliver_kept(app);
                        });
                    }
            return Json(id);
        });
        add("unlisten", [weak](const Json& args) -> Answer {
            if (string_arg(args, "event") == std::string(DeepLinks::kNewUrlEvent) && args.contains("eventId") &&
                args["eventId"].is_number_unsigned())
                if (auto a = weak.lock())
                    if (auto* links = a->state().try_get<DeepLinkState>())
                        links->links->listener_removed(args["eventId"].get<std::uint64_t>());
            return Json(nullptr);
        });
        auto emit = [weak](const Json& args) -> Answer {
            auto event = string_arg(args, "event");
            if (!event) return invalid("event", "emit");
            // The page asked: a failed emit is its answer.
            if (auto a = weak.lock()) {
                if (auto sent = a->emit(*event, args.contains("payload") ? args["payload"] : Json(nullptr)); !sent)
                    return std::unexpected(sent.error().message);
            }
            return Json(nullptr);
        };
        add("emit", emit);
        add("emit_to", emit);
        return {};
    }
    std::vector<std::string> commands() const override { return {"listen", "unlisten", "emit", "emit_to"}; }

private:
    std::uint64_t next_id_ = 1;  // main thread only
};

}  // namespace

std::unique_ptr<Plugin> make_event_plugin() { return std::make_unique<EventPlugin>(); }

std::unique_ptr<Plugin> make_app_plugin() {
    auto plugin = std::make_unique<CommandPlugin>("app");
    plugin->add("name", [](const Json&) -> Answer { return Json(kAppInfo.product_name); });
    plugin->add("version", [](const Json&) -> Answer { return Json(kAppInfo.version); });
    plugin->add("identifier", [](const Json&) -> Answer { return Json(kAppInfo.identifier); });
    plugin->add("host_version", [](const Json&) -> Answer { return Json(kHostVersion); });
    return plugin;
}

// --- opener -------------------------------------------------------------------

bool opener_allows(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    const auto scheme = lower(url.substr(0, colon));
    const auto rest = url.substr(colon + 1);
    if (scheme == "mailto" || scheme == "tel") return !rest.empty();
    if (scheme == "http" || scheme == "https") return rest.starts_with("//") && rest.size() > 2;
    return false;
}

std::expected<void, std::string> launch_with_desktop(const std::string& url) {
    char program[] = "xdg-open";
    std::vector<char*> argv{program, const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, program, nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return std::unexpected("Failed to open " + url + ": " + std::strerror(rc));
    // Reaps the launcher once it exits.
    runtime::spawn_thread({"opener-reap", std::string(log::target::app), "wait for xdg-open"}, [pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

std::unique_ptr<Plugin> make_opener_plugin(Launcher launcher) {
    auto plugin = std::make_unique<CommandPlugin>("opener");
    plugin->add("open_url", [launcher = std::move(launcher)](const Json& args) -> Answer {
        auto url = string_arg(args, "url");
        if (!url) return invalid("url", "open_url");
        if (args.contains("with") && !args["with"].is_null()) {
            return std::unexpected(std::string("Opening with a chosen program is not allowed"));
        }
        if (!opener_allows(*url)) return std::unexpected("Not allowed to open url " + *url);
        auto opened = launcher(*url);
        if (!opened) return std::unexpected(opened.error());
        return Json(nullptr);
    });
    return plugin;
}

// --- os -------------------------------------------------------------------------

Json os_info() {
    struct utsname u {};
    ::uname(&u);
    std::string locale;
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (v && *v) {
            locale = v;
            break;
        }
    }
    // "de_DE.UTF-8" -> "de-DE"; "C" and "POSIX" -> "en-US".
    locale = locale.substr(0, locale.find_first_of(".@"));
    for (char& c : locale) {
        if (c == '_') c = '-';
    }
    if (locale.empty() || locale == "C" || locale == "POSIX") locale = "en-US";
    Json info = Json::object();
    info["os_type"] = "linux";
    info["platform"] = "linux";
    info["family"] = "unix";
    info["arch"] = u.machine;
    info["version"] = u.release;
    info["locale"] = locale;
    info["exe_extension"] = "";
    info["eol"] = "\n";
    return info;
}

std::unique_ptr<Plugin> make_os_plugin() {
    auto plugin = std::make_unique<CommandPlugin>("os");
    for (const char* key : {"os_type", "platform", "family", "arch", "version", "locale", "exe_extension"}) {
        plugin->add(key, [key](const Json&) -> Answer { return os_info()[key]; });
    }
    return plugin;
}

// --- process, updater -------------------------------------------------------------

std::filesystem::path running_program() {
    // Read once: after an update is renamed over the file, /proc/self/exe
    // names the old, deleted one.
    static const std::filesystem::path program = [] {
        std::error_code ec;
        auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::filesystem::path("/proc/self/exe") : path;
    }();
    return program;
}

namespace {

void exec_self(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(running_program().c_str(), args.data());
}

class ProcessPlugin final : public CommandPlugin {
public:
    ProcessPlugin(std::vector<std::string> argv, std::function<void(const std::vector<std::string>&)> restart)
        : CommandPlugin("process"), argv_(std::move(argv)), restart_(restart ? std::move(restart) : exec_self) {
        (void)running_program();  // resolved before anything can replace the file
    }

    std::expected<void, HostError> setup(const AppHandle& app) override {
        std::weak_ptr<App> weak = app;
        add("restart", [this, weak](const Json&) -> Answer {
            requested_ = true;
            if (auto a = weak.lock()) a->request_exit(0);
            return Json(nullptr);
        });
        return {};
    }
    std::vector<std::string> commands() const override { return {"restart"}; }
    void on_run_event(const AppHandle&, RunEvent event) override {
        if (event == RunEvent::Exit && requested_) restart_(argv_);
    }

private:
    std::vector<std::string> argv_;
    std::function<void(const std::vector<std::string>&)> restart_;
    bool requested_ = false;  // main thread only
};

}  // namespace

std::unique_ptr<Plugin> make_process_plugin(std::vector<std::string> argv,
                                            std::function<void(const std::vector<std::string>&)> restart) {
    return std::make_unique<ProcessPlugin>(std::move(argv), std::move(restart));
}

std::vector<std::unique_ptr<Plugin>> page_plugins(const std::vector<std::string>& argv, bool single_instance) {
    std::vector<std::unique_ptr<Plugin>> out;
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
    out.push_back(make_event_plugin());
    return out;
}

}  // namespace qv::host::plugins
