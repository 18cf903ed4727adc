// "os": facts about the system for the page.
#include "platform/host/plugins/plugins.hpp"

#include <sys/utsname.h>

#include <cstdlib>

namespace qv::host::plugins {

Json os_info() {
    // Zeroed first, so the fields read as empty strings if uname fails.
    struct utsname u {};
    ::uname(&u);
    std::string locale;
    // The usual precedence: LC_ALL overrides LC_MESSAGES, which overrides LANG. A variable set to
    // the empty string is passed over.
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
    // Tested after the suffix is cut, so "C.UTF-8" also becomes "en-US", as does a start with none
    // of the variables set.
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
        // The captured pointer refers to a string literal, so it outlives the loop. Each call
        // gathers the facts afresh.
        plugin->add(key, [key](const Json&) -> Answer { return os_info()[key]; });
    }
    return plugin;
}

}  // namespace qv::host::plugins
