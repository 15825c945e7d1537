#pragma once

#include "platform/linux/SecretServiceAccess.h"
#include "platform/linux/SecretServiceItems.h"
#include "security/SecretStore.h"

#include <memory>
#include <mutex>

typedef struct _GCancellable GCancellable;

namespace velto {

// Secret items in the desktop's Secret Service (GNOME Keyring, KWallet) through libsecret: one item per
// service and account in the default collection, labelled, holding the secret as binary data.
//
// Nothing here makes the keyring prompt by itself: whether the default keyring is there and unlocked is asked
// and followed on a thread of its own, from the first use on. Until that answer is in, and while the keyring
// is locked, reads find nothing without asking the keyring and writes are refused; a write waits for the
// first answer. Only a write while there is no default keyring yet has the service ask the user to make one.
class SecretServiceStore final : public SecretStore {
public:
    // Status when no session bus can be found: nothing is started to provide one.
    static constexpr int32_t noSessionBus = secretservice::noSessionBus;
    // Status of a failure whose error carries no code of its own.
    static constexpr int32_t unspecifiedFailure = secretservice::unspecifiedFailure;
    // Status of a write while the keyring is locked, or the service cannot be reached: nobody was asked.
    static constexpr int32_t keyringUnavailable = -3;
    // What readProblem says while the default keyring is locked.
    static constexpr const char* lockedProblem =
        "the login keyring is locked - unlock it to use the paired phones";

    SecretServiceStore();
    ~SecretServiceStore() override;

    int32_t store(const std::string& service, const std::string& account, const std::string& label,
                  std::span<const uint8_t> secret) override;
    std::optional<Item> find(const std::string& service, const std::string& account) override;
    std::vector<Item> list(const std::string& service) override;
    void remove(const std::string& service, const std::string& account) override;
    std::optional<std::string> readProblem(const std::string& service) override;
    // Asked of the session bus alone: is a Secret Service running there, or started on demand.
    std::optional<bool> isPresent() override;
    std::string holder() const override { return "the login keyring (Secret Service)"; }
    void setAccessObserver(std::function<void()> observer) override;
    void stopAsking() override;

    // Where the default keyring stands now; starts asking on the first call.
    SecretServiceAccess::State access();
    // Waits, at most that long, for the first answer; whether it is in.
    bool waitForAnswer(int milliseconds) { return watch().waitForAnswer(milliseconds); }

private:
    SecretServiceAccess& watch();
    // For a write: waits for the first answer; whether the keyring may be written to without a prompt to
    // unlock it.
    bool writable();

    // One call on the bus at a time.
    std::mutex mutex_;
    // Cancelled by stopAsking: a write's dialog is dismissed, and later writes are refused.
    GCancellable* asking_;
    std::mutex observerMutex_;
    std::function<void()> observer_;
    std::once_flag watchStarted_;
    // Declared last: its thread, which calls the observer, stops before the members above go.
    std::unique_ptr<SecretServiceAccess> watch_;
};

} // namespace velto
