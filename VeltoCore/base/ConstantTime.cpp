#include "VeltoCore/base/ConstantTime.h"

#include <openssl/crypto.h>

namespace velto {

bool ConstantTime::equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace velto
