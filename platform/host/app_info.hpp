#pragma once
// The application's fixed description: names, version, its one window and
// its link scheme. The host's AppConfig defaults and the app plug-in's
// answers both come from here.

#include <string_view>

namespace qv::host {

struct WindowInfo {
    std::string_view label;
    std::string_view title;
    int width;
    int height;
    int min_width;
    int min_height;
};

struct AppInfo {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view description;
    std::string_view deep_link_scheme;
    WindowInfo window;
};

inline constexpr AppInfo kAppInfo{
    .product_name = "Quorvalune",
    .version = "1.15.3",
    .identifier = "com.quorvalune",
    .description = "Quorvalune Native App",
    .deep_link_scheme = "quorvalune",
    .window = {.label = "main", .title = "Quorvalune", .width = 1280, .height = 720, .min_width = 800, .min_height = 480},
};

// Version of this application host (what the app plug-in answers as the
// host's own version).
inline constexpr std::string_view kHostVersion = "1.0.0";

}  // namespace qv::host
