#include "net/SecureContext.h"

#include "net/NetError.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

namespace velto {

namespace {

// TLS 1.2 and DTLS 1.2 suites authenticated by the key alone; AEAD first. TLS 1.3 uses its default suites.
constexpr const char* kPskCipherList =
    "ECDHE-PSK-CHACHA20-POLY1305:PSK-AES128-GCM-SHA256:PSK-AES256-GCM-SHA384:PSK-CHACHA20-POLY1305:"
    "ECDHE-PSK-AES128-CBC-SHA256:ECDHE-PSK-AES256-CBC-SHA384:PSK-AES128-CBC-SHA256:PSK-AES256-CBC-SHA384";

constexpr unsigned kPskExtension = 41; // pre_shared_key

// Each key is held once, shared by every list that names it: a list grown by a pairing copies the pointers,
// never the keys, and a key goes (wiped) with the last list or handshake that holds it.
using SharedKey = std::shared_ptr<const PskEntry>;
using KeyList = std::shared_ptr<const std::vector<SharedKey>>;

KeyList listOf(const std::vector<PskEntry>& keys) {
    auto list = std::make_shared<std::vector<SharedKey>>();
    list->reserve(keys.size());
    for (const auto& key : keys)
        list->push_back(std::make_shared<const PskEntry>(key));
    return list;
}

struct ContextData {
    ContextData(const std::vector<PskEntry>& keys, bool keysWithheld, TurnedAwayObserver turnedAway,
                TurnedAwayObserver unknownKey)
        : psks(listOf(keys))
        , keysWithheld(keysWithheld)
        , turnedAway(std::move(turnedAway))
        , unknownKey(std::move(unknownKey)) {}

    // Keys are added while handshakes run on other threads: each handshake looks at the list as it found it.
    KeyList keys() const {
        std::lock_guard lock(mutex);
        return psks;
    }

    mutable std::mutex mutex;
    KeyList psks;
    const bool keysWithheld;
    const TurnedAwayObserver turnedAway;
    const TurnedAwayObserver unknownKey;
    std::array<unsigned char, 32> cookieSecret{};
};

void tellTurnedAway(const ContextData& ctx) {
    if (ctx.turnedAway && *ctx.turnedAway) (*ctx.turnedAway)();
}

void tellUnknownKey(const ContextData& ctx) {
    if (ctx.unknownKey && *ctx.unknownKey) (*ctx.unknownKey)();
}

struct ConnectionData {
    SharedKey used;
    int receivedAlert = -1;
    std::string cookiePeer;
};

void freeContextData(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<ContextData*>(ptr);
}
void freeConnectionData(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<ConnectionData*>(ptr);
}

int contextIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeContextData);
    return index;
}
int connectionIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeConnectionData);
    return index;
}

ContextData* contextData(const SSL* ssl) {
    return static_cast<ContextData*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextIndex()));
}
ConnectionData* connectionData(const SSL* ssl) {
    return static_cast<ConnectionData*>(SSL_get_ex_data(ssl, connectionIndex()));
}

unsigned serverPsk(SSL* ssl, const char* identity, unsigned char* psk, unsigned maxLength) {
    auto* ctx = contextData(ssl);
    auto* conn = connectionData(ssl);
    if (!ctx || !conn || !identity) return 0;
    const auto keys = ctx->keys();
    for (const auto& entry : *keys) {
        if (entry->identity != identity) continue;
        if (entry->key.empty() || entry->key.size() > maxLength) return 0;
        // OpenSSL's own buffer, which it wipes.
        std::memcpy(psk, entry->key.data(), entry->key.size());
        conn->used = entry;
        return unsigned(entry->key.size());
    }
    // Answering "unknown identity" would tell a paired phone whose key is withheld that it is not paired: a
    // key nobody holds makes its handshake fail instead, as a broken one does.
    constexpr unsigned kWithheldLength = 32;
    if (ctx->keysWithheld && maxLength >= kWithheldLength && RAND_bytes(psk, int(kWithheldLength)) == 1) {
        tellTurnedAway(*ctx);
        return kWithheldLength;
    }
    // TLS 1.3 asks once for each identity offered, and the hello callback has told of a hello with none
    // known.
    if (!ctx->keysWithheld && SSL_version(ssl) != TLS1_3_VERSION) tellUnknownKey(*ctx);
    return 0;
}

unsigned clientPsk(SSL* ssl, const char*, char* identity, unsigned maxIdentityLength, unsigned char* psk,
                   unsigned maxLength) {
    auto* ctx = contextData(ssl);
    auto* conn = connectionData(ssl);
    if (!ctx || !conn) return 0;
    const auto keys = ctx->keys();
    if (keys->empty()) return 0;
    const PskEntry& entry = *keys->front();
    if (entry.identity.size() + 1 > maxIdentityLength || entry.key.empty() || entry.key.size() > maxLength)
        return 0;
    std::memcpy(identity, entry.identity.c_str(), entry.identity.size() + 1);
    // OpenSSL's own buffer, which it wipes.
    std::memcpy(psk, entry.key.data(), entry.key.size());
    conn->used = keys->front();
    return unsigned(entry.key.size());
}

// Reads the identities of a TLS 1.3 pre_shared_key extension; false when it is malformed.
bool forEachOfferedIdentity(const unsigned char* data, size_t length, const std::vector<SharedKey>& known,
                            bool& anyKnown) {
    anyKnown = false;
    if (length < 2) return false;
    const size_t listLength = size_t(data[0]) << 8 | data[1];
    if (listLength + 2 > length) return false;
    size_t at = 2;
    const size_t end = 2 + listLength;
    while (at < end) {
        if (end - at < 2) return false;
        const size_t idLength = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        if (end - at < idLength + 4) return false;
        const std::string_view offered(reinterpret_cast<const char*>(data + at), idLength);
        for (const auto& entry : known)
            if (entry->identity == offered) anyKnown = true;
        at += idLength + 4; // identity, then obfuscated ticket age
    }
    return true;
}

// A hello without a TLS 1.3 key offer can only be served as TLS 1.2 PSK (there is no certificate to fall back
// on), so cap it there. A 1.3 offer of identities we do not know gets the unknown-identity alert, as TLS 1.2
// would send, so the dialer can tell an unknown phone from a broken one.
int clientHello(SSL* ssl, int* alert, void*) {
    const unsigned char* ext = nullptr;
    size_t extLength = 0;
    if (!SSL_client_hello_get0_ext(ssl, kPskExtension, &ext, &extLength)) {
        SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
        return SSL_CLIENT_HELLO_SUCCESS;
    }
    auto* ctx = contextData(ssl);
    bool anyKnown = false;
    if (!ctx || !forEachOfferedIdentity(ext, extLength, *ctx->keys(), anyKnown)) {
        *alert = SSL_AD_DECODE_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
    }
    if (!anyKnown) {
        // While the paired phones' keys are withheld the link is dropped before the handshake says anything:
        // its phone tries again. (A hello callback that asks to be called again ends the handshake here
        // without writing an alert.)
        if (ctx->keysWithheld) {
            tellTurnedAway(*ctx);
            return SSL_CLIENT_HELLO_RETRY;
        }
        tellUnknownKey(*ctx);
        *alert = SecureContext::kUnknownPskIdentityAlert;
        return SSL_CLIENT_HELLO_ERROR;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

void infoCallback(const SSL* ssl, int where, int value) {
    if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT) {
        if (auto* conn = connectionData(ssl)) conn->receivedAlert = value & 0xFF;
    }
}

unsigned cookieOf(const SSL* ssl, unsigned char* out) {
    auto* ctx = contextData(ssl);
    auto* conn = connectionData(ssl);
    if (!ctx || !conn) return 0;
    unsigned length = 0;
    if (!HMAC(EVP_sha256(), ctx->cookieSecret.data(), int(ctx->cookieSecret.size()),
              reinterpret_cast<const unsigned char*>(conn->cookiePeer.data()), conn->cookiePeer.size(), out,
              &length))
        return 0;
    return length;
}

int generateCookie(SSL* ssl, unsigned char* cookie, unsigned* length) {
    *length = cookieOf(ssl, cookie);
    return *length > 0 ? 1 : 0;
}

int verifyCookie(SSL* ssl, const unsigned char* cookie, unsigned length) {
    unsigned char expected[EVP_MAX_MD_SIZE];
    const unsigned n = cookieOf(ssl, expected);
    return n > 0 && n == length && CRYPTO_memcmp(expected, cookie, n) == 0 ? 1 : 0;
}

// Retransmission starts at 100 ms and doubles up to 2 s (OpenSSL's own starts at 1 s).
unsigned retransmitTimer(SSL*, unsigned previousMicroseconds) {
    if (previousMicroseconds == 0) return 100'000;
    return std::min(previousMicroseconds * 2, 2'000'000u);
}

} // namespace

std::shared_ptr<SecureContext> SecureContext::make(const ChannelParameters& parameters, SecureRole role) {
    const bool datagram = parameters.carrier == ChannelParameters::Carrier::udp;
    const SSL_METHOD* method =
        datagram ? (role == SecureRole::server ? DTLS_server_method() : DTLS_client_method())
                 : (role == SecureRole::server ? TLS_server_method() : TLS_client_method());
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (!ctx) throw NetError::handshakeFailed(takeErrorText("cannot create a TLS context"));
    std::shared_ptr<SecureContext> result(new SecureContext(ctx, role, datagram));

    auto* data = new ContextData(parameters.psks, parameters.keysWithheld, parameters.turnedAway,
                                 parameters.unknownKey);
    if (RAND_bytes(data->cookieSecret.data(), int(data->cookieSecret.size())) != 1) std::abort();
    SSL_CTX_set_ex_data(ctx, contextIndex(), data);

    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                 SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    if (parameters.minimumTlsVersion)
        SSL_CTX_set_min_proto_version(ctx, datagram ? DTLS1_2_VERSION : TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(ctx, kPskCipherList) != 1)
        throw NetError::handshakeFailed(takeErrorText("no pre-shared-key cipher suite"));
    SSL_CTX_set_info_callback(ctx, infoCallback);

    if (role == SecureRole::server) {
        SSL_CTX_set_psk_server_callback(ctx, serverPsk);
        if (datagram) {
            SSL_CTX_set_cookie_generate_cb(ctx, generateCookie);
            SSL_CTX_set_cookie_verify_cb(ctx, verifyCookie);
        } else {
            SSL_CTX_set_client_hello_cb(ctx, clientHello, nullptr);
        }
    } else {
        SSL_CTX_set_psk_client_callback(ctx, clientPsk);
        // No trust anchors: a server that answers with a certificate instead of our key is refused.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    return result;
}

SecureContext::~SecureContext() {
    SSL_CTX_free(ctx_);
}

void SecureContext::acceptKeys(std::vector<PskEntry> keys) {
    auto* data = static_cast<ContextData*>(SSL_CTX_get_ex_data(ctx_, contextIndex()));
    if (!data) return;
    std::vector<SharedKey> fresh;
    fresh.reserve(keys.size());
    for (auto& key : keys)
        fresh.push_back(std::make_shared<const PskEntry>(std::move(key)));
    std::lock_guard lock(data->mutex);
    auto more = std::make_shared<std::vector<SharedKey>>(*data->psks);
    for (auto& key : fresh)
        if (std::none_of(more->begin(), more->end(),
                         [&](const SharedKey& held) { return held->identity == key->identity; }))
            more->push_back(std::move(key));
    data->psks = std::move(more);
}

SSL* SecureContext::newConnection() const {
    SSL* ssl = SSL_new(ctx_);
    if (!ssl) throw NetError::handshakeFailed(takeErrorText("cannot create a TLS connection"));
    SSL_set_ex_data(ssl, connectionIndex(), new ConnectionData);
    if (datagram_) DTLS_set_timer_cb(ssl, retransmitTimer);
    if (role_ == SecureRole::server)
        SSL_set_accept_state(ssl);
    else
        SSL_set_connect_state(ssl);
    return ssl;
}

bool SecureContext::pskWasUsed(SSL* ssl) {
    auto* conn = connectionData(ssl);
    if (!conn || !conn->used || !SSL_is_init_finished(ssl)) return false;
    if (SSL_get0_peer_certificate(ssl)) return false;
    if (SSL_version(ssl) == TLS1_3_VERSION) return SSL_session_reused(ssl) == 1;
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    return cipher && SSL_CIPHER_get_auth_nid(cipher) == NID_auth_psk;
}

std::optional<std::string> SecureContext::identity(const SSL* ssl) {
    auto* conn = connectionData(ssl);
    if (!conn || !conn->used) return std::nullopt;
    return conn->used->identity;
}

std::optional<int> SecureContext::receivedAlert(const SSL* ssl) {
    auto* conn = connectionData(ssl);
    if (!conn || conn->receivedAlert < 0) return std::nullopt;
    return conn->receivedAlert;
}

void SecureContext::setCookiePeer(SSL* ssl, std::string peer) {
    if (auto* conn = connectionData(ssl)) conn->cookiePeer = std::move(peer);
}

const std::string& SecureContext::cookiePeer(const SSL* ssl) {
    static const std::string none;
    auto* conn = connectionData(ssl);
    return conn ? conn->cookiePeer : none;
}

std::string SecureContext::takeErrorText(const std::string& fallback) {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        const char* reason = ERR_reason_error_string(code);
        if (!text.empty()) text += "; ";
        text += reason ? reason : buffer;
    }
    return text.empty() ? fallback : text;
}

} // namespace velto
