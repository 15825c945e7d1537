#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <vector>

namespace velto {

// Key material: wiped when dropped, compared in constant time, never printed.
class SymmetricKey {
public:
    explicit SymmetricKey(std::span<const uint8_t> bytes);
    SymmetricKey(const SymmetricKey& other);
    SymmetricKey(SymmetricKey&& other) noexcept;
    SymmetricKey& operator=(const SymmetricKey& other);
    SymmetricKey& operator=(SymmetricKey&& other) noexcept;
    ~SymmetricKey();

    std::span<const uint8_t> bytes() const { return bytes_; }
    std::size_t bitCount() const { return bytes_.size() * 8; }

    bool operator==(const SymmetricKey& other) const;

    friend void PrintTo(const SymmetricKey&, std::ostream* os);
    friend std::ostream& operator<<(std::ostream& os, const SymmetricKey&);

private:
    void wipe();
    std::vector<uint8_t> bytes_;
};

} // namespace velto
