#include "platform/linux/keyring/SecretServiceStudioPassword.h"

#include "platform/linux/keyring/SecretServiceStore.h"

#include <stdexcept>

namespace velto {
namespace {

// What keyring browsers show; the item carries no attribute beyond its service.
constexpr const char* kLabel = "OBS WebSocket password";

} // namespace

SecretServiceStudioPassword::SecretServiceStudioPassword(std::shared_ptr<SecretServiceStore> keyring)
    : keyring_(std::move(keyring)) {
    if (!keyring_) throw std::invalid_argument("the studio password needs the keyring");
}

SecretServiceStudioPassword::~SecretServiceStudioPassword() = default;

Lookup<SecretBytes> SecretServiceStudioPassword::read() {
    return keyring_->readAlone(std::string(service));
}

StudioPasswordStore::Outcome
SecretServiceStudioPassword::write(const std::optional<std::span<const uint8_t>>& secret) {
    const auto outcome = keyring_->storeAlone(std::string(service), kLabel, secret);
    if (outcome.status == 0) return Outcome::done();
    if (outcome.status == secretservice::locked) return Outcome::lockedAway(outcome.error);
    if (outcome.status == secretservice::itemsRemain && secret)
        return Outcome::failed("the old one is still there");
    return Outcome::failed(outcome.error);
}

StudioPasswordStore::Outcome SecretServiceStudioPassword::unlock() {
    // Twice at most: a keyring just unlocked may show the item locked on its own (KeePassXC's leave for an
    // item another run of Velto made), which the same Unlock asks for then, rather than a second press.
    for (int round = 0;; ++round) {
        const auto opening = keyring_->open();
        switch (opening.outcome) {
        case SecretStore::Opening::Outcome::open:
            break;
        case SecretStore::Opening::Outcome::notCreated:
            return Outcome::lockedAway("no keyring was made");
        case SecretStore::Opening::Outcome::notUnlocked:
            return Outcome::lockedAway("the keyring stays locked");
        case SecretStore::Opening::Outcome::failed:
            return Outcome::failed(opening.reason);
        }
        if (round > 0) return Outcome::done();
        // A look, which asks nobody, finds whether the item is locked on its own now.
        (void)keyring_->readAlone(std::string(service));
        if (!keyring_->isLocked()) return Outcome::done();
    }
}

void SecretServiceStudioPassword::setChangeObserver(std::function<void()> observer) {
    keyring_->setAloneObserver(std::move(observer));
}

void SecretServiceStudioPassword::stopAsking() {
    keyring_->stopAsking();
}

} // namespace velto
