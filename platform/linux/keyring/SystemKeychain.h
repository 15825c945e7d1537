#pragma once

#include "security/KeychainTrustStore.h"

#include <memory>
#include <optional>
#include <string>

namespace velto {

class SecretServiceStore;

// The application's trust store: the Secret Service while one runs, or while it is away after it kept the
// phones; the private file store otherwise.
std::shared_ptr<KeychainTrustStore> makeSystemTrustStore(std::string service);
// The same over a Secret Service store already made, whose one conversation others share (the studio
// password).
std::shared_ptr<KeychainTrustStore> makeSystemTrustStore(std::string service,
                                                         std::shared_ptr<SecretServiceStore> keyring);

// The program that owns the Secret Service's name on the session bus now, as the user knows it ("KeePassXC",
// "GNOME Keyring", "KWallet", else its process name); none when nobody owns it or it cannot be told. Asks the
// bus alone, never starting anything.
std::optional<std::string> secretServiceProgram();

} // namespace velto
