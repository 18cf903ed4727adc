#include "plugins/updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/host/plugins/plugins.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::updater {

std::string default_target() {
    struct utsname u {};
    ::uname(&u);
    return std::string("linux-") + u.machine;
}

namespace {

struct Version {
    std::vector<std::uint64_t> core;  // major, minor, patch
    std::vector<std::string> pre;     // pre-release identifiers
};

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        const auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) break;
        s.remove_prefix(at + 1);
    }
    return out;
}

std::optional<Version> parse_version(std::string_view text) {
    if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    text = text.substr(0, text.find('+'));  // build metadata does not order
    const auto dash = text.find('-');
    Version v;
    for (auto part : split(text.substr(0, dash), '.')) {
        if (!all_digits(part) || part.size() > 18) return std::nullopt;
        v.core.push_back(std::stoull(std::string(part)));
    }
    if (v.core.size() != 3) return std::nullopt;
    if (dash != std::string_view::npos) {
        for (auto part : split(text.substr(dash + 1), '.')) {
            if (part.empty()) return std::nullopt;
            v.pre.emplace_back(part);
        }
    }
    return v;
}

int compare_identifier(const std::string& a, const std::string& b) {
    const bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    if (na != nb) return na ? -1 : 1;  // numeric identifiers order first
    return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto va = parse_version(a);
    auto vb = parse_version(b);
    if (!va || !vb) return std::nullopt;
    for (std::size_t i = 0; i < 3; ++i) {
        if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
    }
    // A release is newer than its pre-releases.
    if (va->pre.empty() || vb->pre.empty()) {
        if (va->pre.empty() == vb->pre.empty()) return 0;
        return va->pre.empty() ? 1 : -1;
    }
    for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
        if (int c = compare_identifier(va->pre[i], vb->pre[i]); c != 0) return c;
    }
    if (va->pre.size() == vb->pre.size()) return 0;
    return va->pre.size() < vb->pre.size() ? -1 : 1;
}

namespace {

using host::Answer;
using host::Json;

bool is_https(std::string_view url) {
    auto parsed = http::parse_absolute_url(url);
    return parsed && parsed->size() > 8 && (parsed->starts_with("https://"));
}

struct Offer {
    std::string version;
    std::string url;
    std::string signature;
};

class UpdaterPlugin final : public host::Plugin {
public:
    explicit UpdaterPlugin(UpdaterSettings settings) : settings_(std::move(settings)) {
        if (settings_.target.empty()) settings_.target = default_target();
        if (settings_.program.empty()) settings_.program = host::plugins::running_program();
    }

    // Calls still queued run first; a downloaded update that was never
    // installed is removed.
    ~UpdaterPlugin() override {
        worker_.reset();
        discard_staged();
    }

    std::string name() const override { return "updater"; }
    std::vector<std::string> commands() const override {
        return {"check", "download", "install", "download_and_install"};
    }

    void invoke(host::Invoke call) override {
        const auto colon = call.command.find(':');
        std::string command = call.command.substr(colon + 1);
        worker_->post([this, command = std::move(command), responder = std::move(call.responder)]() mutable {
            Answer answer;
            try {
                answer = run(command);
            } catch (const std::exception& e) {
                answer = std::unexpected(std::string("Failed to update: ") + e.what());
            }
            if (!answer) log::error(log::target::app, "{}", answer.error());
            responder.answer(std::move(answer));
        });
    }

private:
    // Worker thread only, like everything below.
    Answer run(const std::string& command) {
        if (command == "check") return check();
        if (command == "download") return download();
        if (command == "install") return install();
        if (auto downloaded = download(); !downloaded) return downloaded;
        return install();
    }

    Answer check() {
        // A new check starts over: nothing found or downloaded before stays.
        offer_.reset();
        discard_staged();
        if (settings_.endpoint.empty() || settings_.public_key.empty()) return Json(nullptr);
        auto fail = [](std::string why) -> Answer { return std::unexpected("Failed to check for updates: " + why); };
        if (!is_https(settings_.endpoint)) return fail("the update endpoint is not an https address");

        auto text = fetch_manifest();
        if (!text) return fail(text.error());
        nlohmann::json manifest = nlohmann::json::parse(*text, nullptr, false);
        if (manifest.is_discarded() || !manifest.is_object()) return fail("the manifest is not JSON");
        auto version = manifest.find("version");
        if (version == manifest.end() || !version->is_string()) return fail("the manifest names no version");
        const auto newer = compare_versions(version->get<std::string>(), settings_.current_version);
        if (!newer) return fail("the manifest's version \"" + version->get<std::string>() + "\" is not a version");
        if (*newer <= 0) return Json(nullptr);

        auto platforms = manifest.find("platforms");
        if (platforms == manifest.end() || !platforms->is_object() || !platforms->contains(settings_.target) ||
            !(*platforms)[settings_.target].is_object())
            return fail("the manifest has no update for " + settings_.target);
        const auto& entry = (*platforms)[settings_.target];
        if (!entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
            !entry["signature"].is_string())
            return fail("the manifest's entry for " + settings_.target + " lacks its url or signature");
        const auto url = entry["url"].get<std::string>();
        if (!is_https(url)) return fail("the update's address is not an https address");

        offer_ = Offer{version->get<std::string>(), url, entry["signature"].get<std::string>()};
        log::info(log::target::app, "Update {} found (running {})", offer_->version, settings_.current_version);
        Json out = Json::object();
        out["version"] = offer_->version;
        out["currentVersion"] = settings_.current_version;
        auto optional_text = [&](const char* key) {
            auto it = manifest.find(key);
            return it != manifest.end() && it->is_string() ? Json(it->get<std::string>()) : Json(nullptr);
        };
        out["date"] = optional_text("pub_date");
        out["body"] = optional_text("notes");
        return out;
    }

    std::expected<std::string, std::string> fetch_manifest() {
        std::error_code tmp_ec;
        auto path = temporary_path("manifest", std::filesystem::temp_directory_path(tmp_ec));
        if (!path) return std::unexpected(path.error());
        http::DownloadOptions options;
        options.client = settings_.client;
        options.max_bytes = settings_.max_manifest_bytes;
        options.timeout = settings_.manifest_timeout;
        auto got = http::download_to_file(settings_.endpoint, *path, options);
        if (!got) return std::unexpected(got.error().message);
        std::ifstream in(*path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::error_code ec;
        std::filesystem::remove(*path, ec);
        return text.str();
    }

    Answer download() {
        auto fail = [](std::string why) -> Answer { return std::unexpected("Failed to download the update: " + why); };
        if (!offer_) return fail("no update is available (check for one first)");
        discard_staged();
        auto path = temporary_path("update", settings_.program.parent_path());
        if (!path) return fail(path.error());
        http::DownloadOptions options;
        options.client = settings_.client;
        options.max_bytes = settings_.max_update_bytes;
        options.timeout = settings_.download_timeout;
        auto got = http::download_to_file(offer_->url, *path, options);
        if (!got) {
            std::error_code ec;
            std::filesystem::remove(*path, ec);
            return fail(got.error().message);
        }
        auto verified = verify_minisign(*path, settings_.public_key, offer_->signature, settings_.max_update_bytes);
        if (!verified) {
            std::error_code ec;
            std::filesystem::remove(*path, ec);
            return fail(verified.error());
        }
        staged_ = *path;
        staged_version_ = offer_->version;
        return Json(nullptr);
    }

    Answer install() {
        auto fail = [this](std::string why) -> Answer {
            discard_staged();
            return std::unexpected("Failed to install the update: " + why);
        };
        if (!staged_) return std::unexpected(std::string("Failed to install the update: no update has been downloaded"));
        const auto& program = settings_.program;
        struct stat old {};
        const mode_t mode = ::stat(program.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0755;
        const int fd = ::open(staged_->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail(std::string("the downloaded update is gone: ") + std::strerror(errno));
        const bool synced = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
        const int saved_errno = errno;
        ::close(fd);
        if (!synced) return fail(std::string("the update cannot be written: ") + std::strerror(saved_errno));
        if (::rename(staged_->c_str(), program.c_str()) != 0)
            return fail("the program cannot be replaced: " + std::string(std::strerror(errno)));
        staged_.reset();
        if (const int dir = ::open(program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
            (void)::fsync(dir);
            ::close(dir);
        }
        log::info(log::target::app, "Update {} installed; it runs from the next start", staged_version_);
        offer_.reset();
        return Json(nullptr);
    }

    // A fresh, empty file in `dir`. Updates are downloaded next to the
    // program, so that the rename that installs one stays within one file
    // system.
    std::expected<std::filesystem::path, std::string> temporary_path(std::string_view what,
                                                                     const std::filesystem::path& dir) {
        std::string pattern =
            (dir / ("." + settings_.program.filename().string() + "." + std::string(what) + "-XXXXXX")).string();
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) return std::unexpected("no temporary file in " + dir.string() + ": " + std::strerror(errno));
        ::close(fd);
        return std::filesystem::path(pattern);
    }

    void discard_staged() {
        if (!staged_) return;
        std::error_code ec;
        std::filesystem::remove(*staged_, ec);
        staged_.reset();
    }

    UpdaterSettings settings_;
    std::optional<Offer> offer_;
    std::optional<std::filesystem::path> staged_;
    std::string staged_version_;
    std::unique_ptr<runtime::BlockingPool> worker_ = std::make_unique<runtime::BlockingPool>("updater", 1);
};

}  // namespace

std::unique_ptr<host::Plugin> make_updater_plugin(UpdaterSettings settings) {
    return std::make_unique<UpdaterPlugin>(std::move(settings));
}

}  // namespace qv::updater
