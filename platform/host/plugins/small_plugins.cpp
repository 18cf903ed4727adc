/*
 * Each handle function compares the command name, answers with a JSON value or an error text, and
 * ends in not_found() for unknown names. DeepLink keeps the latest link behind a mutex, and Opener
 * tests a URL's scope before its launcher, xdg-open by default, sees it. A restart has two
 * separate steps: ProcessControl::handle() records the request and calls the exit callback, while
 * restart_now() replaces the process.
 */
#include "platform/host/plugins/small_plugins.hpp"

#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/host/plugins/app_info.hpp"

extern char** environ;

namespace qv::host::plugins {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

CommandResult not_found(std::string_view command) {
    return std::unexpected("command " + std::string(command) + " not found");
}

std::expected<void, std::string> xdg_open(const std::string& url) {
    std::vector<char*> argv{const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    // No shell is involved, so the URL arrives as one argument whatever characters it holds.
    // posix_spawnp returns the error number, which is why rc and not errno is reported.
    const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return std::unexpected("Failed to open " + url + ": " + std::strerror(rc));
    // Waiting for the child keeps it from staying a zombie, and the detached thread spares the
    // caller the wait. The exit status is not looked at: success means only that xdg-open was
    // started.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace

CommandResult handle_app(std::string_view command, const Json&) {
    if (command == "name") return Json(kAppInfo.product_name);
    if (command == "version") return Json(kAppInfo.version);
    if (command == "identifier") return Json(kAppInfo.identifier);
    if (command == "host_version") return Json(kHostVersion);
    return not_found(command);
}

DeepLink::DeepLink(std::string scheme, EventBus& bus) : scheme_(lower(scheme)), bus_(bus) {}

bool DeepLink::is_app_link(std::string_view url) const {
    const auto colon = url.find(':');
    // With the scheme "demo", "DEMO:x" is a link, while "demo:" has nothing after the colon and
    // "demo" has no colon.
    return colon != std::string_view::npos && lower(url.substr(0, colon)) == scheme_ && colon + 1 < url.size();
}

bool DeepLink::handle_arguments(const std::vector<std::string>& argv, bool announce) {
    if (argv.size() != 2 || !is_app_link(argv[1])) return false;
    const std::vector<std::string> links{argv[1]};
    {
        std::lock_guard lock(mutex_);
        current_ = links;
    }
    // Emitted after the lock is released, so a receiver may call current() without deadlock.
    if (announce) bus_.emit(std::string(kNewUrlEvent), Json(links));
    return true;
}

std::optional<std::vector<std::string>> DeepLink::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

CommandResult DeepLink::handle(std::string_view command, const Json&) {
    if (command != "get_current") return not_found(command);
    const auto links = current();
    return links ? Json(*links) : Json(nullptr);
}

Opener::Opener(Launcher launcher) : launcher_(launcher ? std::move(launcher) : Launcher(xdg_open)) {}

bool Opener::in_scope(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    const auto scheme = lower(url.substr(0, colon));
    const auto rest = url.substr(colon + 1);
    if (scheme == "mailto" || scheme == "tel") return !rest.empty();
    if (scheme == "http" || scheme == "https") return rest.starts_with("//") && rest.size() > 2;
    return false;
}

std::expected<void, std::string> Opener::open_url(const std::string& url) {
    if (!in_scope(url)) return std::unexpected("Not allowed to open url " + url);
    return launcher_(url);
}

CommandResult Opener::handle(std::string_view command, const Json& args) {
    if (command != "open_url") return not_found(command);
    if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) {
        return std::unexpected(std::string("invalid args `url` for command `open_url`"));
    }
    // An explicit null for "with" is treated like a missing one.
    if (args.contains("with") && !args["with"].is_null()) {
        return std::unexpected(std::string("Opening with a chosen program is not allowed"));
    }
    auto opened = open_url(args["url"].get<std::string>());
    if (!opened) return std::unexpected(opened.error());
    return Json(nullptr);
}

Json os_info() {
    struct utsname u {};
    ::uname(&u);
    std::string locale;
    // The first variable that is not empty wins: LC_ALL=C gives "en-US" even when LANG is
    // de_DE.UTF-8.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (v && *v) {
            locale = v;
            break;
        }
    }
    // "de_DE.UTF-8" -> "de-DE"; "C"/"POSIX" -> "en-US".
    locale = locale.substr(0, locale.find_first_of(".@"));
    for (char& c : locale) {
        if (c == '_') c = '-';
    }
    // "C.UTF-8" was cut to "C" above and so ends here as well, as does the case of no variable
    // set.
    if (locale.empty() || locale == "C" || locale == "POSIX") locale = "en-US";
    return Json{{"os_type", "linux"}, {"platform", "linux"}, {"family", "unix"}, {"arch", u.machine},
                {"version", u.release}, {"locale", locale}, {"exe_extension", ""}, {"eol", "\n"}};
}

CommandResult handle_os(std::string_view command, const Json&) {
    const Json info = os_info();
    // "eol" is in the object from os_info() but is not answered as a command.
    for (std::string_view key : {"os_type", "platform", "family", "arch", "version", "locale", "exe_extension"}) {
        if (command == key) return info[std::string(key)];
    }
    return not_found(command);
}

ProcessControl::ProcessControl(std::function<void()> request_exit) : request_exit_(std::move(request_exit)) {}

void ProcessControl::set_request_exit(std::function<void()> request_exit) {
    std::lock_guard lock(mutex_);
    request_exit_ = std::move(request_exit);
}

CommandResult ProcessControl::handle(std::string_view command, const Json&) {
    if (command != "restart") return not_found(command);
    // Set before the callback runs, so code that reacts to the exit already sees the request.
    restart_ = true;
    std::function<void()> exit;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and called outside it, so the callback may itself call
        // set_request_exit().
        exit = request_exit_;
    }
    if (exit) exit();
    return Json(nullptr);
}

void ProcessControl::restart_now(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the list by this null pointer. The other pointers borrow from argv,
    // which must stay unchanged until the call.
    args.push_back(nullptr);
    ::execv("/proc/self/exe", args.data());
}

CommandResult handle_updater(std::string_view command, const Json&) {
    if (command == "check") return Json(nullptr);
    if (command == "download" || command == "install" || command == "download_and_install") {
        return std::unexpected(std::string("No update is available"));
    }
    return not_found(command);
}

}  // namespace qv::host::plugins
