#include "net/LinkPath.h"

#include <filesystem>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <sys/socket.h>

namespace velto {

namespace {

// The first non-empty piece of `text` split at "%", or the whole text when there is none.
std::string withoutZone(const std::string& text) {
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find('%', start);
        const std::string piece =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty()) return piece;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return text;
}

std::optional<std::string> numericHost(const sockaddr* addr) {
    if (!addr) return std::nullopt;
    const socklen_t len = addr->sa_family == AF_INET    ? socklen_t(sizeof(sockaddr_in))
                          : addr->sa_family == AF_INET6 ? socklen_t(sizeof(sockaddr_in6))
                                                        : socklen_t(0);
    if (len == 0) return std::nullopt;
    char host[1025];
    if (::getnameinfo(addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return std::nullopt;
    return std::string(host);
}

NetworkPath::InterfaceType typeOf(const std::string& name, unsigned flags) {
    using T = NetworkPath::InterfaceType;
    if (flags & IFF_LOOPBACK) return T::loopback;
    const std::filesystem::path sys = std::filesystem::path("/sys/class/net") / name;
    std::error_code ec;
    if (std::filesystem::exists(sys / "wireless", ec) || std::filesystem::exists(sys / "phy80211", ec))
        return T::wifi;
    int arpType = -1;
    std::ifstream(sys / "type") >> arpType;
    if (arpType == ARPHRD_ETHER) {
        // Mobile broadband modems show up as Ethernet-framed devices driven by a WWAN driver.
        if (std::filesystem::exists(sys / "device" / "wwan", ec) || name.rfind("wwan", 0) == 0)
            return T::cellular;
        // Virtual Ethernet (bridges, veth, tunnels) has no device behind it.
        return std::filesystem::exists(sys / "device", ec) ? T::wiredEthernet : T::other;
    }
    return T::other;
}

} // namespace

std::optional<std::string> NetworkPath::interfaceHolding(const std::string& address) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* e = list; e && !found; e = e->ifa_next) {
        const auto host = numericHost(e->ifa_addr);
        if (!host || host->empty()) continue;
        if (withoutZone(*host) == address) found = e->ifa_name;
    }
    ::freeifaddrs(list);
    return found;
}

NetworkPath NetworkPath::current(std::optional<Endpoint> remote, std::optional<Endpoint> local) {
    NetworkPath path;
    path.remote = std::move(remote);
    path.local = std::move(local);
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return path;
    for (ifaddrs* e = list; e; e = e->ifa_next) {
        if (!e->ifa_name || !(e->ifa_flags & IFF_UP)) continue;
        const std::string name = e->ifa_name;
        bool seen = false;
        for (const auto& i : path.availableInterfaces)
            seen = seen || i.name == name;
        if (!seen) path.availableInterfaces.push_back({name, typeOf(name, e->ifa_flags)});
    }
    ::freeifaddrs(list);
    return path;
}

LinkPath LinkPath::describe(const std::optional<NetworkPath>& path) {
    LinkPath out;
    if (!path) return out;

    std::optional<std::string> zone;
    if (path->remote) {
        const std::string& host = path->remote->host;
        if (const size_t pct = host.find('%'); pct != std::string::npos) zone = host.substr(pct + 1);
        out.remoteAddress = withoutZone(host) + ":" + std::to_string(path->remote->port);
        out.remoteHostForDial = host;
    }

    std::optional<std::string> candidate = zone;
    if (!candidate && path->local) candidate = NetworkPath::interfaceHolding(withoutZone(path->local->host));

    const NetworkPath::Interface* chosen = nullptr;
    if (candidate) {
        for (const auto& i : path->availableInterfaces)
            if (i.name == *candidate) {
                chosen = &i;
                break;
            }
    } else if (path->availableInterfaces.size() == 1) {
        chosen = &path->availableInterfaces.front();
    }
    out.interfaceName =
        candidate ? candidate : (chosen ? std::optional<std::string>(chosen->name) : std::nullopt);

    using T = NetworkPath::InterfaceType;
    if (out.interfaceName &&
        (out.interfaceName->rfind("awdl", 0) == 0 || out.interfaceName->rfind("llw", 0) == 0))
        out.medium = LinkMedium::peerToPeerWiFi;
    else if (chosen) {
        switch (chosen->type) {
        case T::wifi:
            out.medium = LinkMedium::wifi;
            break;
        case T::cellular:
            out.medium = LinkMedium::cellular;
            break;
        case T::wiredEthernet:
            out.medium = LinkMedium::wiredEthernet;
            break;
        case T::loopback:
            out.medium = LinkMedium::loopback;
            break;
        case T::other:
            out.medium = LinkMedium::unknown;
            break;
        }
    }
    out.isExpensive = path->isExpensive;
    out.isConstrained = path->isConstrained;
    return out;
}

std::string LinkPath::summary() const {
    std::string s(displayName(medium));
    if (interfaceName) s += " (" + *interfaceName + ")";
    if (remoteAddress) s += " \u00b7 " + *remoteAddress;
    if (isExpensive) s += " \u00b7 metered";
    return s;
}

} // namespace velto
