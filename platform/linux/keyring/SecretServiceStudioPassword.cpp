#include "platform/linux/keyring/SecretServiceStudioPassword.h"

#include "platform/linux/keyring/SecretServiceItems.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <string>

namespace velto {
namespace {

secretservice::Attributes studioItems() {
    return secretservice::attributes(std::string(StudioPasswordStore::service), nullptr);
}

constexpr const char* kQuitting = "Velto is quitting";

} // namespace

SecretServiceStudioPassword::SecretServiceStudioPassword()
    : stopped_(g_cancellable_new()) {}

SecretServiceStudioPassword::~SecretServiceStudioPassword() {
    g_object_unref(stopped_);
}

void SecretServiceStudioPassword::stopAsking() {
    g_cancellable_cancel(stopped_);
}

std::optional<std::string> SecretServiceStudioPassword::cannotAsk() const {
    if (g_cancellable_is_cancelled(stopped_)) return std::string(kQuitting);
    if (!secretservice::sessionBusReachable())
        return std::string("there is no session bus to reach the keyring on");
    return std::nullopt;
}

Lookup<std::vector<uint8_t>> SecretServiceStudioPassword::read() {
    using Secret = Lookup<std::vector<uint8_t>>;
    if (auto why = cannotAsk()) return Secret::unknown(std::move(*why));
    std::lock_guard lock(mutex_);
    std::string why;
    auto found = secretservice::search(studioItems().get(), true, stopped_, &why);
    if (!found) {
        if (g_cancellable_is_cancelled(stopped_)) return Secret::unknown(kQuitting);
        return Secret::unknown(fmt::format("the keyring does not answer ({})", why));
    }
    for (auto& item : found->items)
        if (item.secret) return Secret::found(std::move(*item.secret));
    if (found->items.empty()) return Secret::absent();
    // There, but its secret kept back: withheld, not absent.
    if (!found->lockedCollections.empty()) return Secret::unknown("its keyring is locked", true);
    return Secret::unknown("the keyring did not give it");
}

StudioPasswordStore::Outcome SecretServiceStudioPassword::removeAll() {
    if (auto why = cannotAsk()) return Outcome::failed(std::move(*why));
    std::lock_guard lock(mutex_);
    const auto outcome = secretservice::clear(studioItems().get(), stopped_);
    if (outcome.status == 0) return Outcome::done();
    if (g_cancellable_is_cancelled(stopped_)) return Outcome::failed(kQuitting);
    if (outcome.status == secretservice::itemsRemain)
        return Outcome::failed(outcome.lockedCollections.empty()
                                   ? "the stored one is still there"
                                   : "the keyring that keeps the stored one is locked");
    return Outcome::failed(fmt::format("the keyring did not answer ({})", outcome.error));
}

StudioPasswordStore::Outcome SecretServiceStudioPassword::add(std::span<const uint8_t> secret) {
    if (auto why = cannotAsk()) return Outcome::failed(std::move(*why));
    std::lock_guard lock(mutex_);
    // The label is what keyring browsers show; the item carries no attribute beyond its service.
    const auto outcome =
        secretservice::store(studioItems().get(), "OBS WebSocket password", secret, "text/plain", stopped_);
    if (outcome.status == 0) return Outcome::done();
    if (g_cancellable_is_cancelled(stopped_)) return Outcome::failed(kQuitting);
    if (outcome.status == secretservice::locked) return Outcome::failed("the keyring is locked");
    return Outcome::failed(fmt::format("the keyring refused it ({})", outcome.error));
}

} // namespace velto
