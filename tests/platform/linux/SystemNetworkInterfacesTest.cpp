#include "platform/linux/SystemNetworkInterfaces.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(SystemNetworkInterfacesTest, ListsTheLoopbackAddress) {
    SystemNetworkInterfaces interfaces;
    auto list = interfaces.addresses();
    ASSERT_TRUE(list);
    auto lo = std::find_if(list->begin(), list->end(), [](const InterfaceAddress& a) {
        return a.family == InterfaceAddress::Family::ipv4 && a.numericHost == "127.0.0.1";
    });
    // The iterator is dereferenced below, so a missing entry has to end the test here.
    ASSERT_NE(lo, list->end());
    EXPECT_TRUE(lo->flags & InterfaceAddress::loopback);
    EXPECT_TRUE(lo->flags & InterfaceAddress::up);
}

} // namespace
} // namespace velto
