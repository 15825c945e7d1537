#pragma once

// A session with the Secret Service, through which secrets cross the bus: opened with a Diffie-Hellman
// exchange ("dh-ietf1024-sha256-aes128-cbc-pkcs7": the 1024-bit group of RFC 2409, HKDF-SHA256 of the shared
// value to an AES-128 key, each secret AES-CBC encrypted under an IV of its own). Never in the clear
// ("plain"), which libsecret falls back to: the secret would lie unwiped in GDBus's buffers and the
// service's. One session per conversation: a session lives in the daemon that opened it, so a daemon that
// restarted is never handed one of its predecessor's. Closed when it goes.

#include "VeltoCore/base/SecretBytes.h"
#include "platform/linux/keyring/SecretServiceConversation.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velto::secretservice {

// Why the service serving now could keep no secret of Velto's: it refuses the encrypted session (KWallet
// without its crypto plugin) or offers none. None where it gives one, and where it cannot tell (no answer,
// nobody serving, cut short): that is no refusal. A daemon that gave one is not asked again (it is known by
// its unique name on the bus, which a restart changes); one that refused is asked at every call, as it may
// take a plugin installed meanwhile.
std::optional<std::string> encryptionRefused(GCancellable* cancellable);

class Session {
public:
    // Opens a session in this conversation; none when it could not be opened: `why` says why, in the words
    // the user is told (the conversation's own reason where the service did not answer).
    static std::optional<Session> open(Conversation& talk, std::string& why);
    ~Session();
    Session(Session&& other) noexcept;
    Session& operator=(Session&&) = delete;
    Session(const Session&) = delete;

    const std::string& path() const { return path_; }
    // A secret as the service takes it: (session, parameters, value, content type), floating.
    GVariant* seal(std::span<const uint8_t> secret, const char* contentType) const;
    // The secret's bytes from the service's (oayays); none when it is not this session's or does not open.
    std::optional<SecretBytes> open(GVariant* secret) const;

    // The shared key two sides reach from a shared value (big-endian, padded to the prime's length):
    // HKDF-SHA256, no salt, no info, 16 bytes.
    static SecretBytes keyOf(std::span<const uint8_t> shared);

private:
    Session(Conversation& talk, std::string path, SecretBytes key);

    Conversation* talk_;
    std::string path_;
    SecretBytes key_;
};

} // namespace velto::secretservice
