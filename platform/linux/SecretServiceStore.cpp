#include "platform/linux/SecretServiceStore.h"

#include "platform/linux/SecretServiceItems.h"

#include <fmt/format.h>
#include <gio/gio.h>

namespace velto {

namespace {

using State = SecretServiceAccess::State;

// Longer than the watch waits for the keyring itself.
constexpr int kFirstAnswerWaitMs = 12000;

// Reads and writes go to the keyring only once it is known to be there and unlocked, or not made yet: then
// there is nothing to find, and searching asks nobody anything.
bool usable(State state) {
    return state == State::open || state == State::noKeyring;
}

} // namespace

SecretServiceStore::SecretServiceStore()
    : asking_(g_cancellable_new()) {}

SecretServiceStore::~SecretServiceStore() {
    watch_.reset();
    g_object_unref(asking_);
}

void SecretServiceStore::stopAsking() {
    g_cancellable_cancel(asking_);
}

SecretServiceAccess& SecretServiceStore::watch() {
    std::call_once(watchStarted_, [this] {
        watch_ = std::make_unique<SecretServiceAccess>([this] {
            std::lock_guard lock(observerMutex_);
            if (observer_) observer_();
        });
    });
    return *watch_;
}

SecretServiceAccess::State SecretServiceStore::access() {
    return watch().state();
}

void SecretServiceStore::setAccessObserver(std::function<void()> observer) {
    {
        std::lock_guard lock(observerMutex_);
        observer_ = std::move(observer);
    }
    watch();
}

bool SecretServiceStore::writable() {
    auto& access = watch();
    access.waitForAnswer(kFirstAnswerWaitMs);
    return usable(access.state());
}

std::optional<bool> SecretServiceStore::isPresent() {
    return SecretServiceAccess::serviceOnBus();
}

std::optional<std::string> SecretServiceStore::readProblem(const std::string&) {
    auto& access = watch();
    switch (access.state()) {
    case State::locked:
        return std::string(lockedProblem);
    case State::notAnswering:
        return fmt::format("the login keyring does not answer ({}) - the paired phones cannot be read",
                           access.error());
    case State::noService:
        return std::string("the keyring service has left the session - the paired phones cannot be read");
    case State::checking:
    case State::open:
    case State::noKeyring:
        break;
    }
    return std::nullopt;
}

int32_t SecretServiceStore::store(const std::string& service, const std::string& account,
                                  const std::string& label, std::span<const uint8_t> secret) {
    if (!secretservice::sessionBusReachable()) return noSessionBus;
    if (g_cancellable_is_cancelled(asking_) || !writable()) return keyringUnavailable;
    std::lock_guard lock(mutex_);
    const auto attrs = secretservice::attributes(service, &account);
    return secretservice::store(attrs.get(), label, secret, "application/octet-stream", asking_);
}

std::optional<SecretStore::Item> SecretServiceStore::find(const std::string& service,
                                                          const std::string& account) {
    if (!secretservice::sessionBusReachable() || !usable(access())) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto attrs = secretservice::attributes(service, &account);
    auto items = secretservice::search(attrs.get(), true);
    if (items.empty()) return std::nullopt;
    return std::move(items.front());
}

std::vector<SecretStore::Item> SecretServiceStore::list(const std::string& service) {
    if (!secretservice::sessionBusReachable() || !usable(access())) return {};
    std::lock_guard lock(mutex_);
    const auto attrs = secretservice::attributes(service, nullptr);
    return secretservice::search(attrs.get(), false);
}

void SecretServiceStore::remove(const std::string& service, const std::string& account) {
    if (!secretservice::sessionBusReachable() || !writable()) return;
    std::lock_guard lock(mutex_);
    const auto attrs = secretservice::attributes(service, &account);
    secretservice::clear(attrs.get());
}

} // namespace velto
