/*
 * Stores, finds and removes secret items through libsecret, under one schema and keyed by a
 * service and, optionally, an account. The table built by attributes() is what store(), search()
 * and clear() work on. A search copies libsecret's objects into plain items and notes which
 * collections hold them and which of those are locked. Clearing ends with such a search, because
 * libsecret's own answer does not tell whether anything stayed behind. The libsecret calls block
 * until they are answered or cancelled.
 */
#include "platform/linux/SecretServiceItems.h"

#include <algorithm>
#include <cstdlib>
#include <libsecret/secret.h>
#include <unistd.h>

namespace velto::secretservice {
namespace {

const SecretSchema* schema() {
    // Static, so the pointer handed out stays valid for the life of the process. The entry with a
    // null name ends the attribute list, and without flags libsecret matches the schema's name as
    // well as the attributes.
    static const SecretSchema value = {
        "com.velto.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &value;
}

Outcome outcomeOf(GError* error) {
    // Takes over the error and frees it once its message is copied. GLib's general failures, such
    // as G_IO_ERROR_FAILED, have code 0, which would read as success, so they become
    // unspecifiedFailure.
    Outcome outcome{error && error->code != 0 ? int32_t(error->code) : unspecifiedFailure,
                    error ? error->message : "no answer",
                    {}};
    g_clear_error(&error);
    return outcome;
}

struct ListDeleter {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

// The item's attributes, and its secret when asked: the one the search loaded, or for a store that is no
// Secret Service item, read now.
SecretStore::Item itemFrom(SecretRetrievable* found, bool withSecret) {
    SecretStore::Item item;
    if (GHashTable* attrs = secret_retrievable_get_attributes(found)) {
        // The string found belongs to the table, so it is copied before the table is released.
        if (auto* account = static_cast<const char*>(g_hash_table_lookup(attrs, "account")))
            item.account = std::string(account);
        g_hash_table_unref(attrs);
    }
    if (gchar* label = secret_retrievable_get_label(found)) {
        item.label = std::string(label);
        g_free(label);
    }
    if (const guint64 created = secret_retrievable_get_created(found)) item.created = int64_t(created);
    if (!withSecret) return item;
    SecretValue* value = nullptr;
    if (SECRET_IS_ITEM(found)) {
        value = secret_item_get_secret(SECRET_ITEM(found));
    } else {
        GError* error = nullptr;
        value = secret_retrievable_retrieve_secret_sync(found, nullptr, &error);
        // A failed read is not reported from here: the item comes back without a secret, and
        // search() counts it.
        g_clear_error(&error);
    }
    if (value) {
        gsize length = 0;
        const auto* bytes = reinterpret_cast<const uint8_t*>(secret_value_get(value, &length));
        // Copied by length, not as a C string, because a secret may contain zero bytes; the
        // original goes with the value below.
        item.secret = std::vector<uint8_t>(bytes, bytes + length);
        secret_value_unref(value);
    }
    return item;
}

void addOnce(std::vector<std::string>& paths, std::string path) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
}

} // namespace

bool sessionBusReachable() {
    // Neither check connects: a non-empty address is taken at its word, and otherwise a file named
    // bus in the runtime directory is enough.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime && ::access((std::string(runtime) + "/bus").c_str(), F_OK) == 0;
}

Attributes attributes(const std::string& service, const std::string* account) {
    // The table frees its keys and values with g_free, so even the literal names must be
    // duplicated before they go in.
    Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(service.c_str()));
    // Leaving the account out, instead of storing an empty one, makes the table match the
    // service's items of every account.
    if (account) g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(account->c_str()));
    return table;
}

Outcome store(GHashTable* attributes, const std::string& label, std::span<const uint8_t> secret,
              const char* contentType, GCancellable* cancellable) {
    SecretValue* value =
        secret_value_new(reinterpret_cast<const gchar*>(secret.data()), gssize(secret.size()), contentType);
    GError* error = nullptr;
    const gboolean stored = secret_password_storev_binary_sync(
        schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), value, cancellable, &error);
    secret_value_unref(value);
    if (!stored) return outcomeOf(error);
    g_clear_error(&error);
    return {};
}

std::string collectionOf(const std::string& itemPath) {
    const auto slash = itemPath.rfind('/');
    // Drops the last path element: /a/b/3 gives /a/b. A path with no slash, or only a leading one,
    // comes back whole, so the result is never cut to nothing.
    return slash == std::string::npos || slash == 0 ? itemPath : itemPath.substr(0, slash);
}

std::optional<Found> search(GHashTable* attributes, bool withSecrets, GCancellable* cancellable,
                            std::string* why) {
    GError* error = nullptr;
    // No unlocking: a locked keyring's items come without their secrets instead of waiting on a prompt.
    int flags = SECRET_SEARCH_ALL;
    if (withSecrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    std::unique_ptr<GList, ListDeleter> found(
        secret_password_searchv_sync(schema(), attributes, SecretSearchFlags(flags), cancellable, &error));
    // An item that went between being found and being read (the keyring answers that there is no such
    // object): what is there now is searched for once more.
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT)) {
        // GLib expects an empty error on entry, so it is cleared before the second try. There is
        // no third: a failure of that one is reported below.
        g_clear_error(&error);
        found.reset(secret_password_searchv_sync(schema(), attributes, SecretSearchFlags(flags), cancellable,
                                                 &error));
    }
    if (error) {
        if (why) *why = error->message;
        g_clear_error(&error);
        return std::nullopt;
    }
    Found out;
    for (GList* at = found.get(); at; at = at->next) {
        bool locked = false;
        // Only a Secret Service item has an object path and a lock. Anything else counts as
        // unlocked and adds no collection.
        if (SECRET_IS_ITEM(at->data)) {
            auto* item = SECRET_ITEM(at->data);
            std::string collection = collectionOf(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)));
            locked = secret_item_get_locked(item);
            if (locked) addOnce(out.lockedCollections, collection);
            // Comes after the locked list has taken its copy, since this moves the string away.
            // Every locked collection is therefore in both lists.
            addOnce(out.collections, std::move(collection));
        }
        auto item = itemFrom(SECRET_RETRIEVABLE(at->data), withSecrets && !locked);
        // Counts locked items and failed reads alike: of three items, one locked and one
        // unreadable, all three are returned and this ends at 2.
        if (withSecrets && !item.secret) ++out.withoutSecret;
        out.items.push_back(std::move(item));
    }
    return out;
}

Outcome clear(GHashTable* attributes, GCancellable* cancellable) {
    GError* error = nullptr;
    // False without an error both when nothing matched and when only items of a locked keyring did, which it
    // leaves in place: a search after it tells which.
    secret_password_clearv_sync(schema(), attributes, cancellable, &error);
    if (error) return outcomeOf(error);
    std::string why;
    // Secrets are not loaded, as only the presence of items matters here.
    const auto left = search(attributes, false, cancellable, &why);
    // A removal that cannot be confirmed is reported as a failure.
    if (!left) return {unspecifiedFailure, "whether it is gone could not be told (" + why + ")", {}};
    // Also the result when nothing matched to begin with, so clearing twice succeeds.
    if (left->items.empty()) return {};
    // One locked collection among those left is enough for the lock to be given as the reason; the
    // paths go along so that the caller knows which to unlock.
    return {itemsRemain, left->lockedCollections.empty() ? "it is still there" : "its keyring is locked",
            left->lockedCollections};
}

} // namespace velto::secretservice
