#include "security/SecretStore.h"

#include <fmt/format.h>

namespace velto {

Lookup<SecretStore::ItemsRead> SecretStore::readAll(const std::string& service) {
    auto listed = list(service);
    if (listed.isUnknown()) return Lookup<ItemsRead>::unknown(listed.problem());
    ItemsRead read;
    for (const auto& item : listed.value()) {
        if (!item.account) continue;
        auto found = find(service, *item.account);
        // Gone meanwhile: left out. One that cannot be read makes the whole read one that cannot tell.
        if (found.isAbsent()) continue;
        if (found.isUnknown()) return Lookup<ItemsRead>::unknown(found.problem());
        read.items.push_back(std::move(found).value());
    }
    return Lookup<ItemsRead>::found(std::move(read));
}

std::string SecretStore::failureReason(int32_t status) {
    return fmt::format("{} refused it (status {})", holder(), status);
}

} // namespace velto
