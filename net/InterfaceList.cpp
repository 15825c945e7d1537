#include "net/InterfaceList.h"

#include <array>
#include <cerrno>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velto {

InterfaceList::InterfaceList() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return;
    }
    netlink_ = fd;
}

InterfaceList::~InterfaceList() {
    if (netlink_ >= 0) ::close(netlink_);
}

InterfaceList& InterfaceList::shared() {
    static InterfaceList list;
    return list;
}

bool InterfaceList::changed() {
    if (netlink_ < 0) return true;
    // The content does not matter: any announcement means the list is read again.
    std::array<char, 8192> buffer;
    bool any = false;
    for (;;) {
        const ssize_t n = ::recv(netlink_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n >= 0) {
            any = true;
            continue;
        }
        if (errno == EINTR) continue;
        // ENOBUFS: announcements were dropped, so the list may be anything now.
        return any || errno != EAGAIN;
    }
}

std::shared_ptr<const InterfaceList::Snapshot> InterfaceList::current() {
    std::lock_guard lock(mutex_);
    // Drained before the list is read, so a change during the read is seen at the next look.
    if (changed() || !snapshot_) {
        auto fresh = std::make_shared<Snapshot>();
        fresh->up = NetworkPath::upInterfaces();
        fresh->addresses = NetworkPath::machineAddresses();
        fresh->generation = ++generation_;
        snapshot_ = std::move(fresh);
    }
    return snapshot_;
}

} // namespace velto
