/*
 * Checks the injector that posts input through a uinput device. A device path that cannot be
 * opened has to throw a typed error from the constructor. Where a device is present, a move, a
 * scroll, a shortcut and a flags change are posted in turn.
 */
#include "platform/linux/UinputInputInjector.h"

#include "platform/linux/InputBackendError.h"
#include "tests/support/FakeHotKeyProvider.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(UinputInputInjectorTest, MissingDeviceIsATypedError) {
    try {
        UinputInputInjector injector(nullptr, "/nonexistent/uinput");
        FAIL() << "opened a device that does not exist";
    } catch (const InputBackendError& e) {
        // On Linux errno 2 is ENOENT: the description carries the failed step and its errno.
        EXPECT_EQ(e.description(), "deviceFailed(open, errno: 2)");
    }
    EXPECT_FALSE(UinputInputInjector::isPresent("/nonexistent/uinput"));
}

TEST(UinputInputInjectorTest, PostsThroughAVirtualDevice) {
    if (!UinputInputInjector::isPresent()) GTEST_SKIP() << "no writable /dev/uinput on this machine";
    auto hotKeys = std::make_shared<test::FakeHotKeyProvider>();
    UinputInputInjector injector(hotKeys);
    EXPECT_TRUE(injector.canPost());
    EXPECT_FALSE(injector.cursorLocation());
    EXPECT_TRUE(injector.displays().empty());

    MouseEvent move;
    move.delta = MouseDelta{5, -3};
    move.location = Vec2{100, 100}; // not placeable here: the delta moves the pointer
    move.flags = EventFlags::shift();
    injector.post(move);
    EXPECT_EQ(injector.currentFlags(), EventFlags::shift());
    ScrollEvent scroll;
    scroll.wheel1 = 25;
    scroll.scrollPhase = GesturePhase::began;
    injector.post(scroll);
    SystemShortcut::press(0x00, EventFlags::command(), injector);
    // The move brought shift in; an event with empty flags has to leave none held.
    injector.post(FlagsChangedEvent{{}, 0});
    EXPECT_TRUE(injector.currentFlags().isEmpty());
}

} // namespace
} // namespace velto
