#pragma once

#include "security/KeychainTrustStore.h"

#include <memory>
#include <string>

namespace velto {

// The application's trust store: the Secret Service when one answers, the private file store otherwise.
std::shared_ptr<KeychainTrustStore> makeSystemTrustStore(std::string service);
class SecretServiceStore;
// The same, over a Secret Service conversation shared with other callers (the studio password).
std::shared_ptr<KeychainTrustStore> makeSystemTrustStore(std::string service,
                                                         std::shared_ptr<SecretServiceStore> keyring);

} // namespace velto
