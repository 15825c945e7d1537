#pragma once

// What both ends of the Bluetooth LE link share: the one GATT service with its three characteristics, the
// advertised name, and the attribute size limit.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

// A 128-bit Bluetooth UUID. Radios spell UUIDs in either case; two UUIDs are equal when their bytes are.
class BLEUUID {
public:
    // The canonical 36-character form ("8-4-4-4-12" hexadecimal digits, either case); none otherwise.
    static std::optional<BLEUUID> parse(std::string_view text);

    // Upper-case canonical text.
    std::string text() const;
    const std::array<uint8_t, 16>& bytes() const { return bytes_; }
    auto operator<=>(const BLEUUID&) const = default;

private:
    std::array<uint8_t, 16> bytes_{};
};

namespace BLESpec {

inline constexpr std::string_view serviceText = "F1E2D3C4-0001-4A5B-8C6D-7E8F90A1B2C3";
inline constexpr std::string_view reliableText = "F1E2D3C4-0002-4A5B-8C6D-7E8F90A1B2C3";
inline constexpr std::string_view unreliableText = "F1E2D3C4-0003-4A5B-8C6D-7E8F90A1B2C3";
inline constexpr std::string_view identityText = "F1E2D3C4-0004-4A5B-8C6D-7E8F90A1B2C3";
inline constexpr std::string_view localName = "Velto";

// Each is made once, on first use.
const BLEUUID& serviceUUID();
const BLEUUID& reliableUUID();
const BLEUUID& unreliableUUID();
const BLEUUID& identityUUID();

// The largest value an attribute may hold.
inline constexpr std::size_t maximumAttributeLength = 512;

} // namespace BLESpec

} // namespace velto

template <> struct std::hash<velto::BLEUUID> {
    std::size_t operator()(const velto::BLEUUID& u) const noexcept {
        std::size_t h = 0;
        for (uint8_t b : u.bytes())
            h = h * 131 + b;
        return h;
    }
};
