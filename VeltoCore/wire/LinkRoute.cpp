#include "VeltoCore/wire/LinkRoute.h"

namespace velto {
namespace {

LinkRoute::Leg legFor(std::optional<LinkMedium> medium) {
    if (!medium) return LinkRoute::Leg::unknown;
    switch (*medium) {
    case LinkMedium::wifi:
        return LinkRoute::Leg::wifi;
    case LinkMedium::wiredEthernet:
        return LinkRoute::Leg::ethernet;
    case LinkMedium::cellular:
        return LinkRoute::Leg::cellular;
    default:
        return LinkRoute::Leg::unknown;
    }
}

} // namespace

LinkRoute LinkRoute::derive(std::optional<LinkAttempt> phoneAttempt, std::optional<LinkMedium> phoneMedium,
                            LinkMedium macMedium, bool macSawDirectLink) {
    const auto either = [&](LinkMedium m) { return macMedium == m || phoneMedium == m; };
    if (either(LinkMedium::bluetooth) || phoneAttempt == LinkAttempt::bluetooth)
        return {Leg::bluetooth, Leg::bluetooth};
    if (either(LinkMedium::peerToPeerWiFi)) return {Leg::wifiDirect, Leg::wifiDirect};
    if (either(LinkMedium::loopback)) return {Leg::loopback, Leg::loopback};
    if (phoneAttempt == LinkAttempt::wired && macSawDirectLink) {
        // A phone that reports Wi-Fi or cellular is not on the cable, whatever it dialled.
        if (phoneMedium == LinkMedium::wifi || phoneMedium == LinkMedium::cellular)
            return {legFor(phoneMedium), legFor(macMedium)};
        return {Leg::cable, Leg::cable};
    }
    return {legFor(phoneMedium), legFor(macMedium)};
}

std::string LinkRoute::headline() const {
    if (phone == Leg::cable && mac == Leg::cable) return "Cable";
    // Half a cable is no route we can name.
    if (phone == Leg::cable || mac == Leg::cable) return "Unknown";
    if (phone == mac) return std::string(displayName(phone));
    if (phone == Leg::unknown) return "This computer on " + std::string(displayName(mac));
    if (mac == Leg::unknown) return "iPhone on " + std::string(displayName(phone));
    return std::string(displayName(phone)) + ", this computer on " + std::string(displayName(mac));
}

} // namespace velto
