#pragma once

#include "VeltoMacKit/studio/StudioPasswordStore.h"

#include <memory>

namespace velto {

class SecretServiceStore;

// The streaming studio's password in the desktop's Secret Service: an item with the studio's service and no
// account, kept through the same conversation as the paired phones' keys (the one SecretServiceStore), so
// that its keyring's lock and its own are those the user's one Unlock opens. The password is never kept
// anywhere else: without a reachable Secret Service it cannot be told whether one is stored, and nothing is
// stored.
class SecretServiceStudioPassword final : public StudioPasswordStore {
public:
    explicit SecretServiceStudioPassword(std::shared_ptr<SecretServiceStore> keyring);
    ~SecretServiceStudioPassword() override;
    SecretServiceStudioPassword(const SecretServiceStudioPassword&) = delete;
    SecretServiceStudioPassword& operator=(const SecretServiceStudioPassword&) = delete;

    // A look: no keyring that is locked is searched, and nobody is asked anything.
    Lookup<SecretBytes> read() override;
    Outcome write(const std::optional<std::span<const uint8_t>>& secret) override;
    // The keyring's Unlock, the same as the panel's: the phones' keyrings and items with it.
    Outcome unlock() override;
    // Stops every call on the keyring, the phones' too: for the end of the process.
    void stopAsking() override;
    void setChangeObserver(std::function<void()> observer) override;

private:
    std::shared_ptr<SecretServiceStore> keyring_;
};

} // namespace velto
