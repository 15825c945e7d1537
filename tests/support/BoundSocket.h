#pragma once

// Finds a socket that this process holds by the address it is bound to, so that a test can look at (or
// act on) a socket that the code under test keeps to itself.

#include <arpa/inet.h>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

namespace velto::test {

// The descriptor of this process's socket of `type` (SOCK_STREAM or SOCK_DGRAM) bound to `address` and
// `port`, or -1.
inline int findBoundSocket(int type, const boost::asio::ip::address& address, uint16_t port) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        int actualType = 0;
        socklen_t length = sizeof actualType;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &actualType, &length) != 0 || actualType != type) continue;
        sockaddr_storage bound{};
        length = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) continue;
        if (bound.ss_family == AF_INET && address.is_v4()) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&bound);
            if (ntohs(in->sin_port) == port && ntohl(in->sin_addr.s_addr) == address.to_v4().to_uint())
                return fd;
        } else if (bound.ss_family == AF_INET6 && address.is_v6()) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&bound);
            if (ntohs(in6->sin6_port) == port &&
                boost::asio::ip::address_v6(*reinterpret_cast<const boost::asio::ip::address_v6::bytes_type*>(
                    &in6->sin6_addr)) == address.to_v6())
                return fd;
        }
    }
    return -1;
}

} // namespace velto::test
