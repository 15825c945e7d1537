/*
 * Derives a pairing's keys and proofs with OpenSSL's HKDF and HMAC over SHA-256. The pairing
 * secret and both device identifiers give a symmetric key through derivePSK(); from a symmetric
 * key the other methods make session proofs, a BLE session key and the per-channel keys that
 * linkKey() bundles. Two ends agree only if they feed in the same bytes in the same order, so
 * identifiers go through encode() and macDeviceID comes before phoneDeviceID. A failing OpenSSL
 * call ends the process instead of reaching the caller.
 */
#include "security/PairingKeys.h"

#include "VeltoCore/base/ConstantTime.h"
#include "VeltoCore/base/VeltoLog.h"
#include "VeltoCore/wire/ByteReader.h"
#include "VeltoCore/wire/ByteWriter.h"

#include <climits>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace velto {
namespace {

constexpr std::size_t kKeyBytes = 32;

// The primitives here cannot fail on valid inputs; if the library says otherwise nothing sound is left to do.
[[noreturn]] void cryptoFailure(const char* what) {
    // Because this never returns, code after a failed check can rely on the pointer or buffer
    // being good.
    log(kMacSubsystem, "keys", fmt::format("fatal: {} failed", what));
    std::abort();
}

// A view, not a copy: the text must outlive the span, and no terminating zero is counted.
std::span<const uint8_t> ascii(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// OSSL_PARAM wants a non-null pointer even for empty octet strings.
OSSL_PARAM octets(const char* name, std::span<const uint8_t> bytes) {
    // Static, so the address stays valid after the return; the length passed is still 0, so this
    // byte is never part of the input.
    static const uint8_t none = 0;
    return OSSL_PARAM_construct_octet_string(name, const_cast<uint8_t*>(bytes.empty() ? &none : bytes.data()),
                                             bytes.size());
}

SymmetricKey hkdf(std::span<const uint8_t> keyMaterial, std::span<const uint8_t> salt,
                  std::span<const uint8_t> info) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr),
                                                          &EVP_KDF_free);
    if (!kdf) cryptoFailure("HKDF fetch");
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                  &EVP_KDF_CTX_free);
    if (!ctx) cryptoFailure("HKDF context");
    // These entries hold pointers, not copies: key, salt and info must stay alive until
    // EVP_KDF_derive returns. No mode is set, so HKDF runs both its extract and expand steps.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(SN_sha256), 0),
        octets(OSSL_KDF_PARAM_KEY, keyMaterial),
        octets(OSSL_KDF_PARAM_SALT, salt),
        octets(OSSL_KDF_PARAM_INFO, info),
        OSSL_PARAM_construct_end(),
    };
    // Derived straight into the secret's own buffer.
    SecretBytes out(kKeyBytes, 0);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) cryptoFailure("HKDF");
    return SymmetricKey(std::move(out));
}

// HMAC-SHA256 over the parts joined in order.
std::vector<uint8_t> hmac(std::span<const uint8_t> key,
                          std::initializer_list<std::span<const uint8_t>> parts) {
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr),
                                                          &EVP_MAC_free);
    if (!mac) cryptoFailure("HMAC fetch");
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                                  &EVP_MAC_CTX_free);
    if (!ctx) cryptoFailure("HMAC context");
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(SN_sha256), 0),
        OSSL_PARAM_construct_end(),
    };
    static const uint8_t none = 0;
    // A null key would tell OpenSSL to go on with a key set earlier, so an empty one is passed as
    // a real address with length 0.
    if (EVP_MAC_init(ctx.get(), key.empty() ? &none : key.data(), key.size(), params) != 1)
        cryptoFailure("HMAC init");
    for (auto part : parts)
        if (!part.empty() && EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1)
            cryptoFailure("HMAC update");
    // Sized for the largest digest OpenSSL has; SHA-256 fills 32 bytes and the resize below drops
    // the rest.
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    std::size_t length = 0;
    if (EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1) cryptoFailure("HMAC final");
    out.resize(length);
    return out;
}

// The label's bytes followed by two 16-byte identifiers, so a 10-byte label gives 42 bytes.
// Swapping the identifiers changes the result, and with it the derived key.
std::vector<uint8_t> idInfo(std::string_view label, const IdempotencyKey& mac, const IdempotencyKey& phone) {
    std::vector<uint8_t> info(label.begin(), label.end());
    for (const auto& id : {mac, phone}) {
        const auto form = PairingKeys::encode(id);
        info.insert(info.end(), form.begin(), form.end());
    }
    return info;
}

} // namespace

std::vector<uint8_t> PairingKeys::generateNonce(std::size_t byteCount) {
    std::vector<uint8_t> bytes(byteCount, 0);
    // RAND_bytes takes an int count, so larger requests are filled in pieces of at most INT_MAX. A
    // count of 0 skips the loop and returns an empty vector.
    for (std::size_t done = 0; done < byteCount;) {
        const int chunk = int(std::min<std::size_t>(byteCount - done, INT_MAX));
        if (RAND_bytes(bytes.data() + done, chunk) != 1) cryptoFailure("the system random generator");
        done += std::size_t(chunk);
    }
    return bytes;
}

PairingSecret PairingKeys::generateSecret() {
    auto bytes = generateNonce(PairingSecret::byteCount);
    auto secret = *PairingSecret::fromBytes(bytes);
    // A plain vector leaves its bytes in freed memory, and an ordinary clear just before
    // destruction could be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return secret;
}

// High half first, each half little-endian whatever the machine's byte order: high = 0x0102 starts
// the form with 02 01 and six zero bytes. Changing this layout changes every key and proof that
// covers an identifier.
std::array<uint8_t, 16> PairingKeys::encode(const IdempotencyKey& id) {
    std::array<uint8_t, 16> form{};
    ByteWriter::storeLittleEndian(form.data(), id.high);
    ByteWriter::storeLittleEndian(form.data() + 8, id.low);
    return form;
}

// Inverse of encode(). Input of any length but 16 gives the zero identifier rather than an error,
// so callers have to check for it.
IdempotencyKey PairingKeys::decode(std::span<const uint8_t> bytes) {
    if (bytes.size() != 16) return IdempotencyKey::zero();
    IdempotencyKey id;
    id.high = ByteReader::loadLittleEndian<uint64_t>(bytes.data());
    id.low = ByteReader::loadLittleEndian<uint64_t>(bytes.data() + 8);
    return id;
}

SymmetricKey PairingKeys::derivePSK(const PairingSecret& secret, const IdempotencyKey& macDeviceID,
                                    const IdempotencyKey& phoneDeviceID) {
    return hkdf(secret.bytes(), ascii(pairingSalt), idInfo(pskLabel, macDeviceID, phoneDeviceID));
}

std::vector<uint8_t> PairingKeys::proof(const PairingSecret& secret, std::span<const uint8_t> nonce,
                                        const IdempotencyKey& macDeviceID,
                                        const IdempotencyKey& phoneDeviceID) {
    // The encoded identifiers are temporaries that last until the end of this statement, long
    // enough for hmac() to read them through its spans.
    return hmac(secret.bytes(),
                {nonce, encode(macDeviceID), encode(phoneDeviceID), ascii(enrolmentProofLabel)});
}

bool PairingKeys::verify(std::span<const uint8_t> proof, const PairingSecret& secret,
                         std::span<const uint8_t> nonce, const IdempotencyKey& macDeviceID,
                         const IdempotencyKey& phoneDeviceID) {
    // Recomputes the proof and compares in constant time, so the timing doesn't tell how many
    // leading bytes matched. The parameter hides the method of the same name, hence the qualified
    // call.
    return ConstantTime::equal(proof, PairingKeys::proof(secret, nonce, macDeviceID, phoneDeviceID));
}

// Same layout as proof(), but keyed with a symmetric key instead of the pairing secret and closed
// by the session label.
std::vector<uint8_t> PairingKeys::sessionProof(const SymmetricKey& key, std::span<const uint8_t> nonce,
                                               const IdempotencyKey& macDeviceID,
                                               const IdempotencyKey& phoneDeviceID) {
    return hmac(key.bytes(), {nonce, encode(macDeviceID), encode(phoneDeviceID), ascii(sessionProofLabel)});
}

bool PairingKeys::verifySession(std::span<const uint8_t> proof, const SymmetricKey& key,
                                std::span<const uint8_t> nonce, const IdempotencyKey& macDeviceID,
                                const IdempotencyKey& phoneDeviceID) {
    return ConstantTime::equal(proof, sessionProof(key, nonce, macDeviceID, phoneDeviceID));
}

SymmetricKey PairingKeys::bleSessionKey(const SymmetricKey& key, std::span<const uint8_t> dialerSalt,
                                        std::span<const uint8_t> listenerSalt) {
    // Dialer's salt first, whichever end is computing: if each side put its own first, the two
    // would derive different keys. A change in either salt gives a new session key from the same
    // `key`.
    std::vector<uint8_t> salt(dialerSalt.begin(), dialerSalt.end());
    salt.insert(salt.end(), listenerSalt.begin(), listenerSalt.end());
    return hkdf(key.bytes(), salt, ascii(bleSessionLabel));
}

SymmetricKey PairingKeys::channelKey(Channel channel, const SymmetricKey& key) {
    // Any channel other than reliable takes the stream label.
    const auto label = channel == Channel::reliable ? controlChannelLabel : streamChannelLabel;
    return hkdf(key.bytes(), ascii(pairingSalt), ascii(label));
}

// The prefix and the first 8 digest bytes as two hex digits each, 22 characters in all. The same
// key always gives the same hint, and the key can't be worked back from it.
std::string PairingKeys::identityHint(const SymmetricKey& key) {
    std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(key.bytes().data(), key.bytes().size(), digest.data(), &length, EVP_sha256(), nullptr) !=
        1)
        cryptoFailure("SHA-256");
    std::string hint = "velto-";
    for (std::size_t i = 0; i < 8; ++i)
        hint += fmt::format("{:02x}", digest[i]);
    return hint;
}

LinkKey PairingKeys::linkKey(const SymmetricKey& key) {
    auto entry = [&](Channel channel) {
        // The hint is taken from the channel's derived key, not from `key`, so each entry's hint
        // belongs to the secret beside it.
        auto channelKey = PairingKeys::channelKey(channel, key);
        return PskEntry{identityHint(channelKey), channelKey.secret()};
    };
    return LinkKey{entry(Channel::reliable), entry(Channel::unreliable)};
}

} // namespace velto
