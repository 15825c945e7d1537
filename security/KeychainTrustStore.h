#pragma once

#include "security/SecretStore.h"
#include "security/TrustStore.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace velto {

// The paired phones as one secret item per phone: account = the identifier's 32 hex digits, label = the
// display name, secret = the key bytes. A probe at construction decides which of two keychains holds the
// items; it never asks the user anything.
class KeychainTrustStore final : public TrustStore {
public:
    enum class Backend : uint8_t { dataProtection, legacyFile };

    static constexpr std::string_view defaultService = "com.velto.pairedPeers";
    static constexpr std::string_view uiTestService = "com.velto.mac.uitest";

    // `dataProtection` is tried first (on Linux the Secret Service): a store that can tell whether it is
    // there is asked, any other is probed with a throw-away item; one that is not there, or cannot take the
    // item, chooses `legacyFile` (the private file store).
    KeychainTrustStore(std::string service, std::shared_ptr<SecretStore> dataProtection,
                       std::shared_ptr<SecretStore> legacyFile);

    const std::string& service() const { return service_; }
    Backend backend() const { return backend_; }

    Lookup<PairedPeer> peer(const IdempotencyKey& deviceID) override;
    std::vector<PairedPeer> allPeers() override;
    // Every phone in one look of the keychain: the phones read whole stand; a phone kept but not read
    // (locked, two copies that disagree) makes a partial reading with why; a keychain that cannot be read at
    // all gives a problem and no phones.
    Reading read() override;
    // Writes the new item over the old one; when it does not read back, the old item is put back. Nothing is
    // written where the old item could not be read: it could not be put back.
    void remember(const PairedPeer& peer) override;
    void forget(const IdempotencyKey& deviceID) override;
    void forgetEverything() override;
    // The items' stamp with this object's writes counted in; none when the keychain cannot tell.
    std::optional<StoreStamp> changeStamp() override;
    // Why the paired phones cannot be read (an unreadable keychain file, say), naming where they are kept;
    // none when they can. While there is one, allPeers() and remember() fail.
    std::optional<std::string> readProblem() override;
    bool isOpen() override { return items_->isOpen(); }
    bool isLocked() override { return items_->isLocked(); }
    bool withholdsItemsOnly() override { return items_->withholdsItemsOnly(); }
    SecretStore::Opening open() override { return items_->open(); }
    // What holds the items, as the user is told.
    std::string holder() const { return items_->holder(); }
    void setAccessObserver(std::function<void()> observer) override;
    void stopAsking() override { items_->stopAsking(); }
    void setDialogParent(std::function<std::string()> window) override {
        items_->setDialogParent(std::move(window));
    }

    void stopOpening() override { items_->stopOpening(); }

private:
    static std::optional<PairedPeer> peerOf(const SecretStore::Item& item);
    Lookup<PairedPeer> readAccount(const std::string& account);

    std::string service_;
    Backend backend_;
    std::shared_ptr<SecretStore> items_;
    // Writers run one at a time, so a remember's restore never undoes another thread's forget.
    std::mutex writeMutex_;
    std::atomic<uint64_t> writes_{0};
};

// The raw value: "dataProtection" or "legacyFile".
std::string_view rawValue(KeychainTrustStore::Backend backend);

} // namespace velto
