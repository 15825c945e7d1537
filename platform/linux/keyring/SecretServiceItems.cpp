#include "platform/linux/keyring/SecretServiceItems.h"

#include "VeltoCore/base/VeltoLog.h"
#include "platform/linux/keyring/SecretServiceConversation.h"
#include "platform/linux/keyring/SecretServiceSession.h"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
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
    // One order whatever the service's: the same item is the one written to at every call.
    std::sort(paths.begin(), paths.end());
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
    if (talk.stopped()) return {unspecifiedFailure, "Velto is quitting", {}, {}};
    return {unspecifiedFailure, std::string(doing) + " - " + talk.reason(), {}, {}};
}

// Why no session was opened for a write, in the words the user is told.
Outcome sessionFailure(const Conversation& talk, const std::string& why) {
    if (talk.stopped()) return failure(talk, {});
    return {unspecifiedFailure, "the keyring did not open a session - " + why, {}, {}};
}

// What a write into `keyring` that the service refused came to: locked, or a failure with why.
Outcome refusal(const Conversation& talk, std::string_view doing, const std::string& keyring) {
    if (talk.errorName() == kLockedError) return Outcome{locked, "it is locked", {keyring}, {}};
    return failure(talk, doing);
}

// A property of an object of the service, of whatever type it came; none when the call failed.
Variant property(Conversation& talk, const std::string& path, const char* interface, const char* name) {
    Variant reply =
        talk.call(path.c_str(), kPropertiesInterface, "Get", g_variant_new("(ss)", interface, name), "(v)");
    if (!reply) return {};
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return Variant(value);
}

// Whether the keyring is locked; none when it did not say.
std::optional<bool> keyringLocked(Conversation& talk, const std::string& path) {
    const Variant locked = property(talk, path, kCollectionInterface, "Locked");
    if (!locked || !g_variant_is_of_type(locked.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
    return g_variant_get_boolean(locked.get());
}

// The items matching in every keyring, one search the user asked for: those that can be read now, and those
// locked (by their keyring, or one by one). None when the service did not answer.
struct Matching {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
};
std::optional<Matching> searchEverywhere(Conversation& talk, GHashTable* attributes) {
    const Variant found = talk.call(kServicePath, kServiceInterface, "SearchItems",
                                    g_variant_new("(@a{ss})", dictionaryOf(attributes)), "(aoao)");
    if (!found) return std::nullopt;
    GVariant* unlocked = nullptr;
    GVariant* locked = nullptr;
    g_variant_get(found.get(), "(@ao@ao)", &unlocked, &locked);
    Matching matching{pathsOf(unlocked), pathsOf(locked)};
    g_variant_unref(unlocked);
    g_variant_unref(locked);
    return matching;
}

// The item's attributes, label, creation time and lock; none when it did not answer. `gone`: it is not there
// any more.
std::optional<FoundItem> describe(Conversation& talk, const std::string& path, bool& gone) {
    gone = false;
    const Variant all = talk.call(path.c_str(), kPropertiesInterface, "GetAll",
                                  g_variant_new("(s)", kItemInterface), "(a{sv})");
    if (!all) {
        gone = talk.objectGone();
        return std::nullopt;
    }
    FoundItem found;
    found.path = path;
    found.collection = collectionOf(path);
    GVariant* properties = g_variant_get_child_value(all.get(), 0);
    // Found by its attributes, it has some: without them, as without text, whose it is cannot be told.
    GVariant* attributes = g_variant_lookup_value(properties, "Attributes", nullptr);
    const char* account = nullptr;
    if (!attributes || !g_variant_is_of_type(attributes, G_VARIANT_TYPE("a{ss}")))
        found.unreadable = true;
    else if (g_variant_lookup(attributes, "account", "&s", &account))
        found.item.account = std::string(account);
    if (attributes) g_variant_unref(attributes);
    const char* label = nullptr;
    if (g_variant_lookup(properties, "Label", "&s", &label)) found.item.label = std::string(label);
    // The time it was last written: a phone paired again is written over in place, and the service keeps the
    // first pairing's time as the item's making.
    guint64 created = 0, modified = 0;
    g_variant_lookup(properties, "Created", "t", &created);
    g_variant_lookup(properties, "Modified", "t", &modified);
    if (const auto written = std::max(created, modified)) found.item.created = int64_t(written);
    gboolean locked = FALSE;
    if (g_variant_lookup(properties, "Locked", "b", &locked)) found.locked = locked;
    g_variant_unref(properties);
    return found;
}

// The secrets of these items, by path: those the service gave (none of a locked or vanished item). None
// when it did not answer.
std::optional<std::map<std::string, SecretBytes>> secretsOf(Conversation& talk, const Session& session,
                                                            const std::vector<std::string>& paths) {
    std::map<std::string, SecretBytes> secrets;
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

// How a prompt a write or removal was answered with came out: done; locked (its keyring is, and nobody was
// asked); dismissed by the user; or failed (the conversation says why).
enum class Prompted { done, locked, dismissed, failed };
Prompted runPrompt(Conversation& talk, const char* prompt, const std::string& keyring,
                   const std::string& window) {
    if (std::string_view(prompt) == "/") return Prompted::done;
    // A locked keyring's prompt would ask for its password: that is for the user's own Unlock, not a write's.
    const auto locked = keyringLocked(talk, keyring);
    if (!locked) return Prompted::failed;
    if (*locked) return Prompted::locked;
    // A quit leaves it with the user: a dismissal may take the service down with it.
    const auto prompted = talk.prompt(prompt, Conversation::OnStop::leave, window);
    if (prompted.done) return Prompted::done;
    return prompted.dismissed ? Prompted::dismissed : Prompted::failed;
}

// Writes an empty secret over the item's where that asks nobody (an unlocked item: SetSecret has no prompt).
// A service may keep what is deleted (KeePassXC moves it to its Recycle Bin, inside the user's database):
// what it keeps of an item of ours is then an empty one, not a key or a password the user believes gone.
void blank(Conversation& talk, const std::string& path) {
    const Variant locked = property(talk, path, kItemInterface, "Locked");
    if (!locked || !g_variant_is_of_type(locked.get(), G_VARIANT_TYPE_BOOLEAN) ||
        g_variant_get_boolean(locked.get()))
        return;
    std::string why;
    const auto session = Session::open(talk, why);
    if (!session) return;
    // Whether it took is no matter: the removal goes on either way.
    (void)talk.call(path.c_str(), kItemInterface, "SetSecret",
                    g_variant_new("(@(oayays))", session->seal({}, "text/plain")), nullptr);
}

// Removes the item; whether it is gone (it was gone already counts), or why not: its keyring is locked, or
// the user kept it in the service's dialog.
Prompted remove(Conversation& talk, const std::string& path, const std::string& window) {
    blank(talk, path);
    const Variant removed = talk.call(path.c_str(), kItemInterface, "Delete", nullptr, "(o)");
    if (!removed) {
        if (talk.objectGone()) return Prompted::done;
        return talk.errorName() == kLockedError ? Prompted::locked : Prompted::failed;
    }
    const char* prompt = nullptr;
    g_variant_get(removed.get(), "(&o)", &prompt);
    return runPrompt(talk, prompt, collectionOf(path), window);
}

std::optional<SecretBytes> secretOf(Conversation& talk, const Session& session, const std::string& path) {
    auto secrets = secretsOf(talk, session, {path});
    if (!secrets || !secrets->contains(path)) return std::nullopt;
    return std::move(secrets->at(path));
}

// The keyring's lock and label; none when it did not answer (`gone`: it is not there any more).
std::optional<Keyring> describeKeyring(Conversation& talk, const std::string& path, bool& gone) {
    const auto locked = keyringLocked(talk, path);
    gone = !locked && talk.objectGone();
    if (!locked) return std::nullopt;
    Keyring keyring{path, {}, *locked};
    if (const Variant label = property(talk, path, kCollectionInterface, "Label");
        label && g_variant_is_of_type(label.get(), G_VARIANT_TYPE_STRING))
        keyring.label = g_variant_get_string(label.get(), nullptr);
    return keyring;
}

// The service's keyrings, the default one first where there is one; none when it did not answer.
std::optional<std::vector<Keyring>> keyringsOf(Conversation& talk, std::string& defaultKeyring,
                                               std::string* sessionKeyring = nullptr) {
    const Variant alias =
        talk.call(kServicePath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
    if (!alias) return std::nullopt;
    const char* aliasPath = nullptr;
    g_variant_get(alias.get(), "(&o)", &aliasPath);
    defaultKeyring = std::string_view(aliasPath) == "/" ? std::string() : std::string(aliasPath);
    const Variant all = property(talk, kServicePath, kServiceInterface, "Collections");
    if (!all) return std::nullopt;
    if (sessionKeyring) {
        // A service that does not know the alias has no such keyring.
        if (const Variant session = talk.call(kServicePath, kServiceInterface, "ReadAlias",
                                              g_variant_new("(s)", "session"), "(o)")) {
            const char* sessionPath = nullptr;
            g_variant_get(session.get(), "(&o)", &sessionPath);
            if (std::string_view(sessionPath) != "/") *sessionKeyring = sessionPath;
        } else if (talk.stopped()) {
            return std::nullopt;
        }
    }
    std::vector<std::string> paths;
    if (g_variant_is_of_type(all.get(), G_VARIANT_TYPE_OBJECT_PATH_ARRAY)) paths = pathsOf(all.get());
    if (!defaultKeyring.empty()) {
        std::erase(paths, defaultKeyring);
        paths.insert(paths.begin(), defaultKeyring);
    }
    std::vector<Keyring> keyrings;
    for (const auto& path : paths) {
        bool gone = false;
        auto keyring = describeKeyring(talk, path, gone);
        // Deleted since it was listed: it holds nothing.
        if (!keyring && gone) continue;
        if (!keyring) return std::nullopt;
        keyrings.push_back(std::move(*keyring));
    }
    return keyrings;
}

// Whether the last call failed for the session it carried: the service does not know it (any more). KWallet
// forgets one now and then and says "Can't find session <its path>"; the protocol names an error for it.
bool sessionForgotten(const Conversation& talk, const Session& session) {
    return talk.errorName() == "org.freedesktop.Secret.Error.NoSession" ||
           talk.error().find(session.path()) != std::string::npos;
}

bool serviceAway(const Conversation& talk) {
    return talk.errorName() == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           talk.errorName() == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

// A session opened afresh in place of one the service forgot; whether one opened.
bool reopen(Conversation& talk, std::optional<Session>& session) {
    std::string why;
    auto fresh = Session::open(talk, why);
    if (!fresh) return false;
    session.reset();
    session.emplace(std::move(*fresh));
    return true;
}

// The secret of the item, read in the session, or in one opened afresh where the service forgot it.
std::optional<SecretBytes> secretIn(Conversation& talk, std::optional<Session>& session,
                                    const std::string& path) {
    auto secret = secretOf(talk, *session, path);
    if (!secret && !talk.stopped() && sessionForgotten(talk, *session) && reopen(talk, session))
        secret = secretOf(talk, *session, path);
    return secret;
}

// A write the service answered with an error, looked at rather than taken at its word: it may have been done
// all the same, or half done (KWallet makes the item before it reads the secret). Whether the item holds the
// secret now: then it is kept, and that said. Otherwise an item the write was to make (no `target`) is taken
// back wherever one the write made (its label and account) stands in `keyring` without the secret; `note`
// says what came of it.
bool keptAfterError(Conversation& talk, std::optional<Session>& session, GHashTable* attributes,
                    const std::string& label, std::span<const uint8_t> secret, const std::string& keyring,
                    const std::string* target, const std::string& window, const std::string& why,
                    std::string& note) {
    std::vector<std::string> paths;
    // An item whose secret cannot be read back now may be the one the write made, whole: it is left alone.
    bool unread = false;
    if (target) {
        paths.push_back(*target);
    } else {
        const Variant found = talk.call(keyring.c_str(), kCollectionInterface, "SearchItems",
                                        g_variant_new("(@a{ss})", dictionaryOf(attributes)), "(ao)");
        if (!found) {
            note = "whether it made an item of it could not be told";
            return false;
        }
        GVariant* listed = g_variant_get_child_value(found.get(), 0);
        const auto matching = pathsOf(listed);
        g_variant_unref(listed);
        // A search matches every item that has these attributes among others (the studio password's, a
        // service alone): only one with the write's own label and account is one it made. Another program's
        // item beside it is none of this write's to take back.
        const auto* account = static_cast<const char*>(g_hash_table_lookup(attributes, "account"));
        for (const auto& path : matching) {
            bool gone = false;
            const auto item = describe(talk, path, gone);
            if (!item) {
                unread = unread || !gone;
                continue;
            }
            if (item->unreadable || item->item.label != label ||
                item->item.account != (account ? std::optional<std::string>(account) : std::nullopt))
                continue;
            paths.push_back(path);
        }
    }
    std::optional<std::string> kept;
    std::vector<std::string> without;
    for (const auto& path : paths) {
        const auto back = secretIn(talk, session, path);
        if (!back)
            unread = true;
        else if (!kept && std::ranges::equal(back->bytes(), secret))
            kept = path;
        else
            without.push_back(path);
    }
    if (kept) {
        log(kMacSubsystem, "keyring",
            fmt::format("the keyring answered a write with an error ({}), but it holds what was written - it "
                        "is kept",
                        why));
        // Another one this write made beside it is no copy of anything.
        if (!target)
            for (const auto& path : without)
                remove(talk, path, window);
        return true;
    }
    if (target || without.empty()) {
        if (!target && unread) note = "whether it made an item of it could not be told";
        return false;
    }
    bool left = unread;
    for (const auto& path : without)
        left = remove(talk, path, window) != Prompted::done || left;
    note = left ? "an item it made of it could not be taken back" : "the item it made was taken back";
    log(kMacSubsystem, "keyring",
        fmt::format("the keyring answered a write with an error ({}) - {}", why, note));
    return false;
}

// Writes the secret and label into `existing`'s first item (their paths, sorted), where there is one, and
// removes the others once it reads back; else makes a new item in `keyring`, running the prompt the service
// answers with. A session the service forgot is opened afresh and the write made once more; a write answered
// with an error otherwise is looked at (keptAfterError()).
Outcome write(Conversation& talk, std::optional<Session>& session, GHashTable* attributes,
              const std::string& label, std::span<const uint8_t> secret, const char* contentType,
              const std::string& keyring, const std::vector<std::string>& existing,
              const std::string& window) {
    const std::string* target = existing.empty() ? nullptr : &existing.front();
    const std::string where = target ? collectionOf(*target) : keyring;
    const auto once = [&]() -> Variant {
        if (target)
            return talk.call(target->c_str(), kItemInterface, "SetSecret",
                             g_variant_new("(@(oayays))", session->seal(secret, contentType)), nullptr);
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                              g_variant_new_string(label.c_str()));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                              dictionaryOf(attributes));
        // Replacing the item with the same attributes: one a forgotten session's write half made is written.
        return talk.call(
            keyring.c_str(), kCollectionInterface, "CreateItem",
            g_variant_new("(a{sv}@(oayays)b)", &properties, session->seal(secret, contentType), TRUE),
            "(oo)");
    };
    Variant written = once();
    if (!written && !talk.stopped() && sessionForgotten(talk, *session) && reopen(talk, session))
        written = once();
    if (!written) {
        const auto refused = refusal(talk, "the keyring did not take it", where);
        // Nothing was done where the keyring is locked; nothing can be looked at where the service is away.
        if (refused.status == locked || talk.stopped() || talk.timedOut() || serviceAway(talk))
            return refused;
        std::string note;
        if (keptAfterError(talk, session, attributes, label, secret, where, target, window, talk.reason(),
                           note))
            return {};
        return note.empty() ? refused : Outcome{refused.status, refused.error + " - " + note, {}, {}};
    }
    if (!target) {
        const char* prompt = nullptr;
        g_variant_get(written.get(), "(&o&o)", nullptr, &prompt);
        switch (runPrompt(talk, prompt, keyring, window)) {
        case Prompted::done:
            return {};
        case Prompted::locked:
            return {locked, "it is locked", {keyring}, {}};
        case Prompted::dismissed:
            return {dismissed, "its dialog was dismissed", {}, {}};
        case Prompted::failed:
            break;
        }
        return failure(talk, "the keyring did not finish the write");
    }
    const Variant labelled = talk.call(
        target->c_str(), kPropertiesInterface, "Set",
        g_variant_new("(ssv)", kItemInterface, "Label", g_variant_new_string(label.c_str())), nullptr);
    (void)labelled; // the secret is what matters; a label that did not take is no failure of the write
    if (existing.size() > 1) {
        // Other copies go once this one reads back as written; one that stays is seen by the next read.
        const auto back = secretIn(talk, session, *target);
        if (back && std::ranges::equal(back->bytes(), secret))
            for (auto other = existing.begin() + 1; other != existing.end(); ++other)
                remove(talk, *other, window);
    }
    return {};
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
              const char* contentType, GCancellable* cancellable, const std::string& window,
              const std::string& newItemKeyring) {
    Conversation talk(cancellable, kKeyringTimeoutMs);
    // A write the user asked for: every keyring is searched, so that a copy in a locked one is not passed
    // over.
    const auto matching = searchEverywhere(talk, attributes);
    if (!matching) return failure(talk, "the keyring did not answer a search");
    if (!matching->locked.empty()) {
        Outcome outcome{locked, "it is locked", {}, {}};
        for (const auto& path : matching->locked) {
            const auto keyringIsLocked = keyringLocked(talk, collectionOf(path));
            if (!keyringIsLocked) return failure(talk, "the keyring did not say whether it is locked");
            if (*keyringIsLocked)
                addOnce(outcome.lockedCollections, collectionOf(path));
            else
                outcome.lockedItems.push_back(path);
        }
        return outcome;
    }
    std::string why;
    std::optional<Session> session = Session::open(talk, why);
    if (!session) return sessionFailure(talk, why);
    // A new item goes where the caller says, or to the default keyring.
    std::string keyring = newItemKeyring;
    if (matching->unlocked.empty() && keyring.empty()) {
        const Variant alias =
            talk.call(kServicePath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
        if (!alias) return failure(talk, "the keyring did not say which keyring is the default one");
        const char* defaultPath = nullptr;
        g_variant_get(alias.get(), "(&o)", &defaultPath);
        keyring = defaultPath;
    }
    if (matching->unlocked.empty() && keyring == "/")
        return {unspecifiedFailure, "there is no default keyring to keep it in", {}, {}};
    // Written where the item is, through the call that says whether it, or its keyring, is locked.
    return write(talk, session, attributes, label, secret, contentType, keyring, matching->unlocked, window);
}

std::optional<Found> search(GHashTable* attributes, bool withSecrets, Scope scope, GCancellable* cancellable,
                            std::string* why) {
    Conversation talk(cancellable, kKeyringTimeoutMs);
    const auto cannotTell = [&]() -> std::optional<Found> {
        if (why) *why = talk.reason();
        return std::nullopt;
    };
    Found out;
    const auto add = [&](const std::string& path, const std::string& collection) {
        bool gone = false;
        auto item = describe(talk, path, gone);
        // An item that went between being found and being read is not there.
        if (!item && gone) return true;
        if (!item) return false;
        item->collection = collection;
        out.items.push_back(std::move(*item));
        return true;
    };
    if (scope == Scope::asked) {
        out.everywhere = true;
        const auto matching = searchEverywhere(talk, attributes);
        if (!matching) return cannotTell();
        for (const auto* paths : {&matching->unlocked, &matching->locked})
            for (const auto& path : *paths) {
                const std::string collection = collectionOf(path);
                if (std::none_of(out.keyrings.begin(), out.keyrings.end(),
                                 [&](const Keyring& k) { return k.path == collection; })) {
                    bool gone = false;
                    auto keyring = describeKeyring(talk, collection, gone);
                    if (!keyring && !gone) return cannotTell();
                    if (keyring) out.keyrings.push_back(std::move(*keyring));
                }
                if (!add(path, collection)) return cannotTell();
                // Listed as locked, its secret is kept back whatever the item says of itself.
                if (paths == &matching->locked && !out.items.empty() && out.items.back().path == path)
                    out.items.back().locked = true;
            }
    } else {
        auto keyrings = keyringsOf(talk, out.defaultKeyring, &out.sessionKeyring);
        if (!keyrings) return cannotTell();
        out.keyrings = std::move(*keyrings);
        // Where the service lists a locked keyring's items without a dialog, it is searched, so that one that
        // holds none is not taken to hold a phone.
        const bool listsLocked = scope == Scope::lookListingLocked;
        for (const auto& keyring : out.keyrings) {
            // Any other locked keyring is not searched: a service may ask the user to unlock it first.
            if (keyring.locked && !listsLocked) {
                out.unsearched.push_back(keyring);
                continue;
            }
            const Variant found = talk.call(keyring.path.c_str(), kCollectionInterface, "SearchItems",
                                            g_variant_new("(@a{ss})", dictionaryOf(attributes)), "(ao)");
            if (!found) {
                // Deleted since it was listed: it holds nothing.
                if (talk.objectGone()) continue;
                if (keyring.locked && !talk.stopped()) {
                    out.unsearched.push_back(keyring);
                    continue;
                }
                return cannotTell();
            }
            GVariant* paths = g_variant_get_child_value(found.get(), 0);
            const auto itemPaths = pathsOf(paths);
            g_variant_unref(paths);
            const std::size_t before = out.items.size();
            bool described = true;
            for (const auto& path : itemPaths)
                if (!(described = add(path, keyring.path))) break;
            if (!described && (!keyring.locked || talk.stopped())) return cannotTell();
            if (!described) {
                // What it holds could not be told after all: as a keyring left unsearched.
                out.items.resize(before);
                out.unsearched.push_back(keyring);
                continue;
            }
            if (keyring.locked)
                for (auto item = out.items.begin() + std::ptrdiff_t(before); item != out.items.end(); ++item)
                    item->locked = true;
        }
    }
    if (!withSecrets) return out;
    std::vector<std::string> readable;
    for (const auto& found : out.items)
        if (!found.locked && !found.unreadable) readable.push_back(found.path);
    if (readable.empty()) return out;
    std::string sessionWhy;
    std::optional<Session> session = Session::open(talk, sessionWhy);
    if (!session) {
        if (why) *why = talk.stopped() ? talk.reason() : sessionWhy;
        return std::nullopt;
    }
    auto secrets = secretsOf(talk, *session, readable);
    if (!secrets && !talk.stopped() && sessionForgotten(talk, *session) && reopen(talk, session))
        secrets = secretsOf(talk, *session, readable);
    if (!secrets) return cannotTell();
    for (auto& found : out.items) {
        if (found.locked || found.unreadable) continue;
        if (auto secret = secrets->find(found.path); secret != secrets->end())
            found.item.secret = std::move(secret->second);
        else
            ++out.withoutSecret;
    }
    return out;
}

std::optional<std::vector<std::string>> stillLocked(const std::vector<std::string>& keyrings,
                                                    const std::vector<std::string>& items,
                                                    GCancellable* cancellable) {
    Conversation talk(cancellable, kKeyringTimeoutMs);
    std::vector<std::string> locked;
    for (const auto* paths : {&keyrings, &items})
        for (const auto& path : *paths) {
            const Variant value =
                property(talk, path, paths == &keyrings ? kCollectionInterface : kItemInterface, "Locked");
            if (!value) {
                if (talk.objectGone()) continue;
                return std::nullopt;
            }
            if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) ||
                g_variant_get_boolean(value.get()))
                locked.push_back(path);
        }
    return locked;
}

Outcome clear(GHashTable* attributes, GCancellable* cancellable, const std::string& window) {
    Conversation talk(cancellable, kKeyringTimeoutMs);
    const auto matching = searchEverywhere(talk, attributes);
    if (!matching) return failure(talk, "the keyring did not answer a search");
    bool declined = false;
    for (const auto& path : matching->unlocked)
        declined = remove(talk, path, window) == Prompted::dismissed || declined;
    if (talk.stopped()) return failure(talk, {});
    const auto left = searchEverywhere(talk, attributes);
    if (!left) return failure(talk, "whether it is gone could not be told");
    if (left->unlocked.empty() && left->locked.empty()) {
        // A locked keyring may keep a copy the search does not list (KeePassXC lists nothing of a locked
        // database; GNOME Keyring, now and then, nothing of one just locked): gone only where none is locked.
        std::string defaultKeyring;
        const auto keyrings = keyringsOf(talk, defaultKeyring);
        if (!keyrings) return failure(talk, "whether it is gone could not be told");
        Outcome outcome{itemsRemain, "it may be kept in a keyring that is locked", {}, {}};
        for (const auto& keyring : *keyrings)
            if (keyring.locked) outcome.lockedCollections.push_back(keyring.path);
        if (outcome.lockedCollections.empty()) return {};
        return outcome;
    }
    if (declined) return {dismissed, "its dialog was dismissed", {}, {}};
    Outcome outcome{itemsRemain, "it is still there", {}, {}};
    for (const auto& path : left->locked) {
        const auto keyringIsLocked = keyringLocked(talk, collectionOf(path));
        if (keyringIsLocked && *keyringIsLocked)
            addOnce(outcome.lockedCollections, collectionOf(path));
        else
            outcome.lockedItems.push_back(path);
    }
    if (!outcome.lockedCollections.empty() || !outcome.lockedItems.empty()) outcome.error = "it is locked";
    return outcome;
}

namespace {

// What a look sees of the items: those that can be written, those locked one by one, and the keyrings not
// searched, being locked.
struct Seen {
    std::vector<std::string> unlocked;
    std::vector<std::string> lockedItems;
    std::vector<std::string> lockedKeyrings;
    std::string defaultKeyring;
    bool defaultLocked = false;
};

std::optional<Seen> look(Conversation& talk, GHashTable* attributes) {
    Seen seen;
    const auto keyrings = keyringsOf(talk, seen.defaultKeyring);
    if (!keyrings) return std::nullopt;
    for (const auto& keyring : *keyrings) {
        if (keyring.locked) {
            seen.lockedKeyrings.push_back(keyring.path);
            seen.defaultLocked = seen.defaultLocked || keyring.path == seen.defaultKeyring;
            continue;
        }
        const Variant found = talk.call(keyring.path.c_str(), kCollectionInterface, "SearchItems",
                                        g_variant_new("(@a{ss})", dictionaryOf(attributes)), "(ao)");
        if (!found) {
            if (talk.objectGone()) continue;
            return std::nullopt;
        }
        GVariant* paths = g_variant_get_child_value(found.get(), 0);
        const auto itemPaths = pathsOf(paths);
        g_variant_unref(paths);
        for (const auto& path : itemPaths) {
            bool gone = false;
            const auto item = describe(talk, path, gone);
            if (!item && gone) continue;
            if (!item) return std::nullopt;
            (item->locked ? seen.lockedItems : seen.unlocked).push_back(path);
        }
    }
    return seen;
}

} // namespace

Outcome putSeen(GHashTable* attributes, const std::string& label,
                const std::optional<std::span<const uint8_t>>& secret, const char* contentType,
                GCancellable* cancellable, const std::string& window) {
    Conversation talk(cancellable, kKeyringTimeoutMs);
    const auto seen = look(talk, attributes);
    if (!seen) return failure(talk, "the keyring did not answer a search");
    if (!seen->lockedItems.empty()) return {locked, "it is locked", {}, seen->lockedItems};
    if (!secret) {
        bool declined = false;
        for (const auto& path : seen->unlocked) {
            const auto removed = remove(talk, path, window);
            if (removed == Prompted::locked) return {locked, "it is locked", {collectionOf(path)}, {}};
            declined = removed == Prompted::dismissed || declined;
        }
        if (talk.stopped()) return failure(talk, {});
        const auto left = look(talk, attributes);
        if (!left) return failure(talk, "whether it is gone could not be told");
        if (!left->lockedItems.empty()) return {locked, "it is locked", {}, left->lockedItems};
        if (!left->unlocked.empty()) {
            if (declined) return {dismissed, "its dialog was dismissed", {}, {}};
            return {itemsRemain, "it is still there", {}, {}};
        }
        // A locked keyring may keep a copy no look can see.
        if (!left->lockedKeyrings.empty())
            return {itemsRemain, "it may be kept in a keyring that is locked", left->lockedKeyrings, {}};
        return {};
    }
    std::string why;
    std::optional<Session> session = Session::open(talk, why);
    if (!session) return sessionFailure(talk, why);
    if (seen->unlocked.empty()) {
        if (seen->defaultKeyring.empty())
            return {unspecifiedFailure, "there is no default keyring to keep it in", {}, {}};
        if (seen->defaultLocked) return {locked, "it is locked", {seen->defaultKeyring}, {}};
    }
    // Written over in place: nothing of the old secret goes where a service keeps what is deleted.
    return write(talk, session, attributes, label, *secret, contentType, seen->defaultKeyring, seen->unlocked,
                 window);
}

} // namespace velto::secretservice
