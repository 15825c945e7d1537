#pragma once

// The bytes of a secret (a paired phone's key, a channel key, a password, the text of a keys file) wherever
// they pass: wiped before their memory goes back to the allocator, whether the buffer is dropped, grown,
// shrunk to fit or replaced. Never printed.
//
// Nothing turns into one or out of one by itself: no conversion from or to a vector, a string or a span, and
// it is no range (a span or a container would take it in silently). Its bytes are reached through the named
// accessors below, and a copy of a SecretBytes is a SecretBytes.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <span>
#include <string.h>
#include <string_view>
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
    explicit SecretBytes(std::span<const uint8_t> bytes)
        : bytes_(bytes.begin(), bytes.end()) {}
    explicit SecretBytes(std::initializer_list<uint8_t> bytes)
        : bytes_(bytes) {}
    // `count` bytes of `value`: a buffer to be filled in place.
    explicit SecretBytes(std::size_t count, uint8_t value)
        : bytes_(count, value) {}
    // Takes the bytes over and wipes the plain buffer they came in.
    explicit SecretBytes(std::vector<uint8_t>&& plain);
    // The bytes of a text (a password): the text itself is the caller's to wipe.
    static SecretBytes ofText(std::string_view text) {
        return SecretBytes(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    // A plain copy would be a way out: it is spelled out (tests and fixtures only).
    explicit SecretBytes(const std::vector<uint8_t>& plain)
        : bytes_(plain.begin(), plain.end()) {}

    SecretBytes(const SecretBytes&) = default;
    SecretBytes(SecretBytes&&) noexcept = default;
    SecretBytes& operator=(const SecretBytes&) = default;
    SecretBytes& operator=(SecretBytes&&) noexcept = default;

    const uint8_t* data() const { return bytes_.data(); }
    uint8_t* data() { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    uint8_t operator[](std::size_t i) const { return bytes_[i]; }
    uint8_t& operator[](std::size_t i) { return bytes_[i]; }

    // The bytes, for a call that reads them where they are.
    std::span<const uint8_t> bytes() const { return {bytes_.data(), bytes_.size()}; }
    // The bytes, for a call that fills them in place.
    std::span<uint8_t> writableBytes() { return {bytes_.data(), bytes_.size()}; }
    // The bytes as text (a password, the text of a file), where they are.
    std::string_view text() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

    void resize(std::size_t size) { bytes_.resize(size); }
    void reserve(std::size_t size) { bytes_.reserve(size); }
    void clear() { bytes_.clear(); }
    void append(std::span<const uint8_t> more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
    void append(std::string_view more) {
        bytes_.insert(bytes_.end(), reinterpret_cast<const uint8_t*>(more.data()),
                      reinterpret_cast<const uint8_t*>(more.data()) + more.size());
    }
    void push_back(uint8_t byte) { bytes_.push_back(byte); }

    // In constant time for equal lengths (ConstantTime::equal).
    friend bool operator==(const SecretBytes& a, const SecretBytes& b);

    friend void PrintTo(const SecretBytes& bytes, std::ostream* os);

private:
    Storage bytes_;
};

} // namespace velto
