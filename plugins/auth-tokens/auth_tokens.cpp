/*
 * Answers save, read and delete calls against a credential store, keyed by user id. A call's
 * arguments are copied into a job for a one-thread worker, which checks them, works with the store
 * and answers through the call's responder. When the store reports itself unavailable, a save puts
 * the tokens in a map in memory instead. A read looks in that map before the store, so a save that
 * reaches the store and a delete must both clear the user's entry there.
 */
#include "plugins/auth-tokens/auth_tokens.hpp"

#include <atomic>
#include <map>
#include <optional>
#include <string>

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::auth_tokens {
namespace {

using host::Answer;
using host::Json;

// A required text argument; an error text when missing or of another kind.
std::expected<std::string, std::string> text_arg(const Json& args, const char* name, std::string_view command,
                                                 bool non_empty = false) {
    auto it = args.find(name);
    // A JSON null counts as missing, so {"userId": null} gives "missing field" and not a type
    // error.
    if (it == args.end() || it->is_null()) return std::unexpected(host::invalid_args_text(name, command, "missing field"));
    if (!it->is_string())
        return std::unexpected(host::invalid_args_text(name, command, host::invalid_type_text(*it, "a string")));
    auto value = it->get<std::string>();
    // The text can speak of the user id because only user_id_arg asks for non-empty; an empty
    // token passes.
    if (non_empty && value.empty()) return std::unexpected(host::invalid_args_text(name, command, "empty user id"));
    return value;
}

std::expected<std::string, std::string> user_id_arg(const Json& args, std::string_view command) {
    auto id = text_arg(args, "userId", command, true);
    // Runs only when text_arg gave a value, so its own error is returned unchanged below.
    if (id && !credentials::valid_user_id(*id))
        return std::unexpected(host::invalid_args_text("userId", command, "the user id holds a control character"));
    return id;
}

class AuthTokensPlugin final : public host::Plugin {
public:
    explicit AuthTokensPlugin(std::shared_ptr<credentials::CredentialStore> store) : store_(std::move(store)) {}

    // Calls still queued run before the worker is joined.
    ~AuthTokensPlugin() override { worker_.reset(); }

    std::string name() const override { return std::string(kPluginName); }
    std::vector<std::string> commands() const override { return {"save", "read", "delete"}; }

    void invoke(host::Invoke call) override {
        const auto colon = call.command.find(':');
        // "auth-tokens:save" becomes "save". Without a colon, npos + 1 wraps to 0 and the whole
        // text is kept.
        std::string command = call.command.substr(colon + 1);
        const Json* args = std::get_if<Json>(&call.body);
        if (!args || !args->is_object()) return call.responder.reject("command " + call.command + " takes JSON arguments");
        // The job owns its arguments and responder because it runs after invoke has returned. It
        // may use the plain this pointer because the destructor drains the worker before the other
        // members go.
        worker_->post([this, command = std::move(command), args = *args, responder = std::move(call.responder)]() mutable {
            responder.answer(run(command, args));
        });
    }

private:
    // Runs on the worker. An unexpected text becomes the call's rejection, and any command other
    // than save or read ends in the delete steps.
    Answer run(const std::string& command, const Json& args) {
        auto user = user_id_arg(args, command);
        if (!user) return std::unexpected(user.error());
        if (command == "save") {
            auto access = text_arg(args, "accessToken", command);
            if (!access) return std::unexpected(access.error());
            auto refresh = text_arg(args, "refreshToken", command);
            if (!refresh) return std::unexpected(refresh.error());
            credentials::Tokens tokens{std::move(*access), std::move(*refresh)};
            auto saved = store_->save(*user, tokens);
            if (saved) {
                // Read looks in the map first, so an entry left from an earlier outage would hide
                // the tokens just stored.
                this_run_.erase(*user);
                return Json(nullptr);
            }
            // Only an unavailable store leads to the map. Another failure, such as a locked
            // keyring, is reported and leaves the map as it was.
            if (!unavailable(saved.error())) return failed("save", saved.error());
            this_run_.insert_or_assign(*user, std::move(tokens));
            return Json{{"remembered", false}};
        }
        if (command == "read") {
            if (auto kept = this_run_.find(*user); kept != this_run_.end()) {
                return Json{{"accessToken", kept->second.access_token},
                            {"refreshToken", kept->second.refresh_token},
                            {"remembered", false}};
            }
            auto tokens = store_->read(*user);
            // Two layers are unpacked here: the outer one holds a storage error, the inner one is
            // empty when the store has no tokens for this user.
            if (!tokens) return unavailable(tokens.error()) ? Json(nullptr) : failed("read", tokens.error());
            if (!*tokens) return Json(nullptr);
            Json out = Json::object();
            out["accessToken"] = (*tokens)->access_token;
            out["refreshToken"] = (*tokens)->refresh_token;
            return out;
        }
        // The copy in memory goes first, so it is forgotten even when the store then fails to
        // remove its own.
        this_run_.erase(*user);
        auto removed = store_->remove(*user);
        // Without the storage nothing of this user's can be in it.
        if (!removed && !unavailable(removed.error())) return failed("delete", removed.error());
        return Json(nullptr);
    }

    // True for a missing Secret Service, after the run's one warning.
    bool unavailable(const credentials::CredentialError& error) {
        if (error.kind != credentials::CredentialErrorKind::Unavailable) return false;
        // The exchange gives back the old value, so only the first caller sees false and logs. The
        // flag is not reset, and a second outage in the same run stays silent.
        if (!warned_.exchange(true)) {
            log::warn(log::target::app,
                      "Protected token storage is unavailable, sign-in tokens are kept for this run only: {}",
                      error.message);
        }
        return true;
    }

    Answer failed(std::string_view action, const credentials::CredentialError& error) {
        return std::unexpected("Failed to " + std::string(action) + " the sign-in tokens: " + error.message);
    }

    std::shared_ptr<credentials::CredentialStore> store_;
    std::atomic<bool> warned_{false};
    // Tokens of users signed in while the protected storage was unavailable;
    // touched on the worker only.
    std::map<std::string, credentials::Tokens, std::less<>> this_run_;
    // The single thread is what lets this_run_ go without a lock. Being declared last, the worker
    // is built after the members its jobs use.
    std::unique_ptr<runtime::BlockingPool> worker_ = std::make_unique<runtime::BlockingPool>("auth-tokens", 1);
};

}  // namespace

std::unique_ptr<host::Plugin> make_auth_tokens_plugin(std::shared_ptr<credentials::CredentialStore> store) {
    return std::make_unique<AuthTokensPlugin>(std::move(store));
}

}  // namespace qv::auth_tokens
