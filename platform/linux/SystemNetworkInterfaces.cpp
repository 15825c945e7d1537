#include "platform/linux/SystemNetworkInterfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

namespace velto {

static_assert(InterfaceAddress::up == IFF_UP && InterfaceAddress::loopback == IFF_LOOPBACK &&
              InterfaceAddress::running == IFF_RUNNING);

std::optional<std::vector<InterfaceAddress>> SystemNetworkInterfaces::addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> out;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        InterfaceAddress address;
        address.name = entry->ifa_name ? entry->ifa_name : "";
        address.flags = entry->ifa_flags;
        if (entry->ifa_addr) {
            if (entry->ifa_addr->sa_family == AF_INET) {
                address.family = InterfaceAddress::Family::ipv4;
                char host[1025];
                if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                                  NI_NUMERICHOST) == 0)
                    address.numericHost = host;
            } else {
                address.family = InterfaceAddress::Family::other;
            }
        }
        out.push_back(std::move(address));
    }
    ::freeifaddrs(list);
    return out;
}

} // namespace velto
