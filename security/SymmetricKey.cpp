#include "security/SymmetricKey.h"

#include "VeltoCore/base/ConstantTime.h"

#include <openssl/crypto.h>
#include <ostream>

namespace velto {

SymmetricKey::SymmetricKey(std::span<const uint8_t> bytes)
    : bytes_(bytes.begin(), bytes.end()) {}
SymmetricKey::SymmetricKey(const SymmetricKey& other)
    : bytes_(other.bytes_) {}
SymmetricKey::SymmetricKey(SymmetricKey&& other) noexcept
    : bytes_(std::move(other.bytes_)) {}

SymmetricKey& SymmetricKey::operator=(const SymmetricKey& other) {
    if (this != &other) {
        wipe();
        bytes_ = other.bytes_;
    }
    return *this;
}

SymmetricKey& SymmetricKey::operator=(SymmetricKey&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
    }
    return *this;
}

SymmetricKey::~SymmetricKey() {
    wipe();
}

void SymmetricKey::wipe() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
}

bool SymmetricKey::operator==(const SymmetricKey& other) const {
    return ConstantTime::equal(bytes_, other.bytes_);
}

void PrintTo(const SymmetricKey&, std::ostream* os) {
    *os << "<redacted>";
}
std::ostream& operator<<(std::ostream& os, const SymmetricKey&) {
    return os << "<redacted>";
}

} // namespace velto
