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
    const auto opening = keyring_->open();
    switch (opening.outcome) {
    case SecretStore::Opening::Outcome::open:
        return Outcome::done();
    case SecretStore::Opening::Outcome::notCreated:
        return Outcome::lockedAway("no keyring was made");
    case SecretStore::Opening::Outcome::notUnlocked:
        return Outcome::lockedAway("the keyring stays locked");
    case SecretStore::Opening::Outcome::failed:
        break;
    }
    return Outcome::failed(opening.reason);
}

void SecretServiceStudioPassword::stopAsking() {
    keyring_->stopAsking();
}

} // namespace velto
