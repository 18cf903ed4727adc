#pragma once
// The plug-in "updater": signed updates of the program from the configured
// endpoint. The page calls
//
//   plugin:updater|check                -> null (no newer version) or
//                                          {version, currentVersion, date, body}
//   plugin:updater|download             -> null: fetches the update found by the
//                                          last check and verifies its signature
//   plugin:updater|install              -> null: puts the downloaded update in
//                                          place of the program
//   plugin:updater|download_and_install -> null: both
//
// then "plugin:process|restart" to run the new version. An empty endpoint or
// public key means "no update": check answers null.
//
// The endpoint serves a manifest ("latest.json"):
//   {"version": "1.16.0", "notes": "...", "pub_date": "2026-01-02T03:04:05Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// where "signature" is the Base64 text of the update's minisign signature
// file, and the public key the Base64 text of the minisign public key file.
// Every address must be https, and so must every address a redirect leads
// to. The update is the program file itself; it is downloaded into a private
// folder (mode 0700) next to the program, its signature is checked and the
// version it carries (kReleaseMarker) read through one descriptor, and that
// same file is renamed over the program, so the program is either the old
// file or the whole new one. It is installed only when the version it carries
// is the manifest's and newer than the running one. Anything that fails
// leaves the program as it was and no temporary file behind.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host/host.hpp"
#include "platform/http/http.hpp"

namespace qv::updater {

struct UpdaterSettings {
    // The manifest's https address; empty: no update.
    std::string endpoint;
    // Base64 of the minisign public key file (or of its key line alone);
    // empty: no update.
    std::string public_key;
    std::string current_version{host::kAppInfo.version};
    // The manifest's platform key; default_target() when empty.
    std::string target;
    // The file an update replaces; empty: the running program.
    std::filesystem::path program;
    http::ClientOptions client;
    std::chrono::milliseconds manifest_timeout{std::chrono::seconds(30)};
    // Limit for the whole download of an update, so a stalled one ends.
    std::chrono::milliseconds download_timeout{std::chrono::minutes(15)};
    std::uint64_t max_manifest_bytes = 1 << 20;
    std::uint64_t max_update_bytes = std::uint64_t{1} << 30;
};

// The update address and key this program was built with (`built_endpoint`,
// `built_key`). Only a debug build (no NDEBUG), which the tests use, lets
// QUORVALUNE_UPDATER_ENDPOINT and QUORVALUNE_UPDATER_PUBKEY in `env` replace
// them.
UpdaterSettings deployment_settings(std::string built_endpoint, std::string built_key, const host::EnvLookup& env);

// "linux-" followed by the machine ("x86_64", "aarch64", ...).
std::string default_target();

// -1, 0 or 1 as a is older than, equal to or newer than b (semantic
// versions, an optional leading "v"); none when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Verifies a minisign signature of the file at `path`: `public_key` and
// `signature` as in the manifest (Base64 of the key file and of the
// signature file). Both the prehashed ("ED") and the plain ("Ed") forms, and
// the signature of the trusted comment. The error says why it failed.
std::expected<void, std::string> verify_minisign(const std::filesystem::path& path, std::string_view public_key,
                                                 std::string_view signature, std::uint64_t max_bytes);

// The same check of the file open at `fd`, read from its start.
std::expected<void, std::string> verify_minisign(int fd, std::string_view public_key, std::string_view signature,
                                                 std::uint64_t max_bytes);

// A program file carries its own version as kReleaseMarker followed by the
// version; the build places it in this program. An update is installed only
// when the version in its signed bytes is the manifest's.
inline constexpr std::string_view kReleaseMarker = "quorvalune-release-version=";

// The version the program file open at `fd` carries, read without running it:
// none when the file carries no version, or more than one.
std::optional<std::string> release_version_of(int fd, std::uint64_t max_bytes);

// Calls run one at a time on a worker thread of the plug-in.
std::unique_ptr<host::Plugin> make_updater_plugin(UpdaterSettings settings);

}  // namespace qv::updater
