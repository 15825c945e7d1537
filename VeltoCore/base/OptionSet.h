#pragma once

#include <compare>
#include <cstddef>
#include <functional>

namespace velto {

// A small set of flag bits over an unsigned integer, as the wire carries it.
// Derive with CRTP to give the flags names: `struct ButtonMask : OptionSet<ButtonMask, uint8_t> {...}`.
template <class Derived, class Raw> struct OptionSet {
    using RawValue = Raw;
    Raw rawValue{0};

    constexpr OptionSet() = default;
    constexpr explicit OptionSet(Raw raw)
        : rawValue(raw) {}

    static constexpr Derived fromRaw(Raw raw) {
        Derived d;
        d.rawValue = raw;
        return d;
    }
    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr bool contains(Derived other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr bool intersects(Derived other) const { return (rawValue & other.rawValue) != 0; }
    constexpr bool isSubset(Derived other) const { return (rawValue & ~other.rawValue) == 0; }
    constexpr bool isDisjoint(Derived other) const { return (rawValue & other.rawValue) == 0; }
    constexpr void insert(Derived other) { rawValue = Raw(rawValue | other.rawValue); }
    constexpr void remove(Derived other) { rawValue = Raw(rawValue & ~other.rawValue); }
    constexpr Derived unionWith(Derived o) const { return fromRaw(Raw(rawValue | o.rawValue)); }
    constexpr Derived intersection(Derived o) const { return fromRaw(Raw(rawValue & o.rawValue)); }
    constexpr Derived symmetricDifference(Derived o) const { return fromRaw(Raw(rawValue ^ o.rawValue)); }
    constexpr Derived subtracting(Derived o) const { return fromRaw(Raw(rawValue & ~o.rawValue)); }

    friend constexpr Derived operator|(Derived a, Derived b) { return a.unionWith(b); }
    friend constexpr Derived operator&(Derived a, Derived b) { return a.intersection(b); }
    friend constexpr Derived operator^(Derived a, Derived b) { return a.symmetricDifference(b); }
    friend constexpr bool operator==(const OptionSet&, const OptionSet&) = default;
};

} // namespace velto
