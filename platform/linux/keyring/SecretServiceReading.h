#pragma once

// What a search of the Secret Service comes to for the application, phone by phone: one item per account,
// read whole; or, for that account alone, "cannot tell" and why (two copies that disagree, an item locked on
// its own or in a locked keyring, a secret that did not come); and whether accounts not found may still be
// kept (a keyring left unsearched because it is locked, an item whose attributes do not read). Nothing here
// asks the service anything: it reads what a search found.

#include "VeltoCore/base/Lookup.h"
#include "platform/linux/keyring/SecretServiceItems.h"
#include "security/SecretStore.h"

#include <string>
#include <vector>

namespace velto::secretservice {

// The keyrings as the user is told: "the Login keyring", "the Login and Work keyrings"; "the keyring" for
// none.
std::string keyringsNamed(const std::vector<std::string>& labels);
// "the Login keyring is locked - the paired phones in it cannot be read until it is unlocked".
std::string lockedProblem(const std::vector<std::string>& labels);

// One account's item, from a search by that account: found, absent (a definite no), or cannot tell.
Lookup<SecretStore::Item> itemOf(const Found& found);
// Every account's item, from a search of all of them. `holders`: the keyrings (object paths) known to hold
// items from reads before; one of them left unsearched, being locked, withholds items for sure.
// `withholding`, when given, gets the locked keyrings the reading says withhold items: those whose unlock
// would tell.
SecretStore::ItemsRead itemsOf(const Found& found, const std::vector<std::string>& holders,
                               std::vector<std::string>* withholding = nullptr);

// The labels of these keyrings (object paths), as the search saw them.
std::vector<std::string> labelsOf(const Found& found, const std::vector<std::string>& paths);

} // namespace velto::secretservice
