/*
 * Agrees an AES-128 key with the Secret Service, so that secrets cross the session bus only
 * encrypted. The static `Session::open` runs a Diffie-Hellman exchange through a `Conversation`,
 * `keyOf` turns the shared number into the key, and `seal` and the other `open` use it through
 * `cbc`. A `Session` holds its `Conversation` by pointer and closes itself through it when
 * destroyed, so the `Conversation` must outlive it. `encryptionRefused` makes the same exchange
 * only to see whether the service grants it, and remembers the owner that did.
 */
#include "platform/linux/keyring/SecretServiceSession.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <string>
#include <utility>

namespace velto::secretservice {
namespace {

// Sent in `OpenSession`, this name fixes the group, the key derivation and the cipher used below:
// none of them can change without it.
constexpr const char* kAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr std::size_t kKeyLength = 16;
constexpr std::size_t kBlock = 16;

// These numbers include the private exponent and the shared value, so they are wiped as they are
// freed.
struct BnFree {
    void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::vector<uint8_t> bytesOf(GVariant* array) {
    gsize length = 0;
    const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(array, &length, 1));
    return std::vector<uint8_t>(data, data + length);
}

// Copies the bytes and returns a floating reference, which the `g_variant_new` it is passed to
// takes over.
GVariant* byteArray(std::span<const uint8_t> bytes) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

// Why the service would not open an encrypted session, in words the user can act on.
std::string refusedEncryption(const Conversation& talk) {
    // Not spoken to in the clear: a secret sent so would lie in GDBus's buffers, and the service's, which
    // nobody wipes. Every service users run offers the exchange (KWallet with its crypto plugin).
    if (talk.errorName() == "org.freedesktop.DBus.Error.NotSupported")
        return "it offers no encrypted session, and Velto sends no key across the session bus unencrypted - "
               "GNOME Keyring, KeePassXC and KWallet (with libqca-qt5-2-plugins) offer one";
    // KWallet serves the exchange only with its crypto plugin installed, and says so in its own terms.
    if (talk.errorName() == "org.freedesktop.DBus.Error.InvalidArgs" &&
        talk.error().find("qca") != std::string::npos)
        return "it cannot encrypt what crosses the bus without its crypto plugin (for KWallet, install "
               "libqca-qt5-2-plugins, then restart kwalletd) - it said: " +
               talk.error();
    return talk.reason();
}

// AES-128-CBC with PKCS#7 padding, one way or the other; none when it does not open. What a failed decryption
// wrote so far is wiped with the buffer.
std::optional<SecretBytes> cbc(bool encrypt, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                               std::span<const uint8_t> input) {
    // OpenSSL reads 16 bytes through each pointer whatever the span's size, and on decryption the
    // IV's length is the service's choice.
    if (key.size() != kKeyLength || iv.size() != kBlock) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    // Padding adds 1 to 16 bytes: 5 bytes seal to 16, and 16 seal to 32. One block more than the
    // input always suffices.
    SecretBytes out(input.size() + kBlock, 0);
    int written = 0, last = 0;
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &written, input.data(), int(input.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) != 1)
        return std::nullopt;
    out.resize(std::size_t(written + last));
    return out;
}

} // namespace

// HKDF-SHA256 with no salt and no info. `shared` must be the number at the prime's full width: a
// dropped leading zero byte would give another key than the service's.
SecretBytes Session::keyOf(std::span<const uint8_t> shared) {
    SecretBytes key(kKeyLength, 0);
    std::size_t length = key.size();
    EVP_PKEY_CTX* kdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    const bool done = kdf && EVP_PKEY_derive_init(kdf) > 0 &&
                      EVP_PKEY_CTX_set_hkdf_md(kdf, EVP_sha256()) > 0 &&
                      EVP_PKEY_CTX_set1_hkdf_key(kdf, shared.data(), int(shared.size())) > 0 &&
                      EVP_PKEY_derive(kdf, key.data(), &length) > 0 && length == key.size();
    EVP_PKEY_CTX_free(kdf);
    if (!done) std::abort(); // no session without its key
    return key;
}

// Gives a reason only for a definite refusal; none means either granted or not known.
std::optional<std::string> encryptionRefused(GCancellable* cancellable) {
    static std::mutex grantedMutex;
    static std::string grantedBy;
    Conversation talk(cancellable, kKeyringTimeoutMs);
    const std::string owner = talk.serviceOwner();
    if (owner.empty()) return std::nullopt;
    {
        // Held only for the comparison, not across the exchange, which waits on the bus. Two
        // threads may then both try it, and either result can be stored.
        std::lock_guard lock(grantedMutex);
        if (owner == grantedBy) return std::nullopt;
    }
    std::string why;
    if (Session::open(talk, why)) {
        std::lock_guard lock(grantedMutex);
        grantedBy = owner;
        return std::nullopt;
    }
    const auto& name = talk.errorName();
    // A stop, a timeout or an absent service tells nothing about encryption, so none of these
    // counts as a refusal.
    if (talk.stopped() || talk.timedOut() || name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner")
        return std::nullopt;
    return why;
}

std::optional<Session> Session::open(Conversation& talk, std::string& why) {
    const Bn prime(BN_get_rfc2409_prime_1024(nullptr));
    Bn generator(BN_new()), mine(BN_new()), ours(BN_new()), range(BN_new());
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    if (!prime || !generator || !mine || !ours || !range || !ctx) std::abort();
    BN_set_word(generator.get(), 2);
    // A private value in [2, p - 2].
    BN_copy(range.get(), prime.get());
    // The draw is below p - 3 and then moves up by 2. With p = 23 it gives 0 to 19, hence 2 to 21,
    // which is p - 2.
    BN_sub_word(range.get(), 3);
    if (BN_priv_rand_range(mine.get(), range.get()) != 1) std::abort(); // no weaker source, ever
    BN_add_word(mine.get(), 2);
    // Makes `BN_mod_exp` take its constant-time path, so that its timing does not tell the private
    // exponent.
    BN_set_flags(mine.get(), BN_FLG_CONSTTIME);
    BN_mod_exp(ours.get(), generator.get(), mine.get(), prime.get(), ctx.get());
    const std::size_t length = std::size_t(BN_num_bytes(prime.get()));
    std::vector<uint8_t> published(length);
    // Padded on the left with zeros to the prime's 128 bytes, whatever the number's own size.
    BN_bn2binpad(ours.get(), published.data(), int(length));

    Variant opened = talk.call(kServicePath, kServiceInterface, "OpenSession",
                               g_variant_new("(sv)", kAlgorithm, byteArray(published)), "(vo)");
    if (!opened) {
        why = refusedEncryption(talk);
        return std::nullopt;
    }
    const char* path = nullptr;
    GVariant* output = nullptr;
    g_variant_get(opened.get(), "(v&o)", &output, &path);
    // Made before the answer is checked, so that every early return below closes the session the
    // service has already opened. Its key stays empty until the end.
    Session session(talk, path, {});
    const Variant theirs(output);
    // Set ahead for all the checks that follow, and cleared once they pass.
    why = "it answered the opening of an encrypted session with a value that is not a key";
    if (!g_variant_is_of_type(theirs.get(), G_VARIANT_TYPE_BYTESTRING)) return std::nullopt;
    const auto peerBytes = bytesOf(theirs.get());
    Bn peer(BN_bin2bn(peerBytes.data(), int(peerBytes.size()), nullptr)), shared(BN_new());
    // Only a value in [2, p - 2] is another side's public value.
    BN_copy(range.get(), prime.get());
    // With p = 23, 2 to 21 pass. 0, 1 and 22 would confine the shared value to 0, 1 or 22,
    // whatever the private one; an empty answer reads as 0 and is turned away too.
    BN_sub_word(range.get(), 1);
    if (!peer || !shared || BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), range.get()) >= 0)
        return std::nullopt;
    BN_mod_exp(shared.get(), peer.get(), mine.get(), prime.get(), ctx.get());
    SecretBytes value(length, 0);
    BN_bn2binpad(shared.get(), value.data(), int(length));
    session.key_ = keyOf(value.bytes());
    why.clear();
    return session;
}

Session::Session(Conversation& talk, std::string path, SecretBytes key)
    : talk_(&talk)
    , path_(std::move(path))
    , key_(std::move(key)) {}

// The emptied path marks the source as closed: its destructor then leaves alone the session that
// has moved here.
Session::Session(Session&& other) noexcept
    : talk_(other.talk_)
    , path_(std::exchange(other.path_, {}))
    , key_(std::exchange(other.key_, {})) {}

// Without auto-start, closing never launches a service that has since gone, and its sessions with
// it.
Session::~Session() {
    // The daemon keeps a session until it is closed or this connection goes.
    if (!path_.empty() && !talk_->stopped())
        talk_->call(path_.c_str(), "org.freedesktop.Secret.Session", "Close", nullptr, nullptr,
                    G_DBUS_CALL_FLAGS_NO_AUTO_START);
}

// Each secret gets a fresh random IV, sent beside it. The result is floating, for the call that
// sends it to take over. A moved-from session has no key and aborts here.
GVariant* Session::seal(std::span<const uint8_t> secret, const char* contentType) const {
    std::vector<uint8_t> iv(kBlock);
    if (RAND_bytes(iv.data(), int(iv.size())) != 1) std::abort(); // no weaker source, ever
    const auto sealed = cbc(true, key_.bytes(), iv, secret);
    if (!sealed) std::abort();
    return g_variant_new("(o@ay@ays)", path_.c_str(), byteArray(iv), byteArray(sealed->bytes()), contentType);
}

// None when the type is wrong, the secret belongs to another session, the IV is not 16 bytes or
// the padding does not check out.
std::optional<SecretBytes> Session::open(GVariant* secret) const {
    if (!g_variant_is_of_type(secret, G_VARIANT_TYPE("(oayays)"))) return std::nullopt;
    const char* session = nullptr;
    GVariant* parameters = nullptr;
    GVariant* value = nullptr;
    g_variant_get(secret, "(&o@ay@ay&s)", &session, &parameters, &value, nullptr);
    const Variant ownedParameters(parameters), ownedValue(value);
    if (path_ != session) return std::nullopt;
    gsize size = 0;
    // Read in place, so the span is good only while `ownedValue` lives.
    const auto* bytes = static_cast<const uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
    return cbc(false, key_.bytes(), bytesOf(parameters), std::span<const uint8_t>(bytes, size));
}

} // namespace velto::secretservice
