#pragma once

#include "net/TLSParameters.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace velto {

enum class SecureRole { server, client };

// An OpenSSL context for one secured channel: TLS 1.2+ (or DTLS 1.2) authenticated by pre-shared keys only.
// The server holds every accepted identity and its key and loads no certificate; the client offers its one
// key and refuses any certificate. No session tickets, no session cache, no renegotiation.
class SecureContext {
public:
    // Throws NetError::handshakeFailed when OpenSSL cannot build the context.
    static std::shared_ptr<SecureContext> make(const ChannelParameters& parameters, SecureRole role);
    ~SecureContext();
    SecureContext(const SecureContext&) = delete;
    SecureContext& operator=(const SecureContext&) = delete;

    SSL_CTX* native() const { return ctx_; }
    SecureRole role() const { return role_; }
    bool isDatagram() const { return datagram_; }

    // A new connection object of this context in its role, with this layer's per-connection state attached.
    // The caller owns it (SSL_free).
    SSL* newConnection() const;
    // A server's: accepts these keys too, from the next handshake on, from any thread; an identity it holds
    // already keeps its key. The keys are moved in, never copied.
    void acceptKeys(std::vector<PskEntry> keys);

    // After a handshake: true only when one of our keys authenticated it (a certificate or anything else
    // never counts). Both ends check this before using a channel.
    static bool pskWasUsed(SSL* ssl);
    // The identity whose key completed or is completing the handshake, as this side chose or matched it.
    static std::optional<std::string> identity(const SSL* ssl);
    // The last alert the peer sent us, if any (its description byte, e.g. 115 for unknown_psk_identity).
    static std::optional<int> receivedAlert(const SSL* ssl);
    // What the datagram cookie is bound to (the peer's address), set before the cookie exchange.
    static void setCookiePeer(SSL* ssl, std::string peer);
    static const std::string& cookiePeer(const SSL* ssl);

    // Drains OpenSSL's error queue of this thread into one line; `fallback` when it was empty.
    static std::string takeErrorText(const std::string& fallback);

    static constexpr int kUnknownPskIdentityAlert = 115;

private:
    SecureContext(SSL_CTX* ctx, SecureRole role, bool datagram)
        : ctx_(ctx)
        , role_(role)
        , datagram_(datagram) {}
    SSL_CTX* ctx_;
    SecureRole role_;
    bool datagram_;
};

} // namespace velto
