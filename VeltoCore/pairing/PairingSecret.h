#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velto {

// The one-time secret of a pairing window, shown to the user as a Crockford base32 code.
class PairingSecret {
public:
    static constexpr std::size_t byteCount = 32;

    // Nothing unless exactly byteCount bytes are given.
    static std::optional<PairingSecret> fromBytes(std::span<const uint8_t> bytes);
    // Reads a code typed by hand: case-insensitive, hyphens and spaces anywhere, I and L for 1, O for 0.
    static std::optional<PairingSecret> parse(std::string_view text);

    PairingSecret(const PairingSecret&) = default;
    PairingSecret& operator=(const PairingSecret&) = default;
    ~PairingSecret();

    std::span<const uint8_t, byteCount> bytes() const { return bytes_; }
    // 13 groups of four symbols joined by "-": 64 characters.
    std::string displayString() const;

    bool operator==(const PairingSecret& other) const;

    // Keeps the secret out of test failure messages.
    friend void PrintTo(const PairingSecret&, std::ostream* os);
    friend std::ostream& operator<<(std::ostream& os, const PairingSecret&);

private:
    explicit PairingSecret(std::span<const uint8_t> bytes);
    std::array<uint8_t, byteCount> bytes_{};
};

} // namespace velto

template <> struct std::hash<velto::PairingSecret> {
    std::size_t operator()(const velto::PairingSecret& s) const noexcept;
};
