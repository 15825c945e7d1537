#pragma once

#include "platform/linux/SecretServiceItems.h"
#include "security/SecretStore.h"

#include <mutex>

namespace velto {

// Secret items in the desktop's Secret Service (GNOME Keyring, KWallet) through libsecret: one item per
// service and account in the default collection, labelled, holding the secret as binary data.
class SecretServiceStore final : public SecretStore {
public:
    // Status when no session bus can be found: nothing is started to provide one.
    static constexpr int32_t noSessionBus = secretservice::noSessionBus;
    // Status of a failure whose error carries no code of its own.
    static constexpr int32_t unspecifiedFailure = secretservice::unspecifiedFailure;

    int32_t store(const std::string& service, const std::string& account, const std::string& label,
                  std::span<const uint8_t> secret) override;
    std::optional<Item> find(const std::string& service, const std::string& account) override;
    std::vector<Item> list(const std::string& service) override;
    void remove(const std::string& service, const std::string& account) override;

private:
    // One call on the bus at a time.
    std::mutex mutex_;
};

} // namespace velto
