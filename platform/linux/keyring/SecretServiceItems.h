#pragma once

// The calls on the desktop's Secret Service that the application's secret items share: one schema of generic
// passwords named by a service and, for most, an account (the attributes libsecret gives such an item, so
// that items written before are found). Spoken over the bus to the service's well-known name, each call with
// a session of its own, so that a keyring daemon that restarted is reached as the one before was. Each call
// may be made from any thread.
//
// Services differ in what they ask the user, and the protocol lets any call answer with a prompt: GNOME
// Keyring asks for a keyring's password before a write into a locked keyring; KeePassXC answers every new
// item and removal with a prompt (most complete at once, some ask for leave), locks items one by one (those
// another process made need the user's leave), and asks to unlock its database before a search of every
// keyring. So: a look (search) searches only keyrings that are unlocked, one at a time, and never asks the
// user anything; a write or removal runs the prompt it is answered with unless the keyring it goes to is
// locked (that is `locked`, and nobody is asked: unlocking is for the user's own Unlock).

#include "VeltoCore/base/SecretBytes.h"
#include "security/SecretStore.h"

#include <cstdint>
#include <glib.h>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

typedef struct _GCancellable GCancellable;

namespace velto::secretservice {

// Status when no session bus can be found: nothing is started to provide one.
inline constexpr int32_t noSessionBus = -1;
// Status of a failure whose error carries no code of its own.
inline constexpr int32_t unspecifiedFailure = -2;
// Status of a removal after which matching items are still there (in a locked keyring, say).
inline constexpr int32_t itemsRemain = -4;
// Status of a write to an item, or into a keyring, that is locked: nothing was written and nobody asked.
inline constexpr int32_t locked = -5;
// Status of a write or removal the user declined in the service's own dialog: nothing was done.
inline constexpr int32_t dismissed = -6;

// Without a session bus libsecret would try to launch one; a store that cannot be reached is simply absent.
bool sessionBusReachable();

struct HashTableDeleter {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

// The service's items, or with an account only that account's.
Attributes attributes(const std::string& service, const std::string* account);

// A keyring (collection) as last seen: its object path, its label and whether it is locked.
struct Keyring {
    std::string path;
    std::string label;
    bool locked = false;
    bool operator==(const Keyring&) const = default;
};

// How a call went: 0, or the failure's status with why, in the words the user is told.
struct Outcome {
    int32_t status = 0;
    std::string error;
    // For `itemsRemain` and `locked`: the keyrings (collections' object paths) that are locked.
    std::vector<std::string> lockedCollections;
    // For `locked`: the items locked one by one (in a keyring that is not).
    std::vector<std::string> lockedItems;
};

// One item a search found.
struct FoundItem {
    // Its secret only where it was read.
    SecretStore::Item item;
    std::string path;
    std::string collection;
    // Its secret is kept back: the item, or its keyring, is locked.
    bool locked = false;
    // Its properties do not read as an item's (attributes that are not text, say): whose it is cannot be
    // told.
    bool unreadable = false;
};

// What a search found.
struct Found {
    std::vector<FoundItem> items;
    // Every keyring of the service as the search saw it, the default one first where there is one.
    std::vector<Keyring> keyrings;
    // The default keyring's object path; empty when there is none.
    std::string defaultKeyring;
    // The keyring kept in memory only (the service's "session" alias), which holds nothing from one login to
    // the next; empty when there is none.
    std::string sessionKeyring;
    // A locked keyring may be one that keeps nothing for the Secret Service (a KeePassXC database whose
    // groups are not exposed to it shows as a keyring while it is locked): where another was read, it is not
    // taken to withhold anything until it is shown to.
    bool lockedMayServeNone = false;
    // The keyrings not searched, being locked: what they hold cannot be seen until they are unlocked.
    std::vector<Keyring> unsearched;
    // The service was asked for every keyring's items at once: what it gave is all there is.
    bool everywhere = false;
    // Items whose secret was asked for and did not come though neither they nor their keyring are locked.
    std::size_t withoutSecret = 0;
};

// The keyring (collection) an item's object path is in.
std::string collectionOf(const std::string& itemPath);

// Writes the secret and label into the item with these attributes where it is, in whichever keyring; once the
// write reads back, other copies of it are removed. Where there is none, adds it to the default keyring. An
// item or keyring that is locked answers `locked`, and nobody is asked to unlock it; a prompt the service
// answers with otherwise is run (`window`: the window its dialog belongs to, "" for none), and one the user
// dismisses answers `dismissed`. A stop never dismisses it.
// `keyring`: the keyring (collection's object path) a new item goes to; empty for the default one.
Outcome store(GHashTable* attributes, const std::string& label, std::span<const uint8_t> secret,
              const char* contentType, GCancellable* cancellable = nullptr, const std::string& window = {},
              const std::string& keyring = {});
// Where a search looks. A look searches every keyring that is unlocked, each on its own, and never makes the
// service ask the user anything. A search the user asked for (before a write) asks the service for every
// keyring's items at once, locked ones too, which a service may answer only after asking the user to unlock
// them (KeePassXC does). A look at a service that lists a locked keyring's items without asking anyone
// (kwalletd, from what it keeps beside each wallet) searches the locked keyrings too, their secrets kept
// back.
enum class Scope { look, lookListingLocked, asked };
// The matching items, their secrets with them when asked (none for an item that is locked, or in a locked
// keyring); none when the service did not answer, with why in `error`.
std::optional<Found> search(GHashTable* attributes, bool withSecrets, Scope scope,
                            GCancellable* cancellable = nullptr, std::string* error = nullptr);
// Of these keyrings and items (object paths), the ones locked now; one that is not there any more is not.
// None when the service did not answer or the call was cut short.
std::optional<std::vector<std::string>> stillLocked(const std::vector<std::string>& keyrings,
                                                    const std::vector<std::string>& items,
                                                    GCancellable* cancellable = nullptr);
// Removes every matching item: 0 once a search after it finds none (none matching is no failure), otherwise
// why not. A prompt the service answers a removal with is run, as for store(); items of a locked keyring
// stay, and give `itemsRemain`.
Outcome clear(GHashTable* attributes, GCancellable* cancellable = nullptr, const std::string& window = {});

// The item with these attributes written where a look finds it, or removed, without a search of a locked
// keyring: only the keyrings that are unlocked are searched, each on its own, so that no service asks the
// user to unlock one for the search. With a secret: written into the item a look finds (its other copies then
// removed), or, where there is none, added to the default keyring. Without one: every item a look finds is
// removed. An item locked one by one, or the default keyring a new item goes to being locked, answers
// `locked` before anything is written; a removal that leaves a keyring locked, which may keep a copy, answers
// `itemsRemain` with it. A prompt the service answers with otherwise is run, as for store().
Outcome putSeen(GHashTable* attributes, const std::string& label,
                const std::optional<std::span<const uint8_t>>& secret, const char* contentType,
                GCancellable* cancellable = nullptr, const std::string& window = {});

} // namespace velto::secretservice
