#include "security/SealedBox.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace velto {

namespace {

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

CipherContext newContext() {
    CipherContext c(EVP_CIPHER_CTX_new());
    if (!c) std::abort(); // out of memory
    return c;
}

} // namespace

namespace SealedBox {

std::vector<uint8_t> seal(std::span<const uint8_t> key, const Nonce& nonce,
                          std::span<const uint8_t> plaintext) {
    if (key.size() != 32) std::abort();
    std::vector<uint8_t> box(overhead + plaintext.size());
    std::memcpy(box.data(), nonce.data(), nonceSize);
    auto c = newContext();
    int n = 0;
    bool ok = EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonceSize), nullptr) == 1 &&
              EVP_EncryptInit_ex(c.get(), nullptr, nullptr, key.data(), nonce.data()) == 1;
    if (ok && !plaintext.empty())
        ok = EVP_EncryptUpdate(c.get(), box.data() + nonceSize, &n, plaintext.data(),
                               int(plaintext.size())) == 1;
    ok = ok && EVP_EncryptFinal_ex(c.get(), box.data() + nonceSize + plaintext.size(), &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, int(tagSize),
                             box.data() + nonceSize + plaintext.size()) == 1;
    if (!ok) std::abort(); // sealing with a valid key cannot fail
    return box;
}

std::optional<std::vector<uint8_t>> open(std::span<const uint8_t> key, std::span<const uint8_t> box) {
    if (key.size() != 32 || box.size() < overhead) return std::nullopt;
    const std::size_t length = box.size() - overhead;
    std::vector<uint8_t> plaintext(length);
    auto c = newContext();
    int n = 0;
    std::array<uint8_t, tagSize> tag;
    std::memcpy(tag.data(), box.data() + nonceSize + length, tagSize);
    bool ok = EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonceSize), nullptr) == 1 &&
              EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key.data(), box.data()) == 1;
    if (ok && length > 0)
        ok = EVP_DecryptUpdate(c.get(), plaintext.data(), &n, box.data() + nonceSize, int(length)) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, int(tagSize), tag.data()) == 1 &&
         EVP_DecryptFinal_ex(c.get(), plaintext.data() + length, &n) == 1;
    if (!ok) return std::nullopt;
    return plaintext;
}

Nonce nonceOf(std::span<const uint8_t> box) {
    Nonce nonce{};
    std::memcpy(nonce.data(), box.data(), nonceSize);
    return nonce;
}

} // namespace SealedBox

NonceGuard::NonceGuard(Side side, std::size_t window)
    : window_(window == 0 ? 1 : window) {
    if (RAND_bytes(prefix_.data(), int(prefix_.size())) != 1) std::abort(); // no weaker source, ever
    if (side == Side::accepting)
        prefix_[0] |= kAcceptingSideBit;
    else
        prefix_[0] &= uint8_t(~kAcceptingSideBit);
}

SealedBox::Nonce NonceGuard::next() {
    std::lock_guard lock(mutex_);
    SealedBox::Nonce nonce{};
    std::memcpy(nonce.data(), prefix_.data(), prefix_.size());
    const uint64_t value = counter_++;
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = uint8_t(value >> (8 * (7 - i)));
    return nonce;
}

bool NonceGuard::admit(const SealedBox::Nonce& nonce) {
    std::lock_guard lock(mutex_);
    if (std::memcmp(nonce.data(), prefix_.data(), prefix_.size()) == 0) {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i)
            value = value << 8 | nonce[4 + i];
        if (value < counter_) return false; // one of our own boxes, sent back
    }
    if (!seen_.insert(nonce).second) return false;
    order_.push_back(nonce);
    if (order_.size() > window_) {
        seen_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

std::size_t NonceGuard::Hash::operator()(const SealedBox::Nonce& n) const noexcept {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, n.data(), 8);
    std::memcpy(&b, n.data() + 4, 8);
    return std::size_t(a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull + (a << 6) + (a >> 2)));
}

} // namespace velto
