/*
 * Runs a plug-in's update commands one after another on a single worker thread and carries an
 * update from manifest to installed program. A check compares the manifest's version with the
 * running one and keeps a newer one as the offer. A download needs that offer: it fetches the file
 * into a private folder beside the program, then tests its signature and the version embedded in
 * it. An install needs a staged file that passed those tests, and renames it over the program. The
 * offer and the staged folder are the state that links these steps, and a new check clears both.
 */
#include "plugins/updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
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

UpdaterSettings deployment_settings(std::string built_endpoint, std::string built_key,
                                    [[maybe_unused]] const host::EnvLookup& env) {
    UpdaterSettings settings;
    settings.endpoint = std::move(built_endpoint);
    settings.public_key = std::move(built_key);
#ifndef NDEBUG
    // The two values are replaced independently, so setting one variable keeps the built-in value
    // of the other.
    if (auto endpoint = env("QUORVALUNE_UPDATER_ENDPOINT")) settings.endpoint = *endpoint;
    if (auto key = env("QUORVALUNE_UPDATER_PUBKEY")) settings.public_key = *key;
#endif
    return settings;
}

std::string default_target() {
    // Zeroed first, so that if uname fails the machine name is empty and the result is just
    // "linux-".
    struct utsname u {};
    ::uname(&u);
    return std::string("linux-") + u.machine;
}

namespace {

// After a successful parse, core holds exactly three numbers. An empty pre means a full release.
struct Version {
    std::vector<std::uint64_t> core;  // major, minor, patch
    std::vector<std::string> pre;     // pre-release identifiers
};

// Empty text is not a number, which is what makes parse_version refuse "1..2".
bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Keeps empty pieces and returns at least one: "1..2" gives "1", "" and "2", and "" gives one
// empty piece. The pieces are views into the caller's text and must not outlive it.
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

// "v1.16.0-rc.1+b5" becomes core {1, 16, 0} and pre {"rc", "1"}. The part from '+' is cut before
// the dash is looked for, because build metadata may hold a dash itself: "1.0.0+a-b" is a release,
// not a pre-release.
std::optional<Version> parse_version(std::string_view text) {
    if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    text = text.substr(0, text.find('+'));  // build metadata does not order
    // Only the first dash separates, so "1.0.0-rc-1" has the single identifier "rc-1".
    const auto dash = text.find('-');
    Version v;
    for (auto part : split(text.substr(0, dash), '.')) {
        // Eighteen digits fit in 64 bits, so stoull below cannot throw for a number that is too
        // large.
        if (!all_digits(part) || part.size() > 18) return std::nullopt;
        v.core.push_back(std::stoull(std::string(part)));
    }
    if (v.core.size() != 3) return std::nullopt;
    if (dash != std::string_view::npos) {
        for (auto part : split(text.substr(dash + 1), '.')) {
            // Refuses a trailing dash, as in "1.0.0-", and doubled dots, as in "1.0.0-a..b".
            if (part.empty()) return std::nullopt;
            v.pre.emplace_back(part);
        }
    }
    return v;
}

int compare_identifier(const std::string& a, const std::string& b) {
    const bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
        // Without leading zeros, the number with fewer digits is the smaller, so "9" orders before
        // "10". Nothing is converted, so identifiers of any length compare without overflow.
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
    // The fixed bound relies on parse_version refusing anything but three numbers.
    for (std::size_t i = 0; i < 3; ++i) {
        if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
    }
    // A release is newer than its pre-releases.
    if (va->pre.empty() || vb->pre.empty()) {
        // Two releases with the same core are equal here. Otherwise exactly one side has a
        // pre-release, and that side is the older.
        if (va->pre.empty() == vb->pre.empty()) return 0;
        return va->pre.empty() ? 1 : -1;
    }
    // The first differing identifier decides. If all shared ones match, the longer list is newer:
    // "1.0.0-rc" is older than "1.0.0-rc.1".
    for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
        if (int c = compare_identifier(va->pre[i], vb->pre[i]); c != 0) return c;
    }
    if (va->pre.size() == vb->pre.size()) return 0;
    return va->pre.size() < vb->pre.size() ? -1 : 1;
}

namespace {

// The extra byte is a terminating zero. It is not a version character, so a scan of the program
// file stops there instead of running into whatever data follows the version.
constexpr std::size_t kEmbeddedSize = kReleaseMarker.size() + host::kAppInfo.version.size() + 1;

// Evaluated at compile time, so marker and version lie side by side in the program file. Text
// joined at run time would exist only in memory, where a scan of the file could not find it.
constexpr std::array<char, kEmbeddedSize> embedded_release() {
    std::array<char, kEmbeddedSize> text{};
    std::size_t at = 0;
    for (char c : kReleaseMarker) text[at++] = c;
    for (char c : host::kAppInfo.version) text[at++] = c;
    return text;  // ends with '\0'
}

// Decides only where a candidate version ends; whether the text is a valid version is left to
// compare_versions.
bool version_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '+';
}

constexpr std::size_t kMaxVersionLength = 64;

}  // namespace

// This program's own version, where release_version_of() finds it.
[[gnu::used]] constinit const std::array<char, kEmbeddedSize> kEmbeddedRelease = embedded_release();

// Reads with pread at its own offset, so the descriptor's file position neither matters nor
// changes. A read error or a file longer than max_bytes gives none, as does a file with no valid
// version or with two different ones.
std::optional<std::string> release_version_of(int fd, std::uint64_t max_bytes) {
    // Read in pieces that overlap by a marker and a version, so that one
    // split across two pieces is still found whole.
    constexpr std::size_t kPiece = 1 << 16;
    // The marker has 27 characters, so this is 27 + 64 + 1 = 92 bytes. The extra one lets the scan
    // see whether a version of the full 64 characters really ends there.
    constexpr std::size_t kOverlap = kReleaseMarker.size() + kMaxVersionLength + 1;
    std::string window;
    std::optional<std::string> found;
    std::uint64_t offset = 0;
    std::vector<char> buffer(kPiece);
    bool at_end = false;
    while (!at_end) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        // A short read is not the end; only a read of zero bytes is. That last round adds nothing
        // to the window but searches the tail held back until then.
        at_end = n == 0;
        offset += static_cast<std::uint64_t>(n);
        if (offset > max_bytes) return std::nullopt;
        window.append(buffer.data(), static_cast<std::size_t>(n));
        // Markers whose version may still continue past the window wait for the next piece.
        const std::size_t complete = at_end ? window.size() : (window.size() > kOverlap ? window.size() - kOverlap : 0);
        // With a first full piece of 65536 bytes, markers starting before byte 65444 are handled
        // now. A later one might have its version cut off, so it stays for the next round.
        for (auto at = window.find(kReleaseMarker); at != std::string::npos && at < complete;
             at = window.find(kReleaseMarker, at + 1)) {
            std::size_t end = at + kReleaseMarker.size();
            // The bound lets one character more than the limit through. A run of 70 characters is
            // thus taken as 65 and refused for its length, not shortened to 64 and mistaken for a
            // version.
            while (end < window.size() && version_char(static_cast<unsigned char>(window[end])) &&
                   end - at - kReleaseMarker.size() <= kMaxVersionLength)
                ++end;
            // Comparing the version with itself serves as a validity test, since compare_versions
            // gives none for text it cannot parse.
            const std::string version = window.substr(at + kReleaseMarker.size(), end - at - kReleaseMarker.size());
            // The marker's own text in the code is followed by no version.
            if (version.empty() || version.size() > kMaxVersionLength || !compare_versions(version, version)) continue;
            if (found && *found != version) return std::nullopt;  // two versions: none is trusted
            // The same version may occur repeatedly. The search goes on to the end of the file,
            // because a different one further on must still void the result.
            found = version;
        }
        // Drops just the part whose markers were handled, so none is examined twice. A window no
        // longer than the overlap is kept whole.
        window.erase(0, complete);
    }
    return found;
}

namespace {

using host::Answer;
using host::Json;

bool is_https(std::string_view url) {
    auto parsed = http::parse_absolute_url(url);
    return parsed && parsed->size() > 8 && (parsed->starts_with("https://"));
}

// What the manifest claims about an update. The version is not confirmed until download() has read
// the one inside the file.
struct Offer {
    std::string version;
    std::string url;
    std::string signature;
};

// The offer and the staged update are used by the worker's tasks without a lock. That holds
// because there is one worker thread, and the destructor touches them only after it is gone.
class UpdaterPlugin final : public host::Plugin {
public:
    explicit UpdaterPlugin(UpdaterSettings settings) : settings_(std::move(settings)) {
        if (settings_.target.empty()) settings_.target = default_target();
        if (settings_.program.empty()) settings_.program = host::plugins::running_program();
    }

    // Calls still queued run first; a downloaded update that was never
    // installed is removed.
    ~UpdaterPlugin() override {
        // The order matters: queued tasks use this object, and a download among them could still
        // create a folder after an earlier cleanup.
        worker_.reset();
        discard_staged();
    }

    std::string name() const override { return "updater"; }
    std::vector<std::string> commands() const override {
        return {"check", "download", "install", "download_and_install"};
    }

    void invoke(host::Invoke call) override {
        // Drops everything up to the first colon. Without one, npos + 1 wraps to 0 and the whole
        // name is kept.
        const auto colon = call.command.find(':');
        std::string command = call.command.substr(colon + 1);
        worker_->post([this, command = std::move(command), responder = std::move(call.responder)]() mutable {
            Answer answer;
            // Exceptions from allocation, file system or JSON calls become an error answer, so the
            // caller is still answered and the worker can take the next call.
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
        // Any command not matched above ends up here. A failed download returns its own error and
        // install is not tried.
        if (auto downloaded = download(); !downloaded) return downloaded;
        return install();
    }

    Answer check() {
        // A new check starts over: nothing found or downloaded before stays.
        offer_.reset();
        discard_staged();
        // Tested before the address, so a program without update settings answers null and not an
        // error about its empty endpoint.
        if (settings_.endpoint.empty() || settings_.public_key.empty()) return Json(nullptr);
        auto fail = [](std::string why) -> Answer { return std::unexpected("Failed to check for updates: " + why); };
        if (!is_https(settings_.endpoint)) return fail("the update endpoint is not an https address");

        auto text = fetch_manifest();
        if (!text) return fail(text.error());
        // The false turns exceptions off: malformed text yields a discarded value, which the next
        // line tests.
        nlohmann::json manifest = nlohmann::json::parse(*text, nullptr, false);
        if (manifest.is_discarded() || !manifest.is_object()) return fail("the manifest is not JSON");
        auto version = manifest.find("version");
        if (version == manifest.end() || !version->is_string()) return fail("the manifest names no version");
        const auto newer = compare_versions(version->get<std::string>(), settings_.current_version);
        if (!newer) return fail("the manifest's version " + log::outside(version->get<std::string>()) + " is not a version");
        // Decided before the platform entry is read, so a manifest lacking this platform is an
        // error only if its version is newer.
        if (*newer <= 0) return Json(nullptr);

        auto platforms = manifest.find("platforms");
        // contains() must come before the indexing, because operator[] on a non-const object would
        // insert a missing key.
        if (platforms == manifest.end() || !platforms->is_object() || !platforms->contains(settings_.target) ||
            !(*platforms)[settings_.target].is_object())
            return fail("the manifest has no update for " + settings_.target);
        const auto& entry = (*platforms)[settings_.target];
        if (!entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
            !entry["signature"].is_string())
            return fail("the manifest's entry for " + settings_.target + " lacks its url or signature");
        const auto url = entry["url"].get<std::string>();
        if (!is_https(url)) return fail("the update's address is not an https address");

        // Set only after every test has passed, so a failed check leaves nothing for download() to
        // fetch.
        offer_ = Offer{version->get<std::string>(), url, entry["signature"].get<std::string>()};
        log::info(log::target::app, "Update {} found (running {})", log::outside(offer_->version),
                  settings_.current_version);
        Json out = Json::object();
        out["version"] = offer_->version;
        out["currentVersion"] = settings_.current_version;
        // These fields are optional: one that is missing or not a string becomes null and does not
        // fail the check.
        auto optional_text = [&](const char* key) {
            auto it = manifest.find(key);
            return it != manifest.end() && it->is_string() ? Json(it->get<std::string>()) : Json(nullptr);
        };
        out["date"] = optional_text("pub_date");
        out["body"] = optional_text("notes");
        return out;
    }

    // The download goes to a file, so the manifest passes through a temporary one that is read
    // back and removed. Failing to remove it does not fail the check.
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
        // Each failure discards the staged folder, so a file that did not pass cannot be installed
        // later. The offer stays, and a retry needs no new check.
        auto fail = [this](std::string why) -> Answer {
            discard_staged();
            return std::unexpected("Failed to download the update: " + why);
        };
        if (!offer_) return fail("no update is available (check for one first)");
        // Staged has no destructor, so overwriting an earlier download would leak its descriptors
        // and leave its folder behind.
        discard_staged();
        // A private folder next to the program: nobody else can reach into
        // it, and the rename that installs stays within one file system.
        auto folder = private_folder(settings_.program.parent_path());
        if (!folder) return fail(folder.error());
        // Stored before the download starts, so that fail() can clean up the folder. Its version
        // is still empty, which marks it as not yet verified.
        staged_ = std::move(*folder);
        const auto path = staged_->path / kStagedName;
        http::DownloadOptions options;
        options.client = settings_.client;
        options.max_bytes = settings_.max_update_bytes;
        options.timeout = settings_.download_timeout;
        auto got = http::download_to_file(offer_->url, path, options);
        if (!got) return fail(got.error().message);
        // Everything below reads the file through this descriptor, and
        // install renames the same file.
        staged_->fd = ::openat(staged_->dir_fd, kStagedName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (staged_->fd < 0) return fail(std::string("the downloaded update is gone: ") + std::strerror(errno));
        auto verified = verify_minisign(staged_->fd, settings_.public_key, offer_->signature, settings_.max_update_bytes);
        if (!verified) return fail(verified.error());
        // The signed bytes say which version they are: an older release
        // offered under a newer version, or one that is not newer than this
        // program, is not installed.
        const auto carried = release_version_of(staged_->fd, settings_.max_update_bytes);
        if (!carried) return fail("the update carries no version of its own");
        // Compares by version order, not as text, so an offered "v1.17.0" matches a carried
        // "1.17.0". If 1.18.0 is offered but the file carries 1.15.0, the result is -1 and the
        // update is refused. A comparison that gives none also counts as a mismatch, here and in
        // the next test.
        if (compare_versions(*carried, offer_->version) != 0)
            return fail("the update is version " + log::outside(*carried) + ", not the offered " +
                        log::outside(offer_->version));
        if (compare_versions(*carried, settings_.current_version) != 1)
            return fail("the update's version " + log::outside(*carried) + " is not newer than the running " +
                        log::outside(settings_.current_version));
        // Must stay the last step: install() takes a non-empty version as proof that all tests
        // passed.
        staged_->version = *carried;
        return Json(nullptr);
    }

    Answer install() {
        auto fail = [this](std::string why) -> Answer {
            discard_staged();
            return std::unexpected("Failed to install the update: " + why);
        };
        // The version is tested too, because an exception during download() can leave a staged
        // folder that was never verified.
        if (!staged_ || staged_->version.empty())
            return std::unexpected(std::string("Failed to install the update: no update has been downloaded"));
        const auto& program = settings_.program;
        struct stat old {};
        // The update takes over the permission bits of the program it replaces, or 0755 if that
        // file cannot be examined.
        const mode_t mode = ::stat(program.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0755;
        // Both calls come before the rename: the file must be executable when it appears under the
        // program's name, and its data on disk before that name points to it.
        if (::fchmod(staged_->fd, mode) != 0 || ::fsync(staged_->fd) != 0)
            return fail(std::string("the update cannot be written: ") + std::strerror(errno));
        // The name in the private folder still is the verified file.
        struct stat verified {};
        struct stat named {};
        // A rename works on a name, not on a descriptor. Equal device and inode numbers show that
        // the name still leads to the file that was verified; a symbolic link put there is
        // compared as itself, not followed.
        if (::fstat(staged_->fd, &verified) != 0 ||
            ::fstatat(staged_->dir_fd, kStagedName, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            verified.st_dev != named.st_dev || verified.st_ino != named.st_ino)
            return fail("the downloaded update was replaced");
        const int program_dir = ::open(program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (program_dir < 0) return fail("the program's folder cannot be opened: " + std::string(std::strerror(errno)));
        // The rename swaps the file in one step, and a failure leaves the old program in place.
        // The folder is then synced so that the new entry itself reaches the disk.
        if (::renameat(staged_->dir_fd, kStagedName, program_dir, program.filename().c_str()) != 0) {
            // Saved because close() may overwrite errno before the message is built.
            const int err = errno;
            ::close(program_dir);
            return fail("the program cannot be replaced: " + std::string(std::strerror(err)));
        }
        (void)::fsync(program_dir);
        ::close(program_dir);
        // Copied out because discard_staged() destroys the staged record. By then the file has
        // moved, so its unlink finds nothing and just the empty folder is removed.
        const std::string version = staged_->version;
        discard_staged();
        log::info(log::target::app, "Update {} installed; it runs from the next start", log::outside(version));
        // The offer is used up; another download needs a new check.
        offer_.reset();
        return Json(nullptr);
    }

    // The private folder an update is downloaded into, and what is known of it.
    struct Staged {
        std::filesystem::path path;
        // Plain descriptors that nothing closes automatically. Once the record is stored in
        // staged_, discard_staged() closes them.
        int dir_fd = -1;
        int fd = -1;          // the downloaded file, once it is there
        std::string version;  // set once it is verified
    };
    static constexpr const char* kStagedName = "update";

    // A fresh folder in `dir` that only this user may enter.
    std::expected<Staged, std::string> private_folder(const std::filesystem::path& dir) {
        // For a program "app" in /opt this is "/opt/.app.update-XXXXXX"; mkdtemp replaces the six
        // X's in place, so the string then holds the real path.
        std::string pattern = (dir / ("." + settings_.program.filename().string() + ".update-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return std::unexpected("no temporary folder in " + dir.string() + ": " + std::strerror(errno));
        Staged staged;
        staged.path = pattern;
        staged.dir_fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        // The name could have changed between creation and opening, so the opened folder itself is
        // tested for its owner and mode. 0700 & 077 is 0 and passes; 0750 & 077 is 050 and is
        // refused.
        if (staged.dir_fd < 0 || ::fstat(staged.dir_fd, &st) != 0 || st.st_uid != ::geteuid() ||
            (st.st_mode & 077) != 0) {
            const int err = errno;
            if (staged.dir_fd >= 0) ::close(staged.dir_fd);
            ::rmdir(pattern.c_str());
            return std::unexpected("no private folder in " + dir.string() + ": " + std::strerror(err));
        }
        return staged;
    }

    // A fresh, empty file in `dir`.
    std::expected<std::filesystem::path, std::string> temporary_path(std::string_view what,
                                                                     const std::filesystem::path& dir) {
        std::string pattern =
            (dir / ("." + settings_.program.filename().string() + "." + std::string(what) + "-XXXXXX")).string();
        // mkstemp creates the file, which reserves the name. The descriptor is not needed, since
        // the download is given the path.
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) return std::unexpected("no temporary file in " + dir.string() + ": " + std::strerror(errno));
        ::close(fd);
        return std::filesystem::path(pattern);
    }

    // Removes the private folder and what is in it; a folder that took its
    // place meanwhile is left alone.
    void discard_staged() {
        // With nothing staged this does nothing, so callers need not check first.
        if (!staged_) return;
        if (staged_->fd >= 0) ::close(staged_->fd);
        (void)::unlinkat(staged_->dir_fd, kStagedName, 0);
        struct stat ours {};
        struct stat named {};
        // Compares the folder held open with whatever now has its path, and removes that path only
        // if both are the same. The folder's descriptor is needed for this and for the unlink, so
        // it is closed last.
        if (::fstat(staged_->dir_fd, &ours) == 0 && ::lstat(staged_->path.c_str(), &named) == 0 &&
            ours.st_dev == named.st_dev && ours.st_ino == named.st_ino)
            (void)::rmdir(staged_->path.c_str());
        ::close(staged_->dir_fd);
        staged_.reset();
    }

    UpdaterSettings settings_;
    std::optional<Offer> offer_;
    std::optional<Staged> staged_;
    // One thread makes calls run in the order they were posted. Declared last, the worker is
    // created after the state its tasks use.
    std::unique_ptr<runtime::BlockingPool> worker_ = std::make_unique<runtime::BlockingPool>("updater", 1);
};

}  // namespace

std::unique_ptr<host::Plugin> make_updater_plugin(UpdaterSettings settings) {
    return std::make_unique<UpdaterPlugin>(std::move(settings));
}

}  // namespace qv::updater
