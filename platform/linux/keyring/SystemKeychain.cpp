#include "platform/linux/keyring/SystemKeychain.h"

#include "platform/linux/keyring/FileSecretStore.h"
#include "platform/linux/keyring/SecretServiceStore.h"

namespace velto {

std::shared_ptr<KeychainTrustStore> makeSystemTrustStore(std::string service) {
    return std::make_shared<KeychainTrustStore>(
        std::move(service), std::make_shared<SecretServiceStore>(),
        std::make_shared<FileSecretStore>(FileSecretStore::defaultFolder()));
}

std::shared_ptr<KeychainTrustStore> makeSystemTrustStore(std::string service,
                                                         std::shared_ptr<SecretServiceStore> keyring) {
    return std::make_shared<KeychainTrustStore>(
        std::move(service), std::move(keyring),
        std::make_shared<FileSecretStore>(FileSecretStore::defaultFolder()));
}

} // namespace velto
