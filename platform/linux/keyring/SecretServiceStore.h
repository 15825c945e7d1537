#pragma once

#include "platform/linux/keyring/SecretServiceAccess.h"
#include "platform/linux/keyring/SecretServiceItems.h"
#include "security/SecretStore.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

typedef struct _GCancellable GCancellable;

namespace velto {

// Secret items in the desktop's Secret Service (GNOME Keyring, KWallet): one item per service and account,
// labelled, holding the secret as binary data; a new one goes to the default keyring, and a write goes to the
// item where it is. Copies of one account's item that hold different secrets are read as "cannot tell".
//
// Nothing here makes the keyring prompt by itself: whether the default keyring, and every other keyring found
// to hold the items, is there and unlocked is asked and followed on a thread of its own, from the first use
// on. Every call waits for that first answer (so none belongs on a thread that must not wait); while a
// keyring is locked, reads cannot tell (its items are withheld, not absent), and writes are refused. Only
// open(), which the user asks for (a pairing, an Unlock), has the service show its dialog to make the keyring
// or unlock the keyrings that hold the items. No lock is held while a call waits, on the user or on a keyring
// that does not answer.
class SecretServiceStore final : public SecretStore {
public:
    // Status when no session bus can be found: nothing is started to provide one.
    static constexpr int32_t noSessionBus = secretservice::noSessionBus;
    // Status of a failure whose error carries no code of its own.
    static constexpr int32_t unspecifiedFailure = secretservice::unspecifiedFailure;
    // Status of a write while the keyring is locked, not made yet or cannot be reached: nobody was asked.
    static constexpr int32_t keyringUnavailable = -3;
    // What readProblem says while these keyrings (their labels) are locked.
    static std::string lockedProblem(const std::vector<std::string>& labels);
    // The keyrings named, as the user is told: "the Login keyring", "the Login and Work keyrings".
    static std::string keyringsNamed(const std::vector<std::string>& labels);

    SecretServiceStore();
    ~SecretServiceStore() override;

    int32_t store(const std::string& service, const std::string& account, const std::string& label,
                  std::span<const uint8_t> secret) override;
    Lookup<Item> find(const std::string& service, const std::string& account) override;
    Lookup<std::vector<Item>> list(const std::string& service) override;
    Lookup<std::vector<Item>> readAll(const std::string& service) override;
    int32_t remove(const std::string& service, const std::string& account) override;
    // Waits for the first answer about the keyring, at most as long as the keyring itself is given.
    std::optional<std::string> readProblem(const std::string& service) override;
    std::string failureReason(int32_t status) override;
    // Asked of the session bus alone: is a Secret Service running there, or started on demand.
    std::optional<bool> isPresent() override;
    std::string holder() const override { return "the login keyring (Secret Service)"; }
    bool isLocked() override { return access() == SecretServiceAccess::State::locked; }
    bool isOpen() override { return access() == SecretServiceAccess::State::open; }
    Opening open() override;
    void setAccessObserver(std::function<void()> observer) override;
    void stopAsking() override;
    void stopOpening() override;

    // Where the default keyring stands now; starts asking on the first call.
    SecretServiceAccess::State access();
    // Waits, at most that long, for the first answer; whether it is in.
    bool waitForAnswer(int milliseconds) { return watch().waitForAnswer(milliseconds); }

private:
    // A cancellable for one call, which stopAsking() cancels; cancelled already once it has been called.
    class Call;
    SecretServiceAccess& watch();
    // Why the keyring cannot be used now, from the state last seen; none while it is open.
    std::optional<std::string> stateProblem();
    // Waits for the first answer, and asks again first where the last answer was a failure that may pass:
    // the state a write or an open() goes by.
    SecretServiceAccess::State freshState();
    // The items found, or why it cannot tell: no answer, or items whose secrets were withheld.
    Lookup<std::vector<Item>> searched(const std::string& service, const std::string* account,
                                       bool withSecrets);
    // Follows the keyrings that hold items; once it has had a look at any new one, the labels of the
    // keyrings among `locked` that are locked now.
    // `whole`: the read was of all the service's items, so the keyrings holding them are all there are.
    std::vector<std::string> lockedLabels(const std::vector<std::string>& holding,
                                          const std::vector<std::string>& locked, bool whole);
    // "the Work keyring is locked", for a write these keyrings (collections' object paths) refused.
    std::string lockedWords(const std::vector<std::string>& collections);

    std::mutex callsMutex_;
    // Each call under way, and whether it is an open().
    std::map<GCancellable*, bool> calls_;
    bool stopped_ = false;
    std::mutex failureMutex_;
    std::string writeFailure_;
    std::string lockedFailure_;
    std::mutex observerMutex_;
    std::function<void()> observer_;
    std::once_flag watchStarted_;
    // The watch once made, for stopAsking() from any thread.
    std::atomic<SecretServiceAccess*> started_{nullptr};
    // Declared last: its thread, which calls the observer, stops before the members above go.
    std::unique_ptr<SecretServiceAccess> watch_;
};

} // namespace velto
