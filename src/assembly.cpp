#include "src/assembly.hpp"

#include "platform/host/gtk/gtk.hpp"
#include "platform/host/headless_host.hpp"
#include "platform/host/plugins/plugins.hpp"
#include "platform/log/log.hpp"
#include "plugins/native-timers/native_timers.hpp"
#include "src/app.hpp"
#include "src/commands.hpp"
#include "src/image_cache/image_cache.hpp"

namespace qv::shell {

int run_app(const std::vector<std::string>& args, bool headless) {
    AppParts parts;
    if (auto logging = init_logging(parts.config, host::process_env(),
                                    headless ? log::Console::Stderr : log::Console::Stdout);
        !logging)
        log::error(log::target::app, "Failed to open log file: {}", logging.error());

    // The application context (configuration, the embedded page with its
    // security policy and grants) is built on a thread with a large stack.
    host::gtk::GtkOptions window_options;
    if (auto failed = build_app_context([&] {
            parts.config = host::AppConfig{};
            if (!headless) window_options = host::gtk::options_from(args, host::process_env());
        }))
        return *failed;

    // The page's plug-ins (one running instance only for the window: headless
    // runs may be many) and the timers, which run on the command runtime.
    parts.plugins = host::plugins::page_plugins(args, !headless);
    parts.plugins.push_back(native_timers::native_timers_init(command_runtime()));
    parts.workers.updater = [](const host::AppHandle& app) -> std::expected<void, std::string> {
        if (auto ok = app->register_plugin(host::plugins::make_updater_plugin()); !ok)
            return std::unexpected(ok.error().message);
        return {};
    };

    // The artwork cache comes up in set-up, under the local data folder; a
    // cache that cannot be created stops start-up. The media controls take
    // it over once they exist; until then managed state keeps it.
    parts.workers.media_controls = [](const host::AppHandle& app) -> std::expected<void, std::string> {
        auto cache = image_cache::image_cache_new(*app);
        if (!cache) return std::unexpected(cache.error().display());
        app->state().manage(std::move(*cache));
        return {};
    };

    if (headless) return host::run_headless(assemble_app(std::move(parts)));
    return host::gtk::run_gtk(assemble_app(std::move(parts)), std::move(window_options));
}

}  // namespace qv::shell
