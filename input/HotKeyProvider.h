#pragma once

// The desktop's symbolic hot keys: the key combinations the user has set for system actions
// such as Mission Control or moving between Spaces, by the system's hot key numbers.

#include <cstdint>
#include <optional>

namespace velto {

// A hot key's stored combination: a virtual key code and a modifier word in event-flag bits.
struct SymbolicHotKeyValue {
    uint16_t keyCode = 0;
    uint32_t modifiers = 0;
    constexpr bool operator==(const SymbolicHotKeyValue&) const = default;
};

class HotKeyProvider {
public:
    virtual ~HotKeyProvider() = default;

    // Whether hot keys can be looked up at all.
    virtual bool isAvailable() const = 0;
    // Whether the user has the hot key switched on.
    virtual bool isEnabled(uint32_t hotKey) = 0;
    // The hot key's combination; none when it cannot be read.
    virtual std::optional<SymbolicHotKeyValue> value(uint32_t hotKey) = 0;
};

} // namespace velto
