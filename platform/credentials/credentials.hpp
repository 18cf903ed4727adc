#pragma once
// Protected storage for the two tokens of a signed-in user. Each user's
// tokens are kept apart under the user's id; a save replaces what was there.
//
//   make_secret_service_store()  the user's keyring through the Secret
//                                Service API (libsecret on the session bus)
//   MemoryCredentialStore        in memory, with injected faults, for tests
//
// A user id holds no NUL or other control character (valid_user_id()); every
// backend refuses another one with a Failed error, before it reaches the
// storage. No backend ever logs or puts a token into an error text. Every method may
// be called from any thread; calls on one store are serialised.
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv::credentials {

struct Tokens {
    std::string access_token;
    std::string refresh_token;
    bool operator==(const Tokens&) const = default;
};

enum class CredentialErrorKind {
    Unavailable,  // no Secret Service answers (no session bus, no keyring daemon)
    Locked,       // the keyring holding the tokens is locked; nothing prompts
    Failed,       // the service answered with an error, or stored data is unreadable
};

struct CredentialError {
    CredentialErrorKind kind;
    std::string message;  // the cause, for display after an action's text; never holds a token
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Each call may block for a few round trips to the service (the D-Bus
    // time limit bounds each one). None of them asks the user anything.
    virtual std::expected<void, CredentialError> save(std::string_view user_id, const Tokens& tokens) = 0;
    // The user's tokens, or nothing when none are stored.
    virtual std::expected<std::optional<Tokens>, CredentialError> read(std::string_view user_id) = 0;
    // Deletes the user's tokens; deleting what is not there succeeds.
    virtual std::expected<void, CredentialError> remove(std::string_view user_id) = 0;
};

struct SecretServiceOptions {
    // The schema name the items are stored under, also shown by keyring tools.
    std::string schema = "com.quorvalune.Tokens";
};

// The default collection of the Secret Service on the session bus. A locked
// collection is reported as Locked instead of being unlocked (unlocking would
// prompt, and a prompt can wait forever).
std::unique_ptr<CredentialStore> make_secret_service_store(SecretServiceOptions options = {});

// In memory. fail_with() makes every later call fail with that error.
class MemoryCredentialStore final : public CredentialStore {
public:
    std::expected<void, CredentialError> save(std::string_view user_id, const Tokens& tokens) override;
    std::expected<std::optional<Tokens>, CredentialError> read(std::string_view user_id) override;
    std::expected<void, CredentialError> remove(std::string_view user_id) override;

    void fail_with(std::optional<CredentialError> error);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;  // guards everything below
    std::map<std::string, Tokens, std::less<>> tokens_;
    std::optional<CredentialError> fault_;
};

// Whether `user_id` may name a user's tokens: no byte below 0x20 and no 0x7f.
bool valid_user_id(std::string_view user_id);
// The error every backend answers for an id valid_user_id() refuses.
CredentialError invalid_user_id_error();

// "Secret Service unavailable", "keyring locked", "keyring error".
std::string_view kind_text(CredentialErrorKind kind);

}  // namespace qv::credentials
