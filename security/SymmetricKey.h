#pragma once

#include "VeltoCore/base/SecretBytes.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>

namespace velto {

// Key material: wiped when dropped, compared in constant time, never printed.
class SymmetricKey {
public:
    explicit SymmetricKey(std::span<const uint8_t> bytes)
        : bytes_(bytes) {}
    explicit SymmetricKey(SecretBytes bytes)
        : bytes_(std::move(bytes)) {}

    std::span<const uint8_t> bytes() const { return bytes_.bytes(); }
    // The key as the secret type it travels in.
    const SecretBytes& secret() const { return bytes_; }
    std::size_t bitCount() const { return bytes_.size() * 8; }

    bool operator==(const SymmetricKey& other) const { return bytes_ == other.bytes_; }

    friend void PrintTo(const SymmetricKey&, std::ostream* os);
    friend std::ostream& operator<<(std::ostream& os, const SymmetricKey&);

private:
    SecretBytes bytes_;
};

} // namespace velto
