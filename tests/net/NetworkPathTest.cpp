#include "net/InterfaceList.h"
#include "net/LinkPath.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace velto {
namespace {

namespace fs = std::filesystem;
using Type = NetworkPath::InterfaceType;

class LoopbackConnection {
public:
    // A TCP connection on 127.0.0.1; the client side is `client()`. `mappedClient` dials through an IPv6
    // socket.
    explicit LoopbackConnection(bool mappedClient = false) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 1) != 0)
            return;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (mappedClient) {
            client_ = ::socket(AF_INET6, SOCK_STREAM, 0);
            sockaddr_in6 mapped{};
            mapped.sin6_family = AF_INET6;
            mapped.sin6_port = address.sin_port;
            ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
            connected_ = ::connect(client_, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped) == 0;
        } else {
            client_ = ::socket(AF_INET, SOCK_STREAM, 0);
            connected_ = ::connect(client_, reinterpret_cast<sockaddr*>(&address), length) == 0;
        }
    }
    ~LoopbackConnection() {
        if (client_ >= 0) ::close(client_);
        if (listener_ >= 0) ::close(listener_);
    }
    int client() const { return client_; }
    uint16_t port() const { return port_; }
    bool connected() const { return connected_; }

private:
    int listener_ = -1;
    int client_ = -1;
    uint16_t port_ = 0;
    bool connected_ = false;
};

std::string loopbackName() {
    for (const auto& i : NetworkPath::upInterfaces())
        if (i.type == Type::loopback) return i.name;
    return {};
}

TEST(NetworkPathTest, LoopbackConnectionIsDescribedAsLoopback) {
    LoopbackConnection connection;
    ASSERT_TRUE(connection.connected());
    const auto platform = NetworkPath::ofSocket(connection.client());
    ASSERT_TRUE(platform);
    ASSERT_TRUE(platform->remote);
    EXPECT_EQ(platform->remote->host, "127.0.0.1");
    EXPECT_EQ(platform->remote->port, connection.port());

    const auto path = LinkPath::describe(platform);
    ASSERT_FALSE(loopbackName().empty()) << "the loopback interface is up";
    EXPECT_EQ(path.medium, LinkMedium::loopback);
    EXPECT_EQ(path.interfaceName, loopbackName());
    EXPECT_EQ(path.remoteAddress, "127.0.0.1:" + std::to_string(connection.port()));
    EXPECT_FALSE(path.isExpensive);
}

TEST(NetworkPathTest, IPv4PeerOfAnIPv6SocketReadsAsIPv4) {
    LoopbackConnection connection(true);
    if (!connection.connected()) GTEST_SKIP() << "IPv6 sockets are not available here";
    const auto path = LinkPath::describe(NetworkPath::ofSocket(connection.client()));
    EXPECT_EQ(path.remoteHostForDial, "127.0.0.1");
    EXPECT_EQ(path.medium, LinkMedium::loopback);
}

TEST(NetworkPathTest, SocketWithoutPeerHasNoPath) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_FALSE(NetworkPath::ofSocket(fd));
    ::close(fd);
}

TEST(NetworkPathTest, InterfaceTypesFromSysfs) {
    char pattern[] = "/tmp/velto-sysfs-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    const fs::path root = pattern;
    const auto make = [&](const std::string& name, const std::string& type, const std::string& uevent,
                          std::initializer_list<const char*> folders) {
        fs::create_directories(root / name);
        std::ofstream(root / name / "type") << type << "\n";
        std::ofstream(root / name / "uevent") << uevent;
        for (const char* f : folders)
            fs::create_directories(root / name / f);
    };
    make("lo", "772", "INTERFACE=lo\n", {});
    make("wlp2s0", "1", "DEVTYPE=wlan\nINTERFACE=wlp2s0\n", {"device"});
    make("wlan1", "1", "INTERFACE=wlan1\n", {"device", "wireless"});
    make("enp3s0", "1", "INTERFACE=enp3s0\n", {"device"});
    make("wwan0", "65534", "DEVTYPE=wwan\n", {"device"});
    make("br0", "1", "DEVTYPE=bridge\n", {});
    make("veth1", "1", "INTERFACE=veth1\n", {});
    make("tun0", "65534", "INTERFACE=tun0\n", {});

    const std::pair<const char*, Type> expected[] = {
        {"lo", Type::loopback},          {"wlp2s0", Type::wifi},    {"wlan1", Type::wifi},
        {"enp3s0", Type::wiredEthernet}, {"wwan0", Type::cellular}, {"br0", Type::other},
        {"veth1", Type::other},          {"tun0", Type::other},     {"missing", Type::other},
        {"../lo", Type::other}};
    for (const auto& [name, type] : expected)
        EXPECT_EQ(NetworkPath::interfaceType(name, root), type) << name;
    fs::remove_all(root);
}

// The list is kept between looks, so a change must still reach it: in a network namespace of its own (a
// thread's), the loopback interface starts down and is then brought up.
TEST(InterfaceListTest, SeesAnInterfaceComingUp) {
    std::string unavailable;
    bool upBefore = true, upAfter = false, addressAfter = false;
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            unavailable = std::strerror(errno);
            return;
        }
        InterfaceList list;
        const auto isLo = [](const NetworkPath::Interface& i) { return i.name == "lo"; };
        const auto before = list.current();
        upBefore = std::any_of(before->up.begin(), before->up.end(), isLo);

        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strcpy(request.ifr_name, "lo");
        const bool raised = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                            (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
        if (fd >= 0) ::close(fd);
        if (!raised) {
            unavailable = "cannot bring lo up";
            return;
        }
        const auto after = list.current();
        upAfter = std::any_of(after->up.begin(), after->up.end(), isLo);
        addressAfter =
            after->addresses && NetworkPath::interfaceHolding("127.0.0.1", *after->addresses) == "lo";
    }).join();
    if (!unavailable.empty()) GTEST_SKIP() << "no network namespace of our own: " << unavailable;
    EXPECT_FALSE(upBefore);
    EXPECT_TRUE(upAfter);
    EXPECT_TRUE(addressAfter);
}

} // namespace
} // namespace velto
