#pragma once

// The calls on the desktop's Secret Service that the application's secret items share: one schema of generic
// passwords named by a service and, for most, an account (the attributes libsecret gives such an item, so
// that items written before are found). Spoken over the bus to the service's well-known name, each call with
// a session of its own, so that a keyring daemon that restarted is reached as the one before was. Each call
// may be made from any thread; none makes the keyring prompt: an item that cannot be written or removed
// without unlocking its keyring is answered as `locked`, and the user is asked nothing.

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

// Without a session bus libsecret would try to launch one; a store that cannot be reached is simply absent.
bool sessionBusReachable();

struct HashTableDeleter {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

// The service's items, or with an account only that account's.
Attributes attributes(const std::string& service, const std::string* account);

// How a call went: 0, or the failure's status with the service's own words for it.
struct Outcome {
    int32_t status = 0;
    std::string error;
    // For `itemsRemain` and `locked`: the keyrings (collections' object paths) that are locked.
    std::vector<std::string> lockedCollections;
};

// What a search found: the items, and the keyrings (collections' object paths) that hold them.
struct Found {
    std::vector<SecretStore::Item> items;
    // Each item's object path, in the order of `items`.
    std::vector<std::string> paths;
    std::vector<std::string> collections;
    // Of those, the ones that are locked: their items come without secrets.
    std::vector<std::string> lockedCollections;
    // Items whose secret was asked for and not read (locked, or failed).
    std::size_t withoutSecret = 0;
};

// The keyring (collection) an item's object path is in.
std::string collectionOf(const std::string& itemPath);

// Writes the secret and label into the item with these attributes where it is, in whichever keyring; once the
// write reads back, other copies of it are removed. Where there is none, adds it to the default keyring. An
// item or keyring that is locked answers `locked`, and nobody is asked to unlock it.
Outcome store(GHashTable* attributes, const std::string& label, std::span<const uint8_t> secret,
              const char* contentType, GCancellable* cancellable = nullptr);
// The matching items in every keyring, locked ones too, their secrets with them when asked (none for items of
// a locked keyring); none when the service did not answer, with why in `error`. Never prompts.
std::optional<Found> search(GHashTable* attributes, bool withSecrets, GCancellable* cancellable = nullptr,
                            std::string* error = nullptr);
// Removes every matching item: 0 once a search after it finds none (none matching is no failure), otherwise
// why not. Only unlocked items are removed: those of a locked keyring give `itemsRemain`.
Outcome clear(GHashTable* attributes, GCancellable* cancellable = nullptr);

} // namespace velto::secretservice
