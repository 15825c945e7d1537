#pragma once

// The machine's interface address list, as the system enumerates it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto {

struct InterfaceAddress {
    enum class Family : uint8_t { none, ipv4, other };
    // Interface flag bits, with the usual values.
    static constexpr uint32_t up = 0x1;
    static constexpr uint32_t loopback = 0x8;
    static constexpr uint32_t running = 0x40;

    std::string name;
    uint32_t flags = 0;
    Family family = Family::none;
    // The address as numeric text; none for an entry without an IPv4 address or when it could not be
    // printed.
    std::optional<std::string> numericHost;

    bool operator==(const InterfaceAddress&) const = default;
};

class NetworkInterfaces {
public:
    virtual ~NetworkInterfaces() = default;
    // One entry per interface address in the system's order; none when the list cannot be read.
    virtual std::optional<std::vector<InterfaceAddress>> addresses() = 0;
};

} // namespace velto
