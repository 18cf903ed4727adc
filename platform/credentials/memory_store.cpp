/*
 * Keeps tokens in a map by user id, next to the id rule and error texts meant for every backend.
 * Saving, reading and removing pass the same steps in order: the id check outside the lock, then
 * the mutex, then the injected fault, and only then the map.
 */
#include "platform/credentials/credentials.hpp"

namespace qv::credentials {

std::string_view kind_text(CredentialErrorKind kind) {
    switch (kind) {
        case CredentialErrorKind::Unavailable: return "Secret Service unavailable";
        case CredentialErrorKind::Locked: return "keyring locked";
        case CredentialErrorKind::Failed: return "keyring error";
    }
    // Reached only by a value outside the enumerators.
    return "keyring error";
}

bool valid_user_id(std::string_view user_id) {
    for (char c : user_id) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below
        // 0x20. An empty id passes.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) return false;
    }
    return true;
}

CredentialError invalid_user_id_error() {
    return CredentialError{CredentialErrorKind::Failed, "the user id holds a control character"};
}

std::expected<void, CredentialError> MemoryCredentialStore::save(std::string_view user_id, const Tokens& tokens) {
    if (!valid_user_id(user_id)) return std::unexpected(invalid_user_id_error());
    std::lock_guard lock(mutex_);
    // Returning before the map is touched leaves earlier tokens intact when a save fails.
    if (fault_) return std::unexpected(*fault_);
    tokens_.insert_or_assign(std::string(user_id), tokens);
    return {};
}

std::expected<std::optional<Tokens>, CredentialError> MemoryCredentialStore::read(std::string_view user_id) {
    if (!valid_user_id(user_id)) return std::unexpected(invalid_user_id_error());
    std::lock_guard lock(mutex_);
    if (fault_) return std::unexpected(*fault_);
    auto it = tokens_.find(user_id);
    // No stored tokens is a success with an empty optional, distinct from an error.
    if (it == tokens_.end()) return std::optional<Tokens>{};
    return std::optional<Tokens>{it->second};
}

std::expected<void, CredentialError> MemoryCredentialStore::remove(std::string_view user_id) {
    if (!valid_user_id(user_id)) return std::unexpected(invalid_user_id_error());
    std::lock_guard lock(mutex_);
    if (fault_) return std::unexpected(*fault_);
    if (auto it = tokens_.find(user_id); it != tokens_.end()) tokens_.erase(it);
    return {};
}

// Passing nullopt ends the fault; stored tokens are kept throughout.
void MemoryCredentialStore::fail_with(std::optional<CredentialError> error) {
    std::lock_guard lock(mutex_);
    fault_ = std::move(error);
}

// Ignores the fault, so the contents can be counted while other calls fail.
std::size_t MemoryCredentialStore::size() const {
    std::lock_guard lock(mutex_);
    return tokens_.size();
}

}  // namespace qv::credentials
