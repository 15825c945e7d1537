#include "platform/linux/keyring/SecretServiceStudioPassword.h"

#include "platform/linux/keyring/SecretServiceItems.h"

#include <algorithm>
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

void SecretServiceStudioPassword::setDialogParent(std::function<std::string()> window) {
    std::lock_guard lock(parentMutex_);
    dialogParent_ = std::move(window);
}

std::string SecretServiceStudioPassword::dialogParent() {
    std::function<std::string()> window;
    {
        std::lock_guard lock(parentMutex_);
        window = dialogParent_;
    }
    return window ? window() : std::string();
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

Lookup<SecretBytes> SecretServiceStudioPassword::read() {
    using Secret = Lookup<SecretBytes>;
    if (auto why = cannotAsk()) return Secret::unknown(std::move(*why));
    std::lock_guard lock(mutex_);
    std::string why;
    // A look: only keyrings that are unlocked are searched, so that no service asks the user anything.
    auto found = secretservice::search(studioItems().get(), true, secretservice::Scope::look, stopped_, &why);
    if (!found) {
        if (g_cancellable_is_cancelled(stopped_)) return Secret::unknown(kQuitting);
        return Secret::unknown(fmt::format("the keyring does not answer ({})", why));
    }
    for (auto& each : found->items)
        if (each.item.secret) return Secret::found(std::move(*each.item.secret));
    if (found->items.empty()) {
        // A keyring left unsearched, being locked, may hold it: withheld, not absent.
        if (!found->unsearched.empty()) return Secret::unknown("a keyring that may keep it is locked", true);
        // No keyring at all, where one that is closed may keep it.
        if (found->keyrings.empty() && found->defaultKeyring.empty())
            return Secret::unknown("no keyring is open in the keyring service");
        return Secret::absent();
    }
    // There, but its secret kept back: withheld, not absent.
    if (std::any_of(found->items.begin(), found->items.end(), [](const auto& each) { return each.locked; }))
        return Secret::unknown("its keyring is locked", true);
    return Secret::unknown("the keyring did not give it");
}

StudioPasswordStore::Outcome SecretServiceStudioPassword::removeAll() {
    if (auto why = cannotAsk()) return Outcome::failed(std::move(*why));
    std::lock_guard lock(mutex_);
    const auto outcome = secretservice::clear(studioItems().get(), stopped_, dialogParent());
    if (outcome.status == 0) return Outcome::done();
    if (g_cancellable_is_cancelled(stopped_)) return Outcome::failed(kQuitting);
    if (outcome.status == secretservice::dismissed)
        return Outcome::failed("its removal was declined in the keyring");
    if (outcome.status == secretservice::itemsRemain)
        return Outcome::failed(outcome.lockedCollections.empty() && outcome.lockedItems.empty()
                                   ? "the stored one is still there"
                                   : "the keyring that keeps the stored one is locked");
    return Outcome::failed(fmt::format("the keyring did not answer ({})", outcome.error));
}

StudioPasswordStore::Outcome SecretServiceStudioPassword::add(std::span<const uint8_t> secret) {
    if (auto why = cannotAsk()) return Outcome::failed(std::move(*why));
    std::lock_guard lock(mutex_);
    // The label is what keyring browsers show; the item carries no attribute beyond its service.
    const auto outcome = secretservice::store(studioItems().get(), "OBS WebSocket password", secret,
                                              "text/plain", stopped_, dialogParent());
    if (outcome.status == 0) return Outcome::done();
    if (g_cancellable_is_cancelled(stopped_)) return Outcome::failed(kQuitting);
    if (outcome.status == secretservice::locked) return Outcome::failed("the keyring is locked");
    if (outcome.status == secretservice::dismissed) return Outcome::failed("it was declined in the keyring");
    return Outcome::failed(fmt::format("the keyring refused it ({})", outcome.error));
}

} // namespace velto
