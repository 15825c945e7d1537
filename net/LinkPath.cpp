#include "net/LinkPath.h"

#include <fmt/format.h>
#include <string_view>

namespace velto {
namespace {

// The first non-empty piece between "%" signs, or the whole text when there is none.
std::string withoutZone(const std::string& host) {
    std::size_t start = 0;
    while (start <= host.size()) {
        const auto end = std::min(host.find('%', start), host.size());
        if (end > start) return host.substr(start, end - start);
        start = end + 1;
    }
    return host;
}

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
}

LinkMedium mediumOf(NetworkPath::InterfaceType type) {
    switch (type) {
    case NetworkPath::InterfaceType::wifi:
        return LinkMedium::wifi;
    case NetworkPath::InterfaceType::cellular:
        return LinkMedium::cellular;
    case NetworkPath::InterfaceType::wiredEthernet:
        return LinkMedium::wiredEthernet;
    case NetworkPath::InterfaceType::loopback:
        return LinkMedium::loopback;
    case NetworkPath::InterfaceType::other:
        return LinkMedium::unknown;
    }
    return LinkMedium::unknown;
}

} // namespace

LinkPath LinkPath::describe(const std::optional<NetworkPath>& path) {
    LinkPath result;
    if (!path) return result;

    std::optional<std::string> zone;
    if (path->remote) {
        const std::string& host = path->remote->host;
        if (const auto percent = host.find('%'); percent != std::string::npos)
            zone = host.substr(percent + 1);
        result.remoteAddress = fmt::format("{}:{}", withoutZone(host), path->remote->port);
        result.remoteHostForDial = host;
    }

    std::optional<std::string> candidate = zone;
    if (!candidate && path->local && path->interfaceAddresses)
        candidate = NetworkPath::interfaceHolding(withoutZone(path->local->host), *path->interfaceAddresses);

    const NetworkPath::Interface* chosen = nullptr;
    if (candidate) {
        for (const auto& interface : path->availableInterfaces)
            if (interface.name == *candidate) {
                chosen = &interface;
                break;
            }
    } else if (path->availableInterfaces.size() == 1) {
        chosen = &path->availableInterfaces.front();
    }

    if (candidate)
        result.interfaceName = candidate;
    else if (chosen)
        result.interfaceName = chosen->name;

    if (result.interfaceName &&
        (startsWith(*result.interfaceName, "awdl") || startsWith(*result.interfaceName, "llw")))
        result.medium = LinkMedium::peerToPeerWiFi;
    else if (chosen)
        result.medium = mediumOf(chosen->type);

    result.isExpensive = path->isExpensive;
    result.isConstrained = path->isConstrained;
    return result;
}

std::string LinkPath::summary() const {
    std::string text(displayName(medium));
    if (interfaceName) text += fmt::format(" ({})", *interfaceName);
    if (remoteAddress) text += fmt::format(" \u00B7 {}", *remoteAddress);
    if (isExpensive) text += " \u00B7 metered";
    return text;
}

std::optional<LinkAttempt> LinkPath::attempt() const {
    switch (medium) {
    case LinkMedium::wiredEthernet:
        return LinkAttempt::wired;
    case LinkMedium::peerToPeerWiFi:
        return LinkAttempt::wifiDirect;
    case LinkMedium::wifi:
        return LinkAttempt::wifi;
    case LinkMedium::bluetooth:
        return LinkAttempt::bluetooth;
    case LinkMedium::unknown:
    case LinkMedium::cellular:
    case LinkMedium::loopback:
        return std::nullopt;
    }
    return std::nullopt;
}

bool accepts(LinkAttempt attempt, const LinkPath& path) {
    switch (attempt) {
    case LinkAttempt::wired:
        return path.medium == LinkMedium::wiredEthernet || path.medium == LinkMedium::unknown;
    case LinkAttempt::wifiDirect:
        return true;
    case LinkAttempt::wifi:
        return path.medium == LinkMedium::wifi;
    case LinkAttempt::bluetooth:
        return path.medium == LinkMedium::bluetooth;
    }
    return false;
}

bool sessionPrefersDiscoveryPaused(LinkMedium medium) {
    return medium == LinkMedium::wifi || medium == LinkMedium::wiredEthernet ||
           medium == LinkMedium::cellular;
}

} // namespace velto

std::size_t std::hash<velto::LinkPath>::operator()(const velto::LinkPath& path) const noexcept {
    std::size_t seed = std::hash<uint8_t>{}(uint8_t(path.medium));
    const auto mix = [&seed](std::size_t h) {
        seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    for (const auto* text : {&path.interfaceName, &path.remoteAddress, &path.remoteHostForDial})
        mix(*text ? std::hash<std::string>{}(**text) : 0x51ED);
    mix(std::hash<bool>{}(path.isExpensive));
    mix(std::hash<bool>{}(path.isConstrained));
    return seed;
}
