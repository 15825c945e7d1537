/*
 * Turns off the displays of an Xvfb server through X11DisplayPower and reads the state back,
 * skipping where the server does not start or has no DPMS.
 */
#include "platform/linux/windows/X11DisplayPower.h"

#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(X11DisplayPowerTest, TurnsTheDisplaysOff) {
    test::XvfbServer server;
    if (!server.isRunning()) GTEST_SKIP() << "Xvfb did not start";
    // With no server to connect to, the call must report failure.
    EXPECT_FALSE(X11DisplayPower::sleepDisplays(":9999"));
    if (!X11DisplayPower::isAvailable(server.displayName())) {
        // A server without DPMS is left alone and says so.
        EXPECT_FALSE(X11DisplayPower::sleepDisplays(server.displayName()));
        GTEST_SKIP() << "this X server has no DPMS";
    }
    EXPECT_FALSE(X11DisplayPower::displaysAreOff(server.displayName()));
    EXPECT_TRUE(X11DisplayPower::sleepDisplays(server.displayName()));
    EXPECT_TRUE(X11DisplayPower::displaysAreOff(server.displayName()));
}

} // namespace
} // namespace velto
