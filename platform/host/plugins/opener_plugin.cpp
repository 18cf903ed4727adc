// "opener": web, mail and phone links, opened by the desktop.
#include "platform/host/plugins/plugins.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "platform/host/plugins/plugin_args.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

extern char** environ;

namespace qv::host::plugins {

using detail::invalid;
using detail::lower;
using detail::string_arg;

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
    // The URL is one argument of its own and no shell is involved, so spaces or shell characters
    // in it are not interpreted. The list must end with a null pointer.
    std::vector<char*> argv{program, const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, program, nullptr, nullptr, argv.data(), environ);
    // posix_spawnp returns the error number instead of setting errno. Success means only that the
    // launcher started; its exit status is not reported.
    if (rc != 0) return std::unexpected("Failed to open " + url + ": " + std::strerror(rc));
    // Reaps the launcher once it exits.
    runtime::spawn_thread({"opener-reap", std::string(log::target::app), "wait for xdg-open"}, [pid] {
        int status = 0;
        // A signal can interrupt the wait, which is then repeated; any other failure ends the
        // loop.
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
        // A null "with" counts as absent.
        if (args.contains("with") && !args["with"].is_null()) {
            return std::unexpected(std::string("Opening with a chosen program is not allowed"));
        }
        if (!opener_allows(*url)) return std::unexpected("Not allowed to open url " + *url);
        // Reached only after the allow list has passed the URL; a launch failure becomes the
        // page's answer.
        auto opened = launcher(*url);
        if (!opened) return std::unexpected(opened.error());
        return Json(nullptr);
    });
    return plugin;
}

}  // namespace qv::host::plugins
