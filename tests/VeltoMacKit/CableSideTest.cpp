/*
 * Pins down which interfaces count as the cable's side, with lists of address entries in place of
 * the machine's own. One test gives evaluate() the lists directly; the other goes through probe()
 * with a fake whose list it changes between calls.
 */
#include "VeltoMacKit/CableSide.h"

#include "tests/support/FakeNetworkInterfaces.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using test::FakeNetworkInterfaces;
using A = InterfaceAddress;
constexpr uint32_t upRunning = A::up | A::running;

TEST(CableSideTest, OnlyInterfacesWhoseIPv4AddressesAreAllSelfAssignedQualify) {
    struct Case {
        const char* name;
        std::vector<A> entries;
        CableSide expected;
    };
    // These share the name enx1 with a real address, so they must neither disqualify the interface
    // nor supply its address.
    const A ipv6{"enx1", upRunning, A::Family::other, std::nullopt};
    const A unprintable{"enx1", upRunning, A::Family::ipv4, std::nullopt};
    const A noAddress{"enx1", upRunning, A::Family::none, std::nullopt};
    const Case cases[] = {
        {"one self-assigned address",
         {FakeNetworkInterfaces::ipv4("enx1", "169.254.3.7")},
         {{"enx1"}, "169.254.3.7"}},
        {"down", {FakeNetworkInterfaces::ipv4("enx1", "169.254.3.7", A::running)}, {}},
        {"not running", {FakeNetworkInterfaces::ipv4("enx1", "169.254.3.7", A::up)}, {}},
        {"loopback", {FakeNetworkInterfaces::ipv4("lo", "169.254.3.7", upRunning | A::loopback)}, {}},
        {"an ordinary address beside",
         {FakeNetworkInterfaces::ipv4("enx1", "169.254.3.7"),
          FakeNetworkInterfaces::ipv4("enx1", "192.168.1.4")},
         {}},
        {"IPv6 and unprintable entries are ignored",
         {ipv6, unprintable, noAddress, FakeNetworkInterfaces::ipv4("enx1", "169.254.9.9")},
         {{"enx1"}, "169.254.9.9"}},
        {"two qualify: the first listed gives the address",
         {FakeNetworkInterfaces::ipv4("wlan0", "10.0.0.2"),
          FakeNetworkInterfaces::ipv4("enx2", "169.254.1.1"),
          FakeNetworkInterfaces::ipv4("enx1", "169.254.2.2"),
          FakeNetworkInterfaces::ipv4("enx2", "169.254.1.3")},
         {{"enx1", "enx2"}, "169.254.1.1"}},
        {"a prefix that only looks alike", {FakeNetworkInterfaces::ipv4("enx1", "169.25.4.1")}, {}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CableSide::evaluate(c.entries), c.expected);
    }
}

TEST(CableSideTest, AListThatCannotBeReadMeansNoCable) {
    FakeNetworkInterfaces interfaces;
    interfaces.set(std::nullopt);
    EXPECT_EQ(CableSide::probe(interfaces), CableSide{});
    // The same fake is probed again, so an answer kept from the unreadable list would fail here.
    interfaces.set(FakeNetworkInterfaces::cable());
    EXPECT_EQ(CableSide::probe(interfaces), (CableSide{{"enx1"}, "169.254.3.7"}));
}

} // namespace
} // namespace velto
