// Opens arbitrary bytes as a sealed box under a fixed key. Nothing may crash; a box that opens must be
// exactly what sealing its plaintext under its own nonce gives, and its nonce is admitted once only.
#include "security/SealedBox.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<uint8_t> key(32, 0x5A);
    const std::span<const uint8_t> box(data, size);
    const auto opened = velto::SealedBox::open(key, box);
    if (size < velto::SealedBox::overhead) {
        if (opened) std::abort();
        return 0;
    }
    if (!opened) return 0;
    const auto nonce = velto::SealedBox::nonceOf(box);
    const auto again = velto::SealedBox::seal(key, nonce, *opened);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    velto::NonceGuard guard(velto::NonceGuard::Side::accepting, 4);
    if (!guard.admit(nonce) || guard.admit(nonce)) std::abort();
    return 0;
}
