#include "VeltoCore/base/SecretBytes.h"

#include "VeltoCore/base/ConstantTime.h"

#include <ostream>

namespace velto {

SecretBytes::SecretBytes(std::vector<uint8_t>&& plain)
    : bytes_(plain.begin(), plain.end()) {
    // Its capacity beyond the size may hold more of what was there before: that is wiped too.
    plain.resize(plain.capacity());
    if (!plain.empty()) ::explicit_bzero(plain.data(), plain.size());
    plain.clear();
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return ConstantTime::equal(a.bytes(), b.bytes());
}

void PrintTo(const SecretBytes& bytes, std::ostream* os) {
    *os << "<" << bytes.size() << " secret bytes>";
}

} // namespace velto
