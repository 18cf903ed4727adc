// The user's keyring through the Secret Service API. One item per user of
// the schema, with the attribute "user" holding the user's id and the secret
// holding both tokens as JSON text: a save replaces both at once.
//
// Nothing here unlocks: libsecret's unlocking paths start a prompt, and a
// prompt with nobody to answer it waits forever. A locked collection or item
// is reported as such.
#include <libsecret/secret.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/credentials/credentials.hpp"

namespace qv::credentials {
namespace {

// unique_ptr runs a deleter only for a non-null pointer, so this one and the four after it need no
// null check of their own.
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashFree {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
// Takes gpointer, so one deleter serves the service, the collection and the bus connection alike.
// It drops one reference, and the object lives on if something else still holds it.
struct ObjectFree {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct ValueFree {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
// Drops the reference held by each element before freeing the list nodes. A pointer to a single
// item is therefore valid only while the list that owns it lives.
struct ItemsFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

// Overwrites a string that held secret text before it is freed.
void wipe(std::string& s) {
    // The writes go through a volatile pointer because a compiler may drop plain stores to memory
    // that is not read again. clear() has to come last, since size() bounds the loop.
    if (!s.empty()) {
        volatile char* p = s.data();
        for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    }
    s.clear();
}

// Tells a lost bus or service from a request that the service refused. from_gerror turns the first
// into Unavailable and drops the shared connection. An access-denied reply, for example, falls to
// the default case and ends up as Failed.
bool service_gone(const GError* e) {
    // Error codes are numbered separately in each domain, so the domain must be compared before
    // the code means anything.
    if (e->domain == G_DBUS_ERROR) {
        switch (e->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
                return true;
            default:
                return false;
        }
    }
    return e->domain == G_IO_ERROR && (e->code == G_IO_ERROR_CLOSED || e->code == G_IO_ERROR_CONNECTION_CLOSED);
}

class SecretServiceStore final : public CredentialStore {
public:
    // Opens no connection, so building a store succeeds without a keyring and the first save, read
    // or remove reports the trouble. The options' schema name is moved into the member first,
    // because the C schema then points at the member's characters.
    explicit SecretServiceStore(SecretServiceOptions options) : schema_name_(std::move(options.schema)) {
        schema_.name = schema_name_.c_str();
        schema_.flags = SECRET_SCHEMA_NONE;
        // The attribute name must match the key that attributes_for inserts, as libsecret checks
        // the table against this schema. The entry with a null name after it ends the list.
        schema_.attributes[0] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema_.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    }

    std::expected<void, CredentialError> save(std::string_view user_id, const Tokens& tokens) override {
        // Ids reach the keyring as C strings: one with a NUL would name another user.
        if (!valid_user_id(user_id)) return std::unexpected(invalid_user_id_error());
        std::lock_guard lock(mutex_);
        auto service = connect();
        if (!service) return std::unexpected(service.error());
        // Storing into a locked collection would make libsecret ask for an unlock, so the lock
        // state is checked before the secret is even turned into text.
        if (auto writable = default_collection_unlocked(service->get()); !writable) return std::unexpected(writable.error());

        // A braced list of pairs that start with a string becomes a JSON object, here with two
        // members. read looks up the same two names, so a renamed key would make items already
        // stored unreadable.
        std::string text = nlohmann::json{{"accessToken", tokens.access_token},
                                          {"refreshToken", tokens.refresh_token}}
                               .dump();
        // The length is passed explicitly and the bytes are copied into the SecretValue, which is
        // why the local text can be wiped straight away.
        std::unique_ptr<SecretValue, ValueFree> value(
            secret_value_new(text.data(), static_cast<gssize>(text.size()), "application/json"));
        wipe(text);
        const std::string label = "Quorvalune sign-in tokens (" + std::string(user_id) + ")";
        auto attributes = attributes_for(user_id);
        GError* raw = nullptr;
        // An item with the same schema and attributes is updated in place, so saving twice for one
        // user leaves one item with the second pair of tokens.
        const gboolean ok = secret_service_store_sync(service->get(), &schema_, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                      label.c_str(), value.get(), nullptr, &raw);
        if (!ok) return std::unexpected(from_gerror(ErrorPtr(raw)));
        return {};
    }

    std::expected<std::optional<Tokens>, CredentialError> read(std::string_view user_id) override {
        // Ids reach the keyring as C strings: one with a NUL would name another user.
        if (!valid_user_id(user_id)) return std::unexpected(invalid_user_id_error());
        std::lock_guard lock(mutex_);
        auto service = connect();
        if (!service) return std::unexpected(service.error());
        auto items = search(service->get(), user_id);
        if (!items) return std::unexpected(items.error());
        // An empty GList is a null pointer. No match is a success with an empty optional, which
        // callers can tell from an error.
        if (!*items) return std::optional<Tokens>{};
        SecretItem* unlocked = nullptr;
        // The search asked for all matches, so a locked item may stand before a usable one. The
        // first unlocked item is taken, and the pointer is borrowed from the list.
        for (GList* l = items->get(); l; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            if (!secret_item_get_locked(item)) {
                unlocked = item;
                break;
            }
        }
        // Reached when items exist but all of them are locked. Answering with an empty optional
        // here would tell the caller that the user has no tokens.
        if (!unlocked) {
            return std::unexpected(
                CredentialError{CredentialErrorKind::Locked, "the keyring is locked"});
        }
        GError* raw = nullptr;
        // The search did not ask for secrets, so the item has attributes and a lock state but no
        // value until this call fetches it.
        if (!secret_item_load_secret_sync(unlocked, nullptr, &raw))
            return std::unexpected(from_gerror(ErrorPtr(raw)));
        // secret_item_get_secret hands over a reference of its own, or null when the item has no
        // secret loaded.
        std::unique_ptr<SecretValue, ValueFree> value(secret_item_get_secret(unlocked));
        if (!value) {
            return std::unexpected(
                CredentialError{CredentialErrorKind::Failed, "the keyring gave no secret"});
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        // Built from pointer and length, so the text does not depend on a terminating NUL. It is a
        // copy that can be wiped after parsing.
        std::string text(bytes, length);
        // Stays empty when parsing fails, so that the failure is reported after the wipe and both
        // outcomes pass through it.
        std::optional<Tokens> tokens;
        try {
            const auto json = nlohmann::json::parse(text);
            // Both members must be present and be strings. With {"accessToken":"x"} the second
            // at() throws, tokens stays empty and the caller gets Failed rather than half a pair.
            tokens = Tokens{json.at("accessToken").get<std::string>(), json.at("refreshToken").get<std::string>()};
        } catch (const nlohmann::json::exception&) {
            // The parser's message may quote the text: leave it out.
        }
        wipe(text);
        if (!tokens) {
            return std::unexpected(
                CredentialError{CredentialErrorKind::Failed, "the stored item is not valid"});
        }
        return tokens;
    }

    std::expected<void, CredentialError> remove(std::string_view user_id) override {
        // Ids reach the keyring as C strings: one with a NUL would name another user.
        if (!valid_user_id(user_id)) return std::unexpected(invalid_user_id_error());
        std::lock_guard lock(mutex_);
        auto service = connect();
        if (!service) return std::unexpected(service.error());
        auto items = search(service->get(), user_id);
        if (!items) return std::unexpected(items.error());
        // A full pass over the lock states comes before the first deletion, so one locked item
        // makes the call fail with nothing removed. An empty list skips both loops and counts as
        // success.
        for (GList* l = items->get(); l; l = l->next) {
            if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) {
                return std::unexpected(
                    CredentialError{CredentialErrorKind::Locked, "the keyring is locked"});
            }
        }
        // A failed deletion ends the call at once. Items deleted before it stay deleted, and a
        // repeated call finds what is left.
        for (GList* l = items->get(); l; l = l->next) {
            GError* raw = nullptr;
            if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &raw))
                return std::unexpected(from_gerror(ErrorPtr(raw)));
        }
        return {};
    }

private:
    using Service = std::unique_ptr<SecretService, ObjectFree>;
    using Items = std::unique_ptr<GList, ItemsFree>;

    // Caller holds mutex_. libsecret quietly answers "nothing stored" when
    // no service owns its bus name, so that is asked first: the name must
    // have an owner or be one the bus can start.
    std::expected<Service, CredentialError> connect() {
        if (auto present = service_present(); !present) return std::unexpected(present.error());
        GError* raw = nullptr;
        // libsecret keeps one shared service proxy per process and returns a new reference to it.
        // OPEN_SESSION sets up the session that secrets travel through now, so a failure there
        // shows here and not in the middle of a later call.
        SecretService* service = secret_service_get_sync(
            static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION), nullptr, &raw);
        if (!service) {
            ErrorPtr error(raw);
            // Forget the shared connection so that the next call tries again.
            secret_service_disconnect();
            return std::unexpected(CredentialError{
                CredentialErrorKind::Unavailable,
                std::string("No Secret Service is available: ") + (error ? error->message : "unknown error")});
        }
        return Service(service);
    }

    // Asks the bus daemon itself, in two steps: does the name have an owner, and if not, could the
    // bus start one. Either yes is enough. The service is not contacted here.
    static std::expected<void, CredentialError> service_present() {
        auto unavailable = [](std::string why) {
            return std::unexpected(CredentialError{CredentialErrorKind::Unavailable,
                                                   "No Secret Service is available: " + std::move(why)});
        };
        GError* raw = nullptr;
        // GLib shares one session bus connection across the process, so releasing this pointer
        // gives up a reference and does not close the bus.
        std::unique_ptr<GDBusConnection, ObjectFree> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
        if (!bus) {
            ErrorPtr error(raw);
            return unavailable(error ? error->message : "no session bus");
        }
        // Returns a reply that the caller must unref, or null on any failure, whose details are
        // dropped. The call takes over the floating argument tuple, and 5000 is the time limit in
        // milliseconds.
        auto ask = [&](const char* method, GVariant* args) -> GVariant* {
            GError* e = nullptr;
            GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", method, args, nullptr,
                                                          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
            if (e) g_error_free(e);
            return reply;
        };
        constexpr const char* kName = "org.freedesktop.secrets";
        if (GVariant* reply = ask("NameHasOwner", g_variant_new("(s)", kName))) {
            gboolean owned = FALSE;
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
            // A running service settles the question, and the list of startable names is not
            // fetched. A null reply, handled in the else branch, means that the bus itself failed
            // to answer.
            if (owned) return {};
        } else {
            return unavailable("the session bus does not answer");
        }
        if (GVariant* reply = ask("ListActivatableNames", nullptr)) {
            GVariantIter* names = nullptr;
            const gchar* name = nullptr;
            bool activatable = false;
            g_variant_get(reply, "(as)", &names);
            // The format "&s" borrows each string from the reply, so nothing is freed in the loop,
            // and the iterator and reply must outlive it.
            while (g_variant_iter_loop(names, "&s", &name)) {
                if (std::strcmp(name, kName) == 0) activatable = true;
            }
            g_variant_iter_free(names);
            g_variant_unref(reply);
            if (activatable) return {};
        }
        return unavailable(std::string("nothing provides ") + kName + " on the session bus");
    }

    std::expected<void, CredentialError> default_collection_unlocked(SecretService* service) {
        GError* raw = nullptr;
        std::unique_ptr<SecretCollection, ObjectFree> collection(
            secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
        // A null collection has two meanings. With an error set the lookup failed, and without one
        // the default alias points at no collection, which is reported as Unavailable.
        if (raw) return std::unexpected(from_gerror(ErrorPtr(raw)));
        if (!collection) {
            return std::unexpected(CredentialError{CredentialErrorKind::Unavailable,
                                                   "the Secret Service has no default keyring"});
        }
        if (secret_collection_get_locked(collection.get())) {
            return std::unexpected(
                CredentialError{CredentialErrorKind::Locked, "the keyring is locked"});
        }
        return {};
    }

    // Every item of the user, locked ones included, none unlocked.
    std::expected<Items, CredentialError> search(SecretService* service, std::string_view user_id) {
        auto attributes = attributes_for(user_id);
        GError* raw = nullptr;
        // SECRET_SEARCH_ALL lifts the limit of one result. The flags for unlocking and for loading
        // secrets are left out, so no prompt starts and callers check the lock state themselves.
        GList* items = secret_service_search_sync(service, &schema_, attributes.get(), SECRET_SEARCH_ALL, nullptr, &raw);
        if (raw) {
            g_list_free_full(items, g_object_unref);
            return std::unexpected(from_gerror(ErrorPtr(raw)));
        }
        return Items(items);
    }

    // The table owns both strings and frees them with g_free, so they must be GLib allocations.
    // g_strndup adds the terminating NUL that a string_view need not have.
    std::unique_ptr<GHashTable, HashFree> attributes_for(std::string_view user_id) {
        std::unique_ptr<GHashTable, HashFree> table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
        g_hash_table_insert(table.get(), g_strdup("user"), g_strndup(user_id.data(), user_id.size()));
        return table;
    }

    // Takes ownership of the error, so the message is copied out before it is freed. A null error
    // is accepted and becomes Failed with a generic message.
    static CredentialError from_gerror(ErrorPtr error) {
        std::string message = error ? error->message : "unknown error";
        if (error && service_gone(error.get())) {
            // Drops libsecret's shared proxy, as connect does on failure, so the next call builds
            // a new one instead of reusing a dead connection.
            secret_service_disconnect();
            return {CredentialErrorKind::Unavailable, std::move(message)};
        }
        if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
            return {CredentialErrorKind::Locked, std::move(message)};
        return {CredentialErrorKind::Failed, std::move(message)};
    }

    std::mutex mutex_;  // one call at a time
    // Owns the characters that schema_.name points at, so it must not be changed or moved once the
    // constructor has run.
    std::string schema_name_;
    SecretSchema schema_{};
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(SecretServiceOptions options) {
    return std::make_unique<SecretServiceStore>(std::move(options));
}

}  // namespace qv::credentials
