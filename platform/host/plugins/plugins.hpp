#pragma once
// The plug-ins the page uses, as host plug-ins. The page calls them through
// the window host as "plugin:<name>|<command>", which the host routes to
// "<name>:<command>" after its permission check.
//
//   store          key-value store files shared by page and back end
//   event          listen / unlisten / emit from the page
//   app            name, version, identifier, host version
//   deep-link      the current link of the "quorvalune" scheme; announces later ones
//   opener         open_url for mailto:, tel:, http(s) URLs, with xdg-open
//   os             os_type, platform, arch, version, family, locale, exe_extension
//   process        restart
//   single-instance  one running instance per user; later starts hand over
//
// Store commands take {"path": file name} plus, per command:
//   load {options?: {autoSave?: true | false | ms}}   -> null (opens the shared instance)
//   get_store -> whether it is open     get/has/delete {key}  -> value or null / bool / bool
//   set {key, value} -> null            keys, values, entries ([[k, v]...]), length
//   clear, reset, save, reload -> null
//   set_member {key, member, value} / delete_member {key, member} -> null: one member
//     of the object under `key`, changed atomically under the store's lock
// Automatic saving is on (100 ms) unless a load turns it off.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/host.hpp"
#include "platform/host/plugins/app_info.hpp"
#include "platform/host/plugins/single_instance.hpp"
#include "platform/host/plugins/store.hpp"

namespace qv::host::plugins {

// A plug-in whose commands are plain functions answered at once.
class CommandPlugin : public Plugin {
public:
    using Command = std::function<Answer(const Json& args)>;

    explicit CommandPlugin(std::string name) : name_(std::move(name)) {}
    void add(std::string command, Command fn) { commands_.emplace(std::move(command), std::move(fn)); }

    std::string name() const override { return name_; }
    std::vector<std::string> commands() const override;
    void invoke(Invoke call) override;

private:
    std::string name_;
    std::map<std::string, Command, std::less<>> commands_;
};

// --- deep links -----------------------------------------------------------

// Kept in managed state by the deep-link plug-in.
class DeepLinks {
public:
    static constexpr std::string_view kNewUrlEvent = "deep-link://new-url";
    // Links kept while the page does not listen yet; past this the oldest goes.
    static constexpr std::size_t kMaxKept = 8;

    explicit DeepLinks(std::string scheme) : scheme_(std::move(scheme)) {}
    bool is_app_link(std::string_view url) const;
    // `argv` starts with the program path; only a single argument that is a
    // link of the app's scheme is taken. Returns the links taken (empty: none).
    std::vector<std::string> take_arguments(const std::vector<std::string>& argv);
    std::optional<std::vector<std::string>> current() const;

    // Announces `links` to the page as kNewUrlEvent while it listens for that
    // event; before it does, keeps them (logged at debug) for deliver_kept().
    // Main thread.
    void announce(const AppHandle& app, std::vector<std::string> links);
    // The page's listener `id` for kNewUrlEvent came or went. Any thread.
    void listener_added(std::uint64_t id);
    void listener_removed(std::uint64_t id);
    // Announces what was kept, in arrival order, once the page listens. Main thread.
    void deliver_kept(const AppHandle& app);

private:
    std::string scheme_;
    mutable std::mutex mutex_;  // guards everything below
    std::optional<std::vector<std::string>> current_;
    std::vector<std::uint64_t> listeners_;
    std::deque<std::vector<std::string>> kept_;
};
struct DeepLinkState {
    std::shared_ptr<DeepLinks> links;
};

// `argv`: this process's own arguments; a link among them is the current one.
std::unique_ptr<Plugin> make_deep_link_plugin(std::vector<std::string> argv = {});

// The running instance's answer to a later start: the deep-link plug-in (when
// registered) takes the arguments and announces a link to the page as
// "deep-link://new-url"; then the window "main" is brought to the front.
// Main thread.
void on_second_instance(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// --- single instance ------------------------------------------------------

using SecondInstanceHandler =
    std::function<void(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;

struct SingleInstanceOptions {
    SingleInstance::Options instance{SingleInstance::default_dir()};
    std::vector<std::string> argv;  // this start's arguments, handed over when another instance runs
    // Called when this start handed over; the default flushes the standard
    // streams and ends the process at once with exit code 0.
    std::function<void()> on_handed_over;
};

// Set-up claims the instance; when another one runs, hands this start's
// arguments to it and ends the process (exit code 0). Later starts reach
// `handler` on the main thread.
std::unique_ptr<Plugin> make_single_instance_plugin(SingleInstanceOptions options,
                                                    SecondInstanceHandler handler = on_second_instance);

// --- the rest ---------------------------------------------------------------

// Kept in managed state by the store plug-in so the back end opens the same
// instances as the page.
struct StoreState {
    std::shared_ptr<StoreRegistry> registry;
};
// Files live in the roaming data folder, unless `dir` is given. Automatic
// saves wait on `clock` (null: real time). Destroying the plug-in writes the
// pending automatic saves and waits for every write it started.
std::unique_ptr<Plugin> make_store_plugin(std::optional<std::filesystem::path> dir = std::nullopt,
                                          runtime::Clock* clock = nullptr);

std::unique_ptr<Plugin> make_event_plugin();
std::unique_ptr<Plugin> make_app_plugin();

using Launcher = std::function<std::expected<void, std::string>(const std::string& url)>;
bool opener_allows(std::string_view url);
// The default launcher runs xdg-open with the URL as its one argument.
std::expected<void, std::string> launch_with_desktop(const std::string& url);
std::unique_ptr<Plugin> make_opener_plugin(Launcher launcher = launch_with_desktop);

Json os_info();
std::unique_ptr<Plugin> make_os_plugin();

// The running program's file, as it was when first asked (an update renamed
// over it later is what this path then names). Any thread.
std::filesystem::path running_program();

// "restart" asks the app to exit and, at Exit, starts the program again
// with `argv` (through `restart`, which by default replaces the process with
// the program file at running_program(), so an installed update starts).
std::unique_ptr<Plugin> make_process_plugin(std::vector<std::string> argv,
                                            std::function<void(const std::vector<std::string>&)> restart = {});

// The plug-ins the window host offers the page (all but the updater, which
// the set-up step registers): single instance (when `single_instance`),
// opener, deep link, os, store, process, app and event. `argv`: this start's
// arguments.
std::vector<std::unique_ptr<Plugin>> page_plugins(const std::vector<std::string>& argv, bool single_instance = true);

}  // namespace qv::host::plugins
