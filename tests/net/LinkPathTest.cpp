/*
 * Checks how a network path is turned into a link description, and how that description is summed
 * up, compared and matched to connection attempts. The paths are built by hand, so the results do
 * not depend on the machine's own interfaces. Most tests are tables or loops over media, where a
 * new case is a new row.
 */
#include "net/LinkPath.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using Type = NetworkPath::InterfaceType;

// Fills in only what a case needs. The fixed remote port is where the ":700" in the expected
// addresses comes from; the local port appears in no expected result.
NetworkPath path(std::optional<std::string> remoteHost, std::vector<NetworkPath::Interface> interfaces = {},
                 std::optional<std::string> localHost = std::nullopt,
                 std::vector<NetworkPath::InterfaceAddress> addresses = {}) {
    NetworkPath p;
    if (remoteHost) p.remote = NetworkPath::Endpoint{*remoteHost, 700};
    if (localHost) p.local = NetworkPath::Endpoint{*localHost, 51000};
    p.availableInterfaces = std::move(interfaces);
    // The address list is optional in NetworkPath. Leaving the argument out still stores an empty
    // list, which differs from having none; a test that wants none resets it afterwards.
    p.interfaceAddresses = std::move(addresses);
    return p;
}

TEST(LinkPathTest, DescribesTheNetworkPath) {
    struct Case {
        const char* name;
        NetworkPath platform;
        LinkMedium medium;
        std::optional<std::string> interfaceName;
        std::optional<std::string> remoteAddress;
    };
    // Two interfaces of different types make a wrong choice visible, and they rule out falling
    // back on the only one available.
    const std::vector<NetworkPath::Interface> two{{"en0", Type::wifi}, {"en1", Type::wiredEthernet}};
    const std::vector<NetworkPath::InterfaceAddress> addresses{
        {"lo0", "127.0.0.1"}, {"en1", "fe80::1%en1"}, {"en1", "10.0.0.2"}, {"en0", "192.168.1.5"}};
    const Case cases[] = {
        {"zone names the interface, whatever the local address says",
         path("fe80::1%en5", {{"en5", Type::wiredEthernet}}, "192.168.1.5", addresses),
         LinkMedium::wiredEthernet, "en5", "fe80::1:700"},
        {"zone naming no available interface is kept", path("fe80::1%utun3", two), LinkMedium::unknown,
         "utun3", "fe80::1:700"},
        {"awdl zone is peer-to-peer even on a Wi-Fi interface",
         path("fe80::2%awdl0", {{"awdl0", Type::wifi}}), LinkMedium::peerToPeerWiFi, "awdl0", "fe80::2:700"},
        {"llw zone without interface", path("fe80::2%llw0", two), LinkMedium::peerToPeerWiFi, "llw0",
         "fe80::2:700"},
        {"IPv4 takes the interface from the local address",
         path("192.168.1.20", two, "192.168.1.5", addresses), LinkMedium::wifi, "en0", "192.168.1.20:700"},
        {"local address with a zone is looked up without it", path("10.0.0.9", two, "fe80::1%en1", addresses),
         LinkMedium::wiredEthernet, "en1", "10.0.0.9:700"},
        {"local address on no interface, two available", path("192.168.1.20", two, "172.16.0.1", addresses),
         LinkMedium::unknown, std::nullopt, "192.168.1.20:700"},
        {"local address on no interface, one available",
         path("192.168.1.20", {{"en7", Type::cellular}}, "172.16.0.1", addresses), LinkMedium::cellular,
         "en7", "192.168.1.20:700"},
        {"loopback",
         path("127.0.0.1", {{"lo0", Type::loopback}, {"en0", Type::wifi}}, "127.0.0.1", addresses),
         LinkMedium::loopback, "lo0", "127.0.0.1:700"},
        {"other interface type", path("10.1.1.1", {{"bridge0", Type::other}}), LinkMedium::unknown, "bridge0",
         "10.1.1.1:700"},
        {"no remote endpoint", path(std::nullopt, {{"en0", Type::wifi}}), LinkMedium::wifi, "en0",
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto described = LinkPath::describe(c.platform);
        EXPECT_EQ(described.medium, c.medium) << c.name;
        EXPECT_EQ(described.interfaceName, c.interfaceName) << c.name;
        EXPECT_EQ(described.remoteAddress, c.remoteAddress) << c.name;
        // The host for dialling keeps its zone, as in "fe80::1%en5", while the displayed address
        // drops it and reads "fe80::1:700". A link-local address needs the zone to say which
        // interface to use.
        const auto host = c.platform.remote ? std::optional(c.platform.remote->host) : std::nullopt;
        EXPECT_EQ(described.remoteHostForDial, host) << c.name;
    }
}

TEST(LinkPathTest, AddressLookupFollowsListOrderAndSkipsEmptyEntries) {
    // Both "b" and "c" hold fe80::1 once zones and empty pieces are set aside, so the answer "b"
    // shows that the first match in the list wins. The entry "%" has no address at all and matches
    // nothing, not even a lookup for the same text.
    const std::vector<NetworkPath::InterfaceAddress> list{{"a", "%"}, {"b", "%%fe80::1%b"}, {"c", "fe80::1"}};
    EXPECT_EQ(NetworkPath::interfaceHolding("fe80::1", list), "b");
    EXPECT_EQ(NetworkPath::interfaceHolding("%", list), std::nullopt);
    EXPECT_EQ(NetworkPath::interfaceHolding("10.0.0.1", list), std::nullopt);

    // Two interfaces are needed here: with one, the fallback to a sole interface would supply a
    // name and hide the effect of the absent address list.
    auto unreadable = path("10.0.0.9", {{"en0", Type::wifi}, {"en1", Type::wifi}}, "10.0.0.2");
    unreadable.interfaceAddresses.reset();
    EXPECT_EQ(LinkPath::describe(unreadable).interfaceName, std::nullopt);
}

TEST(LinkPathTest, NoPathAndFlags) {
    const auto none = LinkPath::describe(std::nullopt);
    EXPECT_EQ(none, LinkPath{});
    EXPECT_EQ(none.summary(), "Unknown");

    auto metered = path("192.168.1.20", {{"en0", Type::wifi}});
    metered.isExpensive = true;
    metered.isConstrained = true;
    const auto described = LinkPath::describe(metered);
    EXPECT_TRUE(described.isExpensive);
    EXPECT_TRUE(described.isConstrained);
    // Only the expensive flag shows in the text, as "metered"; the constrained flag is carried in
    // the description but adds nothing to the summary.
    EXPECT_EQ(described.summary(), "Wi-Fi (en0) \u00B7 192.168.1.20:700 \u00B7 metered");
}

TEST(LinkPathTest, Summary) {
    struct Case {
        LinkPath path;
        std::string text;
    };
    // Fields not named in a row keep their defaults, and an absent part leaves no stray separator.
    // The loopback row sets a dial host and the constrained flag to show that neither is printed.
    const Case cases[] = {
        {{.medium = LinkMedium::bluetooth}, "Bluetooth"},
        {{.medium = LinkMedium::peerToPeerWiFi, .interfaceName = "awdl0"},
         "Peer-to-peer Wi-Fi (AWDL) (awdl0)"},
        {{.medium = LinkMedium::wiredEthernet, .remoteAddress = "10.0.0.1:9"},
         "Wired Ethernet \u00B7 10.0.0.1:9"},
        {{.medium = LinkMedium::loopback, .remoteHostForDial = "::1", .isConstrained = true},
         "Loopback (same machine)"},
        {{.medium = LinkMedium::cellular, .isExpensive = true}, "Cellular \u00B7 metered"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.path.summary(), c.text);
}

TEST(LinkPathTest, AttemptsAndWhatTheyAccept) {
    // The last three media come from no attempt of ours, so they map to nothing.
    const std::pair<LinkMedium, std::optional<LinkAttempt>> attempts[] = {
        {LinkMedium::wiredEthernet, LinkAttempt::wired},
        {LinkMedium::peerToPeerWiFi, LinkAttempt::wifiDirect},
        {LinkMedium::wifi, LinkAttempt::wifi},
        {LinkMedium::bluetooth, LinkAttempt::bluetooth},
        {LinkMedium::unknown, std::nullopt},
        {LinkMedium::cellular, std::nullopt},
        {LinkMedium::loopback, std::nullopt}};
    for (const auto& [medium, attempt] : attempts)
        EXPECT_EQ(LinkPath{.medium = medium}.attempt(), attempt);

    for (LinkMedium medium : kAllLinkMedia) {
        const LinkPath p{.medium = medium};
        // Accepting is looser than the mapping above: an unknown medium belongs to no attempt, yet
        // a wired attempt still takes it.
        EXPECT_EQ(accepts(LinkAttempt::wired, p),
                  medium == LinkMedium::wiredEthernet || medium == LinkMedium::unknown);
        // A Wi-Fi Direct attempt takes a path over whichever medium it ends up on, unlike the
        // Wi-Fi and Bluetooth attempts, which insist on their own.
        EXPECT_TRUE(accepts(LinkAttempt::wifiDirect, p));
        EXPECT_EQ(accepts(LinkAttempt::wifi, p), medium == LinkMedium::wifi);
        EXPECT_EQ(accepts(LinkAttempt::bluetooth, p), medium == LinkMedium::bluetooth);
        EXPECT_EQ(sessionPrefersDiscoveryPaused(medium), medium == LinkMedium::wifi ||
                                                             medium == LinkMedium::wiredEthernet ||
                                                             medium == LinkMedium::cellular);
    }
}

TEST(LinkPathTest, EqualityAndHashCoverEveryField) {
    // The values are given by position, so inserting or reordering fields in LinkPath changes what
    // they mean here.
    const LinkPath base{LinkMedium::wifi, "en0", "1.2.3.4:5", "1.2.3.4", false, false};
    auto other = base;
    // The two fields changed in this test, the dial host and the constrained flag, are ones the
    // summary leaves out, so comparing by visible text would not pass.
    other.remoteHostForDial.reset();
    EXPECT_NE(base, other);
    other = base;
    other.isConstrained = true;
    EXPECT_NE(base, other);
    // Equal values must hash alike. Unequal ones are not compared by hash, since collisions are
    // allowed.
    EXPECT_EQ(std::hash<LinkPath>{}(base), std::hash<LinkPath>{}(LinkPath(base)));
}

} // namespace
} // namespace velto
