#include "net/NetworkPath.h"

#include "net/InterfaceList.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace velto {
namespace {

constexpr int kArphrdEther = 1;
constexpr int kArphrdLoopback = 772;

struct IfaddrsDeleter {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};
using Ifaddrs = std::unique_ptr<ifaddrs, IfaddrsDeleter>;

Ifaddrs readIfaddrs() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return nullptr;
    return Ifaddrs(raw);
}

// The first non-empty piece of `text` split at "%", or none.
std::optional<std::string> firstPiece(const std::string& text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find('%', start), text.size());
        if (end > start) return text.substr(start, end - start);
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<NetworkPath::Endpoint> endpoint(const sockaddr* address, socklen_t length) {
    if (address->sa_family != AF_INET && address->sa_family != AF_INET6) return std::nullopt;
    sockaddr_in unmapped{};
    if (const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        address->sa_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
        unmapped.sin_family = AF_INET;
        unmapped.sin_port = v6->sin6_port;
        std::memcpy(&unmapped.sin_addr, v6->sin6_addr.s6_addr + 12, 4);
        address = reinterpret_cast<const sockaddr*>(&unmapped);
        length = sizeof unmapped;
    }
    char host[1025];
    char service[32];
    if (::getnameinfo(address, length, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return std::nullopt;
    return NetworkPath::Endpoint{host, uint16_t(std::strtoul(service, nullptr, 10))};
}

std::string firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string devtype(const std::filesystem::path& entry) {
    std::ifstream in(entry / "uevent");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("DEVTYPE=", 0) == 0) return line.substr(8);
    return {};
}

} // namespace

NetworkPath::InterfaceType NetworkPath::interfaceType(const std::string& name,
                                                      const std::filesystem::path& sysClassNet) {
    using T = InterfaceType;
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return T::other;
    const auto entry = sysClassNet / name;
    std::error_code ec;
    const int arphrd = std::atoi(firstLine(entry / "type").c_str());
    if (arphrd == kArphrdLoopback) return T::loopback;
    const std::string kind = devtype(entry);
    if (kind == "wlan" || std::filesystem::exists(entry / "wireless", ec) ||
        std::filesystem::exists(entry / "phy80211", ec))
        return T::wifi;
    // Mobile broadband modems: a WWAN device type, or Ethernet framing driven by a WWAN driver.
    if (kind == "wwan" || std::filesystem::exists(entry / "device" / "wwan", ec) ||
        name.rfind("wwan", 0) == 0)
        return T::cellular;
    // A physical Ethernet device; bridges, tunnels and virtual pairs have no device behind them.
    if (arphrd == kArphrdEther && kind.empty() && std::filesystem::exists(entry / "device", ec))
        return T::wiredEthernet;
    return T::other;
}

std::vector<NetworkPath::Interface> NetworkPath::upInterfaces(const std::filesystem::path& sysClassNet) {
    std::vector<Interface> interfaces;
    const auto list = readIfaddrs();
    for (const ifaddrs* at = list.get(); at; at = at->ifa_next) {
        if (!at->ifa_name || !(at->ifa_flags & IFF_UP)) continue;
        const std::string name = at->ifa_name;
        if (std::none_of(interfaces.begin(), interfaces.end(), [&](const auto& i) { return i.name == name; }))
            interfaces.push_back({name, interfaceType(name, sysClassNet)});
    }
    return interfaces;
}

std::optional<std::vector<NetworkPath::InterfaceAddress>> NetworkPath::machineAddresses() {
    const auto list = readIfaddrs();
    if (!list) return std::nullopt;
    std::vector<InterfaceAddress> addresses;
    for (const ifaddrs* at = list.get(); at; at = at->ifa_next) {
        if (!at->ifa_addr || !at->ifa_name) continue;
        const auto family = at->ifa_addr->sa_family;
        const socklen_t length = family == AF_INET6  ? socklen_t(sizeof(sockaddr_in6))
                                 : family == AF_INET ? socklen_t(sizeof(sockaddr_in))
                                                     : socklen_t(0);
        if (length == 0) continue;
        char host[1025];
        if (::getnameinfo(at->ifa_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        addresses.push_back({at->ifa_name, host});
    }
    return addresses;
}

std::optional<std::string> NetworkPath::interfaceHolding(const std::string& address,
                                                         const std::vector<InterfaceAddress>& list) {
    for (const auto& entry : list)
        if (const auto piece = firstPiece(entry.host); piece && *piece == address) return entry.interfaceName;
    return std::nullopt;
}

NetworkPath NetworkPath::current(std::optional<Endpoint> remote, std::optional<Endpoint> local) {
    NetworkPath path;
    path.remote = std::move(remote);
    path.local = std::move(local);
    const auto interfaces = InterfaceList::shared().current();
    path.availableInterfaces = interfaces->up;
    path.interfaceAddresses = interfaces->addresses;
    return path;
}

std::optional<NetworkPath> NetworkPath::ofSocket(int socketFd) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (::getpeername(socketFd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) return std::nullopt;
    sockaddr_storage own{};
    socklen_t ownLength = sizeof own;
    std::optional<Endpoint> local;
    if (::getsockname(socketFd, reinterpret_cast<sockaddr*>(&own), &ownLength) == 0)
        local = endpoint(reinterpret_cast<const sockaddr*>(&own), ownLength);
    return current(endpoint(reinterpret_cast<const sockaddr*>(&peer), peerLength), std::move(local));
}

} // namespace velto
