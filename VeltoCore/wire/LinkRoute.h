#pragma once

// The route of the current link as the user sees it: the phone's leg and the Mac's leg.

#include "VeltoCore/base/InputModel.h"
#include "VeltoCore/wire/LinkAttempt.h"
#include "VeltoCore/wire/LinkMedium.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

struct LinkRoute {
    // Declaration order is the order legs are indexed and sorted in.
    enum class Leg { cable, wifi, wifiDirect, ethernet, cellular, bluetooth, loopback, unknown };

    Leg phone = Leg::unknown;
    Leg mac = Leg::unknown;

    static constexpr LinkRoute unknown() { return {Leg::unknown, Leg::unknown}; }

    // From what each side knows: the phone's path report (absent until it reports), the Mac's view of the
    // medium and whether the Mac saw the link arrive as a direct link.
    static LinkRoute derive(std::optional<LinkAttempt> phoneAttempt, std::optional<LinkMedium> phoneMedium,
                            LinkMedium macMedium, bool macSawDirectLink);

    std::string headline() const;
    bool claimsDirectCable() const { return phone == Leg::cable && mac == Leg::cable; }
    bool isWireless() const;
    bool isPartial() const { return phone == Leg::unknown || mac == Leg::unknown; }
    bool macRadioIsInThePath() const { return mac == Leg::wifi || mac == Leg::wifiDirect; }

    bool operator==(const LinkRoute&) const = default;
};

inline constexpr std::array<LinkRoute::Leg, 8> kAllLinkRouteLegs{
    LinkRoute::Leg::cable,    LinkRoute::Leg::wifi,      LinkRoute::Leg::wifiDirect, LinkRoute::Leg::ethernet,
    LinkRoute::Leg::cellular, LinkRoute::Leg::bluetooth, LinkRoute::Leg::loopback,   LinkRoute::Leg::unknown};

constexpr std::string_view displayName(LinkRoute::Leg leg) {
    using Leg = LinkRoute::Leg;
    switch (leg) {
    case Leg::cable:
        return "Cable";
    case Leg::wifi:
        return "Wi-Fi";
    case Leg::wifiDirect:
        return "Wi-Fi Direct";
    case Leg::ethernet:
        return "Ethernet";
    case Leg::cellular:
        return "Cellular";
    case Leg::bluetooth:
        return "Bluetooth";
    case Leg::loopback:
        return "Loopback";
    case Leg::unknown:
        return "Unknown";
    }
    return "Unknown";
}

constexpr bool isWireless(LinkRoute::Leg leg) {
    using Leg = LinkRoute::Leg;
    return leg == Leg::wifi || leg == Leg::wifiDirect || leg == Leg::cellular || leg == Leg::bluetooth;
}

inline bool LinkRoute::isWireless() const {
    return velto::isWireless(phone) || velto::isWireless(mac);
}

} // namespace velto

template <> struct std::hash<velto::LinkRoute> {
    std::size_t operator()(const velto::LinkRoute& r) const noexcept {
        std::size_t seed = std::hash<velto::LinkRoute::Leg>{}(r.phone);
        velto::hashCombine(seed, std::hash<velto::LinkRoute::Leg>{}(r.mac));
        return seed;
    }
};
