#include "net/DiscoveredMac.h"

#include "VeltoCore/base/UnsignedText.h"
#include "net/ServiceBrowser.h"
#include "net/VeltoService.h"

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>

namespace velto {
namespace {

// Peer-to-peer Wi-Fi interfaces.
bool isPeerToPeerInterface(std::string_view name) {
    return name.starts_with("awdl") || name.starts_with("llw");
}

LinkPreference readLinkPreference(const std::optional<std::string>& text) {
    if (!text) return LinkPreference::automatic;
    const auto raw = parseUnsigned<uint8_t>(*text);
    if (!raw) return LinkPreference::automatic;
    return linkPreferenceFromRaw(*raw).value_or(LinkPreference::automatic);
}

std::optional<uint8_t> readWireVersion(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return parseUnsigned<uint8_t>(*text);
}

// "host:port" with a dotted IPv4 host; the length cap also keeps IPv6 and names out.
std::optional<HostPortEndpoint> readWiredEndpoint(const std::optional<std::string>& text) {
    if (!text || text->size() > 32) return std::nullopt;
    const auto colon = text->find(':');
    if (colon == std::string::npos || text->find(':', colon + 1) != std::string::npos) return std::nullopt;
    const std::string host = text->substr(0, colon);
    const std::string_view portText = std::string_view(*text).substr(colon + 1);
    if (host.find('%') != std::string::npos) return std::nullopt;
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address_v4(host, error);
    if (error) return std::nullopt;
    const auto port = parseUnsigned<uint16_t>(portText);
    if (!port || *port == 0) return std::nullopt;
    return HostPortEndpoint{address, *port};
}

} // namespace

std::optional<DiscoveredMac> DiscoveredMac::from(const BrowseResult& result) {
    const auto* service = std::get_if<ServiceEndpoint>(&result.endpoint);
    if (!service) return std::nullopt;

    static const TxtRecord kNoRecord;
    const TxtRecord& txt = result.txt ? *result.txt : kNoRecord;

    DiscoveredMac mac;
    mac.name = service->name;
    if (const auto did = txt.value(VeltoService::deviceIDKey))
        mac.deviceID = ServiceBrowser::decodeDeviceID(*did);
    if (const auto st = txt.value(VeltoService::availabilityKey))
        mac.availability = macAvailabilityFromRaw(*st).value_or(MacAvailability::unknown);
    mac.linkPreference = readLinkPreference(txt.value(VeltoService::linkPreferenceKey));
    mac.reachableOverInfrastructure =
        result.interfaces.empty() ||
        std::any_of(result.interfaces.begin(), result.interfaces.end(),
                    [](const std::string& name) { return !isPeerToPeerInterface(name); });
    mac.wireVersion = readWireVersion(txt.value(VeltoService::versionKey));
    mac.experimentHost = txt.value(VeltoService::experimentKey);
    mac.wiredEndpoint = readWiredEndpoint(txt.value(VeltoService::wiredKey));
    mac.endpoint = result.endpoint;
    return mac;
}

} // namespace velto

std::size_t std::hash<velto::DiscoveredMac>::operator()(const velto::DiscoveredMac& mac) const noexcept {
    std::size_t seed = std::hash<std::string>{}(mac.name);
    auto mix = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(mac.deviceID ? std::hash<velto::IdempotencyKey>{}(*mac.deviceID) : 0x5bd1e995);
    mix(std::size_t(mac.availability));
    mix(std::size_t(mac.linkPreference));
    mix(mac.wireVersion ? std::size_t(*mac.wireVersion) + 1 : 0);
    return seed;
}
