#pragma once
// The page's small plug-ins: app, deep-link, opener, os, process, updater.

#include <atomic>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/host/plugins/event_bus.hpp"

namespace qv::host::plugins {

using Json = nlohmann::json;
using CommandResult = std::expected<Json, std::string>;

// "name", "version", "identifier", "host_version".
CommandResult handle_app(std::string_view command, const Json& args);

// The application's link scheme. A start whose only argument after the
// program path is a link of that scheme makes it the current link; a later
// start's link is also announced to the page as "deep-link://new-url" with
// the list of links as payload.
class DeepLink {
public:
    static constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

    DeepLink(std::string scheme, EventBus& bus);

    // `argv` starts with the program path. Returns whether a link was taken.
    bool handle_arguments(const std::vector<std::string>& argv, bool announce);
    bool is_app_link(std::string_view url) const;
    std::optional<std::vector<std::string>> current() const;

    CommandResult handle(std::string_view command, const Json& args);  // "get_current"

private:
    const std::string scheme_;
    EventBus& bus_;
    mutable std::mutex mutex_;  // guards current_
    std::optional<std::vector<std::string>> current_;
};

// Opens URLs with the desktop's default handler, for the granted kinds only:
// "mailto:", "tel:", "http://", "https://".
class Opener {
public:
    using Launcher = std::function<std::expected<void, std::string>(const std::string& url)>;

    // The default launcher runs xdg-open with the URL as its one argument.
    explicit Opener(Launcher launcher = {});

    static bool in_scope(std::string_view url);
    std::expected<void, std::string> open_url(const std::string& url);
    CommandResult handle(std::string_view command, const Json& args);  // "open_url"

private:
    Launcher launcher_;
};

// "os_type", "platform", "arch", "version", "family", "locale", "exe_extension".
CommandResult handle_os(std::string_view command, const Json& args);
// The same values as one object, placed into the page before its script runs.
Json os_info();

// A restart requested by the page: the window host ends its loop, and the
// process starts itself again once it has cleaned up.
class ProcessControl {
public:
    explicit ProcessControl(std::function<void()> request_exit = {});
    void set_request_exit(std::function<void()> request_exit);
    bool restart_requested() const { return restart_.load(); }
    CommandResult handle(std::string_view command, const Json& args);  // "restart"

    // Replaces the process with a new start of the same program; returns only
    // when that fails.
    static void restart_now(const std::vector<std::string>& argv);

private:
    std::atomic<bool> restart_{false};
    std::mutex mutex_;  // guards request_exit_
    std::function<void()> request_exit_;
};

// Until updates are published, "check" answers that there is none.
CommandResult handle_updater(std::string_view command, const Json& args);

}  // namespace qv::host::plugins
