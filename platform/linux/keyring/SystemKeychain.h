#pragma once

#include "security/KeychainTrustStore.h"

#include <memory>
#include <string>

namespace velto {

// The application's trust store: the Secret Service when one answers, the private file store otherwise.
std::shared_ptr<KeychainTrustStore> makeSystemTrustStore(std::string service);

} // namespace velto
