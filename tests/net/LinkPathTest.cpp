#include "net/LinkPath.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using T = NetworkPath::InterfaceType;

NetworkPath path(std::optional<NetworkPath::Endpoint> remote, std::optional<NetworkPath::Endpoint> local,
                 std::vector<NetworkPath::Interface> interfaces) {
    return NetworkPath{std::move(remote), std::move(local), std::move(interfaces), false, false};
}

TEST(LinkPathTest, AbsentPathIsUnknown) {
    const auto p = LinkPath::describe(std::nullopt);
    EXPECT_EQ(p, LinkPath{});
    EXPECT_EQ(p.summary(), "Unknown");
}

TEST(LinkPathTest, ZonesAddressesAndInterfaces) {
    auto p = LinkPath::describe(path(NetworkPath::Endpoint{"fe80::1%en5", 700},
                                     NetworkPath::Endpoint{"127.0.0.1", 1}, {{"en5", T::wiredEthernet}}));
    EXPECT_EQ(p.remoteAddress, "fe80::1:700");
    EXPECT_EQ(p.remoteHostForDial, "fe80::1%en5");
    EXPECT_EQ(p.interfaceName, "en5"); // the zone wins over the local address
    EXPECT_EQ(p.medium, LinkMedium::wiredEthernet);

    p = LinkPath::describe(
        path(NetworkPath::Endpoint{"fe80::1%eth9", 700}, std::nullopt, {{"eth0", T::wifi}}));
    EXPECT_EQ(p.interfaceName, "eth9"); // kept though no interface carries it
    EXPECT_EQ(p.medium, LinkMedium::unknown);

    p = LinkPath::describe(
        path(NetworkPath::Endpoint{"fe80::2%awdl0", 9}, std::nullopt, {{"awdl0", T::wifi}}));
    EXPECT_EQ(p.medium, LinkMedium::peerToPeerWiFi);

    p = LinkPath::describe(path(NetworkPath::Endpoint{"127.0.0.1", 5000},
                                NetworkPath::Endpoint{"127.0.0.1", 45997},
                                {{"eth0", T::wiredEthernet}, {"lo", T::loopback}}));
    EXPECT_EQ(p.summary(), "Loopback (same machine) (lo) \u00b7 127.0.0.1:5000");

    const NetworkPath::Endpoint nowhere{"203.0.113.9", 1};
    p = LinkPath::describe(
        path(NetworkPath::Endpoint{"10.0.0.2", 1}, nowhere, {{"a", T::wifi}, {"b", T::wifi}}));
    EXPECT_FALSE(p.interfaceName);
    EXPECT_EQ(p.medium, LinkMedium::unknown);
    p = LinkPath::describe(path(std::nullopt, std::nullopt, {{"wlan0", T::wifi}}));
    EXPECT_EQ(p.summary(), "Wi-Fi (wlan0)");
}

TEST(LinkPathTest, FlagsInTheText) {
    NetworkPath np = path(NetworkPath::Endpoint{"192.168.1.20", 700}, std::nullopt, {{"en0", T::wifi}});
    np.isExpensive = true;
    EXPECT_EQ(LinkPath::describe(np).summary(), "Wi-Fi (en0) \u00b7 192.168.1.20:700 \u00b7 metered");
    np.isExpensive = false;
    np.isConstrained = true;
    EXPECT_EQ(LinkPath::describe(np).summary(), "Wi-Fi (en0) \u00b7 192.168.1.20:700");
    EXPECT_EQ((LinkPath{LinkMedium::cellular}).summary(), "Cellular");
}

TEST(NetworkPathTest, CurrentListsTheLoopbackInterface) {
    const auto np = NetworkPath::current(NetworkPath::Endpoint{"127.0.0.1", 1}, std::nullopt);
    bool loopback = false;
    for (const auto& i : np.availableInterfaces)
        loopback = loopback || (i.name == "lo" && i.type == T::loopback);
    EXPECT_TRUE(loopback);
    EXPECT_EQ(NetworkPath::interfaceHolding("127.0.0.1"), "lo");
    EXPECT_EQ(NetworkPath::interfaceHolding("203.0.113.9"), std::nullopt);
}

} // namespace
} // namespace velto
