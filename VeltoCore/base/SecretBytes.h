#pragma once

// The bytes of a secret (a paired phone's key, a password) wherever they pass: wiped before their memory goes
// back to the allocator, whether the buffer is dropped, grown, shrunk to fit or replaced. Never printed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <span>
#include <string.h>
#include <vector>

namespace velto {

// An allocator that wipes each block it gives back.
template <typename T> struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <typename U> WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        if (p && n) ::explicit_bzero(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <typename U> bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

class SecretBytes {
public:
    using Storage = std::vector<uint8_t, WipingAllocator<uint8_t>>;

    SecretBytes() = default;
    SecretBytes(std::span<const uint8_t> bytes)
        : bytes_(bytes.begin(), bytes.end()) {}
    SecretBytes(std::initializer_list<uint8_t> bytes)
        : bytes_(bytes) {}
    SecretBytes(std::size_t count, uint8_t value)
        : bytes_(count, value) {}
    // Takes the bytes over and wipes the plain buffer they came in.
    SecretBytes(std::vector<uint8_t>&& plain)
        : bytes_(plain.begin(), plain.end()) {
        if (!plain.empty()) ::explicit_bzero(plain.data(), plain.size());
        plain.clear();
    }
    SecretBytes(const std::vector<uint8_t>& plain)
        : bytes_(plain.begin(), plain.end()) {}

    const uint8_t* data() const { return bytes_.data(); }
    uint8_t* data() { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    const uint8_t* begin() const { return bytes_.data(); }
    const uint8_t* end() const { return bytes_.data() + bytes_.size(); }
    uint8_t* begin() { return bytes_.data(); }
    uint8_t* end() { return bytes_.data() + bytes_.size(); }
    uint8_t operator[](std::size_t i) const { return bytes_[i]; }
    uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    void resize(std::size_t size) { bytes_.resize(size); }
    void clear() { bytes_.clear(); }
    std::span<const uint8_t> span() const { return {bytes_.data(), bytes_.size()}; }
    operator std::span<const uint8_t>() const { return span(); }

    // Not in constant time: for tests and bookkeeping. A key checked against what a peer proved goes through
    // ConstantTime::equal.
    bool operator==(const SecretBytes&) const = default;
    friend bool operator==(const SecretBytes& a, const std::vector<uint8_t>& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

    friend void PrintTo(const SecretBytes& bytes, std::ostream* os);

private:
    Storage bytes_;
};

} // namespace velto
