#include "security/SecretStore.h"

#include <fmt/format.h>

namespace velto {

Lookup<std::vector<SecretStore::Item>> SecretStore::readAll(const std::string& service) {
    auto listed = list(service);
    if (!listed.isFound()) return listed;
    std::vector<Item> items;
    for (const auto& item : listed.value()) {
        if (!item.account) continue;
        auto found = find(service, *item.account);
        // Gone meanwhile: left out. One that cannot be read makes the whole read one that cannot tell.
        if (found.isAbsent()) continue;
        if (found.isUnknown()) return Lookup<std::vector<Item>>::unknown(found.problem());
        items.push_back(std::move(found).value());
    }
    return Lookup<std::vector<Item>>::found(std::move(items));
}

std::string SecretStore::failureReason(int32_t status) {
    return fmt::format("{} refused it (status {})", holder(), status);
}

} // namespace velto
