#include "platform/linux/LinuxPathReader.h"

#include <algorithm>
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

// Numeric host text and port of a socket address, as getnameinfo prints them (zone included). An IPv4 peer of
// a dual-stack socket is written as the IPv4 address it is.
std::optional<PlatformPath::HostPort> hostPort(const sockaddr* address, socklen_t length) {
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
    return PlatformPath::HostPort{host, uint16_t(std::strtoul(service, nullptr, 10))};
}

std::string readLine(const std::filesystem::path& file) {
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

struct IfaddrsDeleter {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

} // namespace

PlatformPath::InterfaceType LinuxPathReader::interfaceType(const std::string& name,
                                                           const std::filesystem::path& sysClassNet) {
    using Type = PlatformPath::InterfaceType;
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return Type::other;
    const auto entry = sysClassNet / name;
    std::error_code ec;
    int arphrd = -1;
    try {
        arphrd = std::stoi(readLine(entry / "type"));
    } catch (...) {
    }
    if (arphrd == kArphrdLoopback) return Type::loopback;
    const std::string kind = devtype(entry);
    if (kind == "wlan" || std::filesystem::exists(entry / "wireless", ec) ||
        std::filesystem::exists(entry / "phy80211", ec))
        return Type::wifi;
    if (kind == "wwan") return Type::cellular;
    // A physical Ethernet device; bridges, tunnels and virtual pairs have no device behind them.
    if (arphrd == kArphrdEther && kind.empty() && std::filesystem::exists(entry / "device", ec))
        return Type::wiredEthernet;
    return Type::other;
}

std::vector<PlatformPath::Interface>
LinuxPathReader::availableInterfaces(const std::filesystem::path& sysClassNet) {
    std::vector<PlatformPath::Interface> interfaces;
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return interfaces;
    std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
    for (const ifaddrs* at = list.get(); at; at = at->ifa_next) {
        if (!at->ifa_name || !(at->ifa_flags & IFF_UP)) continue;
        const std::string name = at->ifa_name;
        const bool seen =
            std::any_of(interfaces.begin(), interfaces.end(), [&](const auto& i) { return i.name == name; });
        if (!seen) interfaces.push_back({name, interfaceType(name, sysClassNet)});
    }
    return interfaces;
}

std::optional<std::vector<PlatformPath::InterfaceAddress>> LinuxPathReader::interfaceAddresses() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return std::nullopt;
    std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
    std::vector<PlatformPath::InterfaceAddress> addresses;
    for (const ifaddrs* at = list.get(); at; at = at->ifa_next) {
        if (!at->ifa_addr || !at->ifa_name) continue;
        const socklen_t length = at->ifa_addr->sa_family == AF_INET6  ? sizeof(sockaddr_in6)
                                 : at->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in)
                                                                      : 0;
        if (length == 0) continue;
        char host[1025];
        if (::getnameinfo(at->ifa_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        addresses.push_back({at->ifa_name, host});
    }
    return addresses;
}

std::optional<PlatformPath> LinuxPathReader::pathOf(int socketFd) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (::getpeername(socketFd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) return std::nullopt;
    PlatformPath path;
    path.remoteEndpoint = hostPort(reinterpret_cast<const sockaddr*>(&peer), peerLength);
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (::getsockname(socketFd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0)
        path.localEndpoint = hostPort(reinterpret_cast<const sockaddr*>(&local), localLength);
    path.availableInterfaces = availableInterfaces();
    path.interfaceAddresses = interfaceAddresses();
    return path;
}

} // namespace velto
