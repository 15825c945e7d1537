#include "security/SecretStore.h"

#include <fmt/format.h>

namespace velto {

std::optional<std::vector<SecretStore::Item>> SecretStore::readAll(const std::string& service) {
    std::vector<Item> items;
    for (const auto& listed : list(service)) {
        if (!listed.account) continue;
        if (auto item = find(service, *listed.account)) items.push_back(std::move(*item));
    }
    return items;
}

std::string SecretStore::failureReason(int32_t status) {
    return fmt::format("{} refused it (status {})", holder(), status);
}

} // namespace velto
