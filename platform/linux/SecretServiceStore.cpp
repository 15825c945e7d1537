#include "platform/linux/SecretServiceStore.h"

#include "platform/linux/SecretServiceItems.h"

namespace velto {

int32_t SecretServiceStore::store(const std::string& service, const std::string& account,
                                  const std::string& label, std::span<const uint8_t> secret) {
    if (!secretservice::sessionBusReachable()) return noSessionBus;
    std::lock_guard lock(mutex_);
    const auto attrs = secretservice::attributes(service, &account);
    return secretservice::store(attrs.get(), label, secret, "application/octet-stream");
}

std::optional<SecretStore::Item> SecretServiceStore::find(const std::string& service,
                                                          const std::string& account) {
    if (!secretservice::sessionBusReachable()) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto attrs = secretservice::attributes(service, &account);
    auto items = secretservice::search(attrs.get(), true);
    if (items.empty()) return std::nullopt;
    return std::move(items.front());
}

std::vector<SecretStore::Item> SecretServiceStore::list(const std::string& service) {
    if (!secretservice::sessionBusReachable()) return {};
    std::lock_guard lock(mutex_);
    const auto attrs = secretservice::attributes(service, nullptr);
    return secretservice::search(attrs.get(), false);
}

void SecretServiceStore::remove(const std::string& service, const std::string& account) {
    if (!secretservice::sessionBusReachable()) return;
    std::lock_guard lock(mutex_);
    const auto attrs = secretservice::attributes(service, &account);
    secretservice::clear(attrs.get());
}

} // namespace velto
