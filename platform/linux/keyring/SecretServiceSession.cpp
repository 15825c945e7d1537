#include "platform/linux/keyring/SecretServiceSession.h"

#include <cstdlib>
#include <memory>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <utility>

namespace velto::secretservice {
namespace {

constexpr const char* kAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr std::size_t kKeyLength = 16;
constexpr std::size_t kBlock = 16;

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

GVariant* byteArray(std::span<const uint8_t> bytes) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

// AES-128-CBC with PKCS#7 padding, one way or the other; none when it does not open.
std::optional<std::vector<uint8_t>> cbc(bool encrypt, std::span<const uint8_t> key,
                                        std::span<const uint8_t> iv, std::span<const uint8_t> input) {
    if (key.size() != kKeyLength || iv.size() != kBlock) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    std::vector<uint8_t> out(input.size() + kBlock);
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

std::vector<uint8_t> Session::keyOf(std::span<const uint8_t> shared) {
    std::vector<uint8_t> key(kKeyLength);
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

std::optional<Session> Session::open(Conversation& talk) {
    const Bn prime(BN_get_rfc2409_prime_1024(nullptr));
    Bn generator(BN_new()), mine(BN_new()), ours(BN_new()), range(BN_new());
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    if (!prime || !generator || !mine || !ours || !range || !ctx) std::abort();
    BN_set_word(generator.get(), 2);
    // A private value in [2, p - 2].
    BN_copy(range.get(), prime.get());
    BN_sub_word(range.get(), 3);
    if (BN_priv_rand_range(mine.get(), range.get()) != 1) std::abort(); // no weaker source, ever
    BN_add_word(mine.get(), 2);
    BN_set_flags(mine.get(), BN_FLG_CONSTTIME);
    BN_mod_exp(ours.get(), generator.get(), mine.get(), prime.get(), ctx.get());
    const std::size_t length = std::size_t(BN_num_bytes(prime.get()));
    std::vector<uint8_t> published(length);
    BN_bn2binpad(ours.get(), published.data(), int(length));

    Variant opened = talk.call(kServicePath, kServiceInterface, "OpenSession",
                               g_variant_new("(sv)", kAlgorithm, byteArray(published)), "(vo)");
    if (!opened) {
        // A service that offers no encrypted session: the secret crosses the bus as it is, as with libsecret.
        if (talk.errorName() != "org.freedesktop.DBus.Error.NotSupported") return std::nullopt;
        opened = talk.call(kServicePath, kServiceInterface, "OpenSession",
                           g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
        if (!opened) return std::nullopt;
        const char* path = nullptr;
        GVariant* output = nullptr;
        g_variant_get(opened.get(), "(v&o)", &output, &path);
        g_variant_unref(output);
        return Session(talk, path, {});
    }
    const char* path = nullptr;
    GVariant* output = nullptr;
    g_variant_get(opened.get(), "(v&o)", &output, &path);
    Session session(talk, path, {});
    const Variant theirs(output);
    if (!g_variant_is_of_type(theirs.get(), G_VARIANT_TYPE_BYTESTRING)) return std::nullopt;
    const auto peerBytes = bytesOf(theirs.get());
    Bn peer(BN_bin2bn(peerBytes.data(), int(peerBytes.size()), nullptr)), shared(BN_new());
    // Only a value in [2, p - 2] is another side's public value.
    BN_copy(range.get(), prime.get());
    BN_sub_word(range.get(), 1);
    if (!peer || !shared || BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), range.get()) >= 0)
        return std::nullopt;
    BN_mod_exp(shared.get(), peer.get(), mine.get(), prime.get(), ctx.get());
    std::vector<uint8_t> value(length);
    BN_bn2binpad(shared.get(), value.data(), int(length));
    session.key_ = keyOf(value);
    OPENSSL_cleanse(value.data(), value.size());
    return session;
}

Session::Session(Conversation& talk, std::string path, std::vector<uint8_t> key)
    : talk_(&talk)
    , path_(std::move(path))
    , key_(std::move(key)) {}

Session::Session(Session&& other) noexcept
    : talk_(other.talk_)
    , path_(std::exchange(other.path_, {}))
    , key_(std::move(other.key_)) {
    other.key_.clear();
}

Session::~Session() {
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
    // The daemon keeps a session until it is closed or this connection goes.
    if (!path_.empty() && !talk_->stopped())
        talk_->call(path_.c_str(), "org.freedesktop.Secret.Session", "Close", nullptr, nullptr,
                    G_DBUS_CALL_FLAGS_NO_AUTO_START);
}

GVariant* Session::seal(std::span<const uint8_t> secret, const char* contentType) const {
    std::vector<uint8_t> iv, value(secret.begin(), secret.end());
    if (!key_.empty()) {
        iv.resize(kBlock);
        if (RAND_bytes(iv.data(), int(iv.size())) != 1) std::abort(); // no weaker source, ever
        auto sealed = cbc(true, key_, iv, secret);
        if (!sealed) std::abort();
        value = std::move(*sealed);
    }
    GVariant* out = g_variant_new("(o@ay@ays)", path_.c_str(), byteArray(iv), byteArray(value), contentType);
    OPENSSL_cleanse(value.data(), value.size());
    return out;
}

std::optional<std::vector<uint8_t>> Session::open(GVariant* secret) const {
    if (!g_variant_is_of_type(secret, G_VARIANT_TYPE("(oayays)"))) return std::nullopt;
    const char* session = nullptr;
    GVariant* parameters = nullptr;
    GVariant* value = nullptr;
    g_variant_get(secret, "(&o@ay@ay&s)", &session, &parameters, &value, nullptr);
    const Variant ownedParameters(parameters), ownedValue(value);
    if (path_ != session) return std::nullopt;
    auto bytes = bytesOf(value);
    if (key_.empty()) return bytes;
    auto opened = cbc(false, key_, bytesOf(parameters), bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return opened;
}

} // namespace velto::secretservice
