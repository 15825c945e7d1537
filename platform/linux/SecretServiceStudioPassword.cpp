#include "platform/linux/SecretServiceStudioPassword.h"

#include "platform/linux/SecretServiceItems.h"

#include <string>

namespace velto {
namespace {

secretservice::Attributes studioItems() {
    return secretservice::attributes(std::string(StudioPasswordStore::service), nullptr);
}

} // namespace

std::optional<std::vector<uint8_t>> SecretServiceStudioPassword::read() {
    if (!secretservice::sessionBusReachable()) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto found = secretservice::search(studioItems().get(), true);
    if (!found) return std::nullopt;
    for (auto& item : found->items)
        if (item.secret) return std::move(item.secret);
    return std::nullopt;
}

void SecretServiceStudioPassword::removeAll() {
    if (!secretservice::sessionBusReachable()) return;
    std::lock_guard lock(mutex_);
    secretservice::clear(studioItems().get());
}

void SecretServiceStudioPassword::add(std::span<const uint8_t> secret) {
    if (!secretservice::sessionBusReachable()) return;
    std::lock_guard lock(mutex_);
    // The label is what keyring browsers show; the item carries no attribute beyond its service.
    secretservice::store(studioItems().get(), "OBS WebSocket password", secret, "text/plain");
}

} // namespace velto
