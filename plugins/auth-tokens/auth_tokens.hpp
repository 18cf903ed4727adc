#pragma once
// The plug-in "auth-tokens": the page's access to the protected storage of
// the signed-in user's two tokens (platform/credentials). The page calls
//
//   plugin:auth-tokens|save   {userId, accessToken, refreshToken} -> null or {remembered: false}
//   plugin:auth-tokens|read   {userId} -> {accessToken, refreshToken[, remembered: false]} or null
//   plugin:auth-tokens|delete {userId} -> null
//
// userId is a non-empty text without NUL or other control characters, the
// tokens are texts. A call with a missing or
// wrong-typed argument is rejected with the host's invalid-arguments text;
// a storage failure with "Failed to <save|read|delete> the sign-in tokens:
// <cause>". The tokens are written nowhere else and never logged.
//
// When no Secret Service is available (no session bus, no keyring daemon),
// the tokens are kept in this process's memory instead, for this run only:
// save answers {remembered: false}, read gives them back with
// `remembered: false`, and a read of a user with no tokens kept answers null
// (signed out). One warning is logged per run.
#include <memory>
#include <string_view>

#include "platform/credentials/credentials.hpp"
#include "platform/host/host.hpp"

namespace qv::auth_tokens {

inline constexpr std::string_view kPluginName = "auth-tokens";

// Calls run one at a time on a worker thread of the plug-in (the storage
// may block for a few D-Bus round trips) and answer from there.
std::unique_ptr<host::Plugin> make_auth_tokens_plugin(std::shared_ptr<credentials::CredentialStore> store);

}  // namespace qv::auth_tokens
