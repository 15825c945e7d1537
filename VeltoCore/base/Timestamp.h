#pragma once

// Stamps of the local monotonic clock and of the peer's clock: two types so neither stands in for the other.

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>

namespace velto {

using Duration = std::chrono::nanoseconds;

struct LocalTimestamp {
    int64_t nanoseconds = 0;

    constexpr uint64_t wireValue() const { return uint64_t(nanoseconds); }
    // Wrapping arithmetic: the clock's origin is arbitrary, so stamps are compared, never overflow-trapped.
    constexpr LocalTimestamp advanced(Duration d) const {
        return {int64_t(uint64_t(nanoseconds) + uint64_t(d.count()))};
    }
    constexpr Duration durationSince(LocalTimestamp earlier) const {
        return Duration(int64_t(uint64_t(nanoseconds) - uint64_t(earlier.nanoseconds)));
    }
    constexpr auto operator<=>(const LocalTimestamp&) const = default;
};

struct RemoteTimestamp {
    int64_t nanoseconds = 0;

    static constexpr RemoteTimestamp fromWire(uint64_t wire) { return {int64_t(wire)}; }
    constexpr Duration durationSince(RemoteTimestamp earlier) const {
        return Duration(int64_t(uint64_t(nanoseconds) - uint64_t(earlier.nanoseconds)));
    }
    constexpr auto operator<=>(const RemoteTimestamp&) const = default;
};

} // namespace velto

template <> struct std::hash<velto::LocalTimestamp> {
    std::size_t operator()(velto::LocalTimestamp t) const noexcept {
        return std::hash<int64_t>{}(t.nanoseconds);
    }
};
template <> struct std::hash<velto::RemoteTimestamp> {
    std::size_t operator()(velto::RemoteTimestamp t) const noexcept {
        return std::hash<int64_t>{}(t.nanoseconds);
    }
};
