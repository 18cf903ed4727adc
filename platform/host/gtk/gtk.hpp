#pragma once
// The window host: a GTK 3 window with a WebKitGTK web view that shows the
// page from the executable's embedded table, carries the page's calls to the
// app and the app's events to the page.
//
// The page is served under kPageOrigin. Page calls arrive through the script
// message handler "quorvalune" as the JSON text {"cmd": name, "args": {...}}
// and are answered with {"ok": true, "value": v} or {"ok": false, "error": text}.
// "plugin:<name>|<command>" calls are checked against the page's grants and
// routed to the plug-in "<name>" as "<name>:<command>"; other names go to the
// app's command handler. Events reach the page as a call of
// window.__QUORVALUNE_EVENT__(name, payload) when the page has installed it.

#include <string>
#include <string_view>
#include <vector>

#include "platform/host/gtk/csp.hpp"
#include "platform/host/gtk/embedded_page.hpp"
#include "platform/host/gtk/permission_gate.hpp"
#include "platform/host/host.hpp"

namespace qv::host::gtk {

inline constexpr std::string_view kPageScheme = "quorvalune-page";
inline constexpr std::string_view kPageOrigin = "quorvalune-page://app";
inline constexpr std::string_view kMessageHandler = "quorvalune";

struct GtkOptions {
    // Lets WebKitWebDriver drive the window (the "--automation" start flag).
    bool automation = false;
    // Service origins the page may reach (content security policy).
    std::vector<std::string> service_origins;
    // The page's start path.
    std::string start_path = "/index.html";
    // Draws the page with the GPU (WebKit's accelerated compositing, on
    // demand) instead of in software with damage rectangles.
    // QUORVALUNE_GPU_COMPOSITING=1 turns it on; see the host's window set-up.
    bool gpu_compositing = false;
    // Settings placed into the page before its script runs
    // (window.__QUORVALUNE_CONFIG__), as a JSON object text; empty: none, the
    // page keeps the settings it was built with.
    std::string page_config;
};

// Options from the start arguments ("--automation") and the environment
// (QUORVALUNE_SERVICE_ORIGINS, added to the build's QV_SERVICE_ORIGINS;
// QUORVALUNE_SERVICE_URL, a music service's web root that the page then uses
// for its web API, pictures and search, and whose origin it may reach;
// QUORVALUNE_GPU_COMPOSITING=1).
GtkOptions options_from(const std::vector<std::string>& argv, const EnvLookup& env);

// The page's search settings {"HOST", "PORT", "TLS"} for a service web root
// that answers search itself ("http://127.0.0.1:41234" gives 127.0.0.1, 41234,
// false; without a port, 80 or 443 by the scheme); null for an address that
// is not http(s) with a host and a valid port.
nlohmann::json search_settings(std::string_view root);

// Runs the app on the calling thread, which becomes its main thread: sets up
// the plug-ins, opens the window "main", delivers Ready, runs the set-up hook
// and the GTK loop until the app exits. Returns the exit code; a failed
// plug-in set-up or set-up hook writes its message to standard error and
// returns 1. Needs a display.
int run_gtk(Builder builder, GtkOptions options = {});

}  // namespace qv::host::gtk
