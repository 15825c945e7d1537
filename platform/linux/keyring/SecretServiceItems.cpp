#include "platform/linux/keyring/SecretServiceItems.h"

#include "platform/linux/keyring/SecretServiceConversation.h"
#include "platform/linux/keyring/SecretServiceSession.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string_view>
#include <unistd.h>

namespace velto::secretservice {
namespace {

// The schema's name, as libsecret writes it into every item of the schema and matches it in every search.
constexpr const char* kSchemaAttribute = "xdg:schema";
constexpr const char* kSchemaName = "com.velto.GenericPassword";
constexpr const char* kLockedError = "org.freedesktop.Secret.Error.IsLocked";

// The attributes as the service takes them, with the schema's name.
GVariant* dictionaryOf(GHashTable* attributes) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    GHashTableIter at;
    gpointer key = nullptr, value = nullptr;
    g_hash_table_iter_init(&at, attributes);
    while (g_hash_table_iter_next(&at, &key, &value))
        if (std::string_view(static_cast<const char*>(key)) != kSchemaAttribute)
            g_variant_builder_add(&builder, "{ss}", static_cast<const char*>(key),
                                  static_cast<const char*>(value));
    g_variant_builder_add(&builder, "{ss}", kSchemaAttribute, kSchemaName);
    return g_variant_builder_end(&builder);
}

std::vector<std::string> pathsOf(GVariant* objects) {
    std::vector<std::string> paths;
    GVariantIter iter;
    const char* path = nullptr;
    g_variant_iter_init(&iter, objects);
    while (g_variant_iter_next(&iter, "&o", &path))
        paths.emplace_back(path);
    return paths;
}

GVariant* objectArray(const std::vector<std::string>& paths) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("ao"));
    for (const auto& path : paths)
        g_variant_builder_add(&builder, "o", path.c_str());
    return g_variant_builder_end(&builder);
}

void addOnce(std::vector<std::string>& paths, std::string path) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
}

Outcome failure(const Conversation& talk, std::string_view doing) {
    if (talk.stopped()) return {unspecifiedFailure, "Velto is quitting", {}};
    return {unspecifiedFailure, std::string(doing) + " (" + talk.error() + ")", {}};
}

// The items matching: those that can be read now, and those kept in a locked keyring. None when the
// service did not answer.
struct Matching {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
};
std::optional<Matching> searchItems(Conversation& talk, GHashTable* attributes) {
    const Variant found = talk.call(kServicePath, kServiceInterface, "SearchItems",
                                    g_variant_new("(@a{ss})", dictionaryOf(attributes)), "(aoao)");
    if (!found) return std::nullopt;
    GVariant* unlocked = nullptr;
    GVariant* locked = nullptr;
    g_variant_get(found.get(), "(@ao@ao)", &unlocked, &locked);
    Matching matching{pathsOf(unlocked), pathsOf(locked)};
    g_variant_unref(unlocked);
    g_variant_unref(locked);
    // One order whatever the service's: the same item is the one written to at every call.
    std::sort(matching.unlocked.begin(), matching.unlocked.end());
    std::sort(matching.locked.begin(), matching.locked.end());
    return matching;
}

// The item's attributes, label and creation time; none when it did not answer. `gone`: it is not there any
// more.
std::optional<SecretStore::Item> describe(Conversation& talk, const std::string& path, bool& gone) {
    gone = false;
    const Variant all = talk.call(path.c_str(), kPropertiesInterface, "GetAll",
                                  g_variant_new("(s)", kItemInterface), "(a{sv})");
    if (!all) {
        gone = talk.failedAsGone();
        return std::nullopt;
    }
    SecretStore::Item item;
    GVariant* properties = g_variant_get_child_value(all.get(), 0);
    if (GVariant* attributes = g_variant_lookup_value(properties, "Attributes", G_VARIANT_TYPE("a{ss}"))) {
        const char* account = nullptr;
        if (g_variant_lookup(attributes, "account", "&s", &account)) item.account = std::string(account);
        g_variant_unref(attributes);
    }
    const char* label = nullptr;
    if (g_variant_lookup(properties, "Label", "&s", &label)) item.label = std::string(label);
    guint64 created = 0;
    if (g_variant_lookup(properties, "Created", "t", &created) && created) item.created = int64_t(created);
    g_variant_unref(properties);
    return item;
}

// The secrets of these items, by path: those the service gave (none of a locked or vanished item). None
// when it did not answer.
std::optional<std::map<std::string, std::vector<uint8_t>>>
secretsOf(Conversation& talk, const Session& session, const std::vector<std::string>& paths) {
    std::map<std::string, std::vector<uint8_t>> secrets;
    if (paths.empty()) return secrets;
    const Variant got =
        talk.call(kServicePath, kServiceInterface, "GetSecrets",
                  g_variant_new("(@aoo)", objectArray(paths), session.path().c_str()), "(a{o(oayays)})");
    if (!got) return std::nullopt;
    GVariant* map = g_variant_get_child_value(got.get(), 0);
    GVariantIter iter;
    const char* path = nullptr;
    GVariant* secret = nullptr;
    g_variant_iter_init(&iter, map);
    while (g_variant_iter_next(&iter, "{&o@(oayays)}", &path, &secret)) {
        if (auto bytes = session.open(secret)) secrets.emplace(path, std::move(*bytes));
        g_variant_unref(secret);
    }
    g_variant_unref(map);
    return secrets;
}

// Removes the item; whether it is gone (it was gone already counts). A locked one, or one whose removal would
// ask the user, stays.
bool remove(Conversation& talk, const std::string& path) {
    const Variant removed = talk.call(path.c_str(), kItemInterface, "Delete", nullptr, "(o)");
    if (!removed) return talk.failedAsGone();
    const char* prompt = nullptr;
    g_variant_get(removed.get(), "(&o)", &prompt);
    return std::string_view(prompt) == "/";
}

std::optional<std::vector<uint8_t>> secretOf(Conversation& talk, const Session& session,
                                             const std::string& path) {
    auto secrets = secretsOf(talk, session, {path});
    if (!secrets || !secrets->contains(path)) return std::nullopt;
    return std::move(secrets->at(path));
}

} // namespace

bool sessionBusReachable() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime && ::access((std::string(runtime) + "/bus").c_str(), F_OK) == 0;
}

Attributes attributes(const std::string& service, const std::string* account) {
    Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(service.c_str()));
    if (account) g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(account->c_str()));
    return table;
}

std::string collectionOf(const std::string& itemPath) {
    const auto slash = itemPath.rfind('/');
    return slash == std::string::npos || slash == 0 ? itemPath : itemPath.substr(0, slash);
}

Outcome store(GHashTable* attributes, const std::string& label, std::span<const uint8_t> secret,
              const char* contentType, GCancellable* cancellable) {
    Conversation talk(cancellable, kKeyringTimeoutMs);
    const auto matching = searchItems(talk, attributes);
    if (!matching) return failure(talk, "the keyring did not answer a search");
    if (!matching->locked.empty()) {
        Outcome outcome{locked, "its keyring is locked", {}};
        for (const auto& path : matching->locked)
            addOnce(outcome.lockedCollections, collectionOf(path));
        return outcome;
    }
    auto session = Session::open(talk);
    if (!session) return failure(talk, "the keyring did not open a session");
    const auto refused = [&](std::string_view doing, const std::string& keyring) {
        if (talk.errorName() == kLockedError) return Outcome{locked, "its keyring is locked", {keyring}};
        return failure(talk, doing);
    };

    if (matching->unlocked.empty()) {
        // A new item goes to the default keyring.
        const Variant alias =
            talk.call(kServicePath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
        if (!alias) return failure(talk, "the keyring did not say which keyring is the default one");
        const char* defaultPath = nullptr;
        g_variant_get(alias.get(), "(&o)", &defaultPath);
        const std::string keyring = defaultPath;
        if (keyring == "/") return {unspecifiedFailure, "there is no default keyring to keep it in", {}};
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                              g_variant_new_string(label.c_str()));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                              dictionaryOf(attributes));
        const Variant made = talk.call(
            keyring.c_str(), kCollectionInterface, "CreateItem",
            g_variant_new("(a{sv}@(oayays)b)", &properties, session->seal(secret, contentType), TRUE),
            "(oo)");
        if (!made) return refused("the keyring did not take it", keyring);
        const char* prompt = nullptr;
        g_variant_get(made.get(), "(&o&o)", nullptr, &prompt);
        // Only an unlock the user would be asked for stands between the item and the keyring: it is not
        // asked for here (nor dismissed, which the keyring may not survive). Nothing was written.
        if (std::string_view(prompt) != "/") return {locked, "its keyring is locked", {keyring}};
        return {};
    }

    // Written where the item is, through the call that says whether its keyring is locked.
    const std::string& target = matching->unlocked.front();
    const Variant written =
        talk.call(target.c_str(), kItemInterface, "SetSecret",
                  g_variant_new("(@(oayays))", session->seal(secret, contentType)), nullptr);
    if (!written) return refused("the keyring did not take it", collectionOf(target));
    const Variant labelled = talk.call(
        target.c_str(), kPropertiesInterface, "Set",
        g_variant_new("(ssv)", kItemInterface, "Label", g_variant_new_string(label.c_str())), nullptr);
    (void)labelled; // the key is what matters; a label that did not take is no failure of the write
    if (matching->unlocked.size() > 1) {
        // Other copies go once this one reads back as written; one that stays is seen by the next read.
        const auto back = secretOf(talk, *session, target);
        if (back && std::equal(back->begin(), back->end(), secret.begin(), secret.end()))
            for (auto other = matching->unlocked.begin() + 1; other != matching->unlocked.end(); ++other)
                remove(talk, *other);
    }
    return {};
}

std::optional<Found> search(GHashTable* attributes, bool withSecrets, GCancellable* cancellable,
                            std::string* why) {
    Conversation talk(cancellable, kKeyringTimeoutMs);
    const auto cannotTell = [&]() -> std::optional<Found> {
        if (why) *why = talk.stopped() ? "Velto is quitting" : talk.error();
        return std::nullopt;
    };
    const auto matching = searchItems(talk, attributes);
    if (!matching) return cannotTell();
    std::map<std::string, std::vector<uint8_t>> secrets;
    if (withSecrets && !matching->unlocked.empty()) {
        const auto session = Session::open(talk);
        if (!session) return cannotTell();
        auto got = secretsOf(talk, *session, matching->unlocked);
        if (!got) return cannotTell();
        secrets = std::move(*got);
    }
    Found out;
    for (const auto* paths : {&matching->unlocked, &matching->locked}) {
        const bool isLocked = paths == &matching->locked;
        for (const auto& path : *paths) {
            bool gone = false;
            auto item = describe(talk, path, gone);
            // An item that went between being found and being read is not there.
            if (!item && gone) continue;
            // A locked item may tell nothing of itself; it is counted all the same.
            if (!item && !isLocked) return cannotTell();
            if (!item) item.emplace();
            std::string collection = collectionOf(path);
            if (isLocked) addOnce(out.lockedCollections, collection);
            addOnce(out.collections, std::move(collection));
            if (withSecrets && !isLocked)
                if (auto secret = secrets.find(path); secret != secrets.end())
                    item->secret = std::move(secret->second);
            if (withSecrets && !item->secret) ++out.withoutSecret;
            out.items.push_back(std::move(*item));
            out.paths.push_back(path);
        }
    }
    return out;
}

Outcome clear(GHashTable* attributes, GCancellable* cancellable) {
    Conversation talk(cancellable, kKeyringTimeoutMs);
    const auto matching = searchItems(talk, attributes);
    if (!matching) return failure(talk, "the keyring did not answer a search");
    for (const auto& path : matching->unlocked)
        remove(talk, path);
    if (talk.stopped()) return failure(talk, {});
    const auto left = searchItems(talk, attributes);
    if (!left) return {unspecifiedFailure, "whether it is gone could not be told (" + talk.error() + ")", {}};
    if (left->unlocked.empty() && left->locked.empty()) return {};
    Outcome outcome{itemsRemain, left->locked.empty() ? "it is still there" : "its keyring is locked", {}};
    for (const auto& path : left->locked)
        addOnce(outcome.lockedCollections, collectionOf(path));
    return outcome;
}

} // namespace velto::secretservice
