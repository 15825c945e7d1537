#pragma once

// The calls on the desktop's Secret Service (libsecret) that the application's secret items share: one
// schema of generic passwords named by a service and, for most, an account, in the default collection.
// The caller serialises calls (one call on the bus at a time).

#include "security/SecretStore.h"

#include <cstdint>
#include <glib.h>
#include <memory>
#include <span>
#include <string>
#include <vector>

typedef struct _GCancellable GCancellable;

namespace velto::secretservice {

// Status when no session bus can be found: nothing is started to provide one.
inline constexpr int32_t noSessionBus = -1;
// Status of a failure whose error carries no code of its own.
inline constexpr int32_t unspecifiedFailure = -2;

// Without a session bus libsecret would try to launch one; a store that cannot be reached is simply absent.
bool sessionBusReachable();

struct HashTableDeleter {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

// The service's items, or with an account only that account's.
Attributes attributes(const std::string& service, const std::string* account);

// Adds the item, or replaces the one with the same attributes in place: 0, or the failure's status.
// Cancelling `cancellable` dismisses a dialog the write brought up.
int32_t store(GHashTable* attributes, const std::string& label, std::span<const uint8_t> secret,
              const char* contentType, GCancellable* cancellable = nullptr);
// The matching items, their secrets with them when asked. A locked collection reads as empty.
std::vector<SecretStore::Item> search(GHashTable* attributes, bool withSecrets);
// Removes every matching item; failures are ignored.
void clear(GHashTable* attributes);

} // namespace velto::secretservice
