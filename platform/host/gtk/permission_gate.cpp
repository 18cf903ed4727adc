/*
 * Decides whether a call from the page may reach the host. check first compares the caller's
 * window and origin with the one permitted page, then sends commands starting with "plugin:"
 * through granted, which searches a constant table; other commands pass once the caller matches.
 * The only state is the page origin set at construction. origin_of reduces a URL to the lower-case
 * form that such an exact comparison needs.
 */
#include "platform/host/gtk/permission_gate.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace qv::host::gtk {
namespace {

struct Grant {
    std::string_view plugin;
    // Where a list spans several literals, the blank before a closing quote keeps two neighbouring
    // words from fusing into one.
    std::string_view commands;  // blank-separated
};

// The page's capability for the window "main". Plug-ins the host does not
// have (websocket, http, shell, fs; logging goes through the back end's own
// facade) are granted nothing.
constexpr std::array<Grant, 17> kGrants{{
    {"app", "identifier name version host_version"},
    // The signed-in user's tokens in the protected storage.
    {"auth-tokens", "delete read save"},
    {"deep-link", "get_current"},
    {"event", "emit emit_to listen unlisten"},
    {"image", "from_bytes from_path new rgba size"},
    {"menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
     "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
     "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
    {"native-timers", "clear_interval clear_timeout set_interval set_timeout"},
    {"opener", "open_url reveal_item_in_dir"},
    {"os", "arch exe_extension family locale os_type platform version"},
    {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
    {"process", "restart"},
    {"resources", "close"},
    // set_member/delete_member: the atomic one-entry update shared with the back end.
    {"store",
     "clear delete entries get get_store has keys length load reload reset save set values set_member "
     "delete_member"},
    {"tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_menu set_show_menu_on_left_click "
     "set_temp_dir_path set_title set_tooltip set_visible"},
    {"updater", "check download download_and_install install"},
    {"webview", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
    {"window",
     "available_monitors current_monitor cursor_position get_all_windows inner_position inner_size "
     "internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled is_focused is_fullscreen "
     "is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible monitor_from_point "
     "outer_position outer_size primary_monitor scale_factor theme title"},
}};

// Compares whole words, so "get" does not match "get_store". For "delete read save" and "read",
// "delete" fails, seven characters are dropped, and "read" then matches.
bool contains_word(std::string_view words, std::string_view word) {
    while (!words.empty()) {
        const auto space = words.find(' ');
        if (words.substr(0, space) == word) return true;
        if (space == std::string_view::npos) break;
        words.remove_prefix(space + 1);
    }
    return false;
}

}  // namespace

// check compares this text byte for byte, so upper case or a trailing slash here would refuse a
// caller origin in origin_of's form.
PermissionGate::PermissionGate(std::string page_origin) : page_origin_(std::move(page_origin)) {}

bool PermissionGate::granted(std::string_view command) {
    constexpr std::string_view prefix = "plugin:";
    if (!command.starts_with(prefix)) return false;
    command.remove_prefix(prefix.size());
    const auto bar = command.find('|');
    // Both halves must be non-empty: "store|" has its bar at 5 and size 6, so it is refused, as
    // are "store" and "|get".
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == command.size()) return false;
    const auto plugin = command.substr(0, bar);
    const auto name = command.substr(bar + 1);
    return std::ranges::any_of(kGrants, [&](const Grant& g) {
        return !g.plugin.empty() && g.plugin == plugin && contains_word(g.commands, name);
    });
}

std::expected<void, std::string> PermissionGate::check(std::string_view command, const Caller& caller) const {
    // The caller is tested before the command, so even an unprefixed command is refused from
    // another window or origin.
    if (caller.window_label != "main" || caller.origin != page_origin_) {
        return std::unexpected("Command " + std::string(command) +
                               " not allowed: only the embedded page of the window \"main\" may call the host");
    }
    if (command.starts_with("plugin:") && !granted(command)) {
        return std::unexpected("Command " + std::string(command) + " not allowed by the page's permissions");
    }
    return {};
}

std::string origin_of(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return {};
    const auto rest = url.substr(colon + 3);
    const auto end = rest.find_first_of("/?#");
    const auto host = rest.substr(0, end);
    // In "app@host" the text before the sign is user information, not the host, so such a URL
    // yields no origin.
    if (host.empty() || host.find('@') != std::string_view::npos) return {};
    std::string origin(url.substr(0, colon + 3));
    origin += host;
    for (char& c : origin) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return origin;
}

}  // namespace qv::host::gtk
