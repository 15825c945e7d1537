/*
 * Checks the injector that writes to Linux's uinput, partly by its answers and partly by reading
 * back what the kernel hands out. A posted event enters a virtual device and comes out at a node
 * under /dev/input, which the tests find by device name and open before they post, because a
 * reader gets only events that arrive after its open. Tests that need a real device skip where
 * /dev/uinput can't be written.
 */
#include "platform/linux/input/UinputInputInjector.h"

#include "platform/linux/input/InputBackendError.h"
#include "tests/support/FakeHotKeyProvider.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <map>
#include <thread>
#include <unistd.h>

namespace velto {
namespace {

TEST(UinputInputInjectorTest, MissingDeviceIsATypedError) {
    try {
        UinputInputInjector injector(nullptr, "/nonexistent/uinput");
        FAIL() << "opened a device that does not exist";
    } catch (const InputBackendError& e) {
        // Errno 2 is ENOENT: the error names the failed call and keeps its raw number.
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
    // Empty flags let go of the shift that the move left held; the shortcut's command must be gone
    // by then too.
    injector.post(FlagsChangedEvent{{}, 0});
    EXPECT_TRUE(injector.currentFlags().isEmpty());
}

TEST(UinputInputInjectorTest, AimFractionsMapOntoTheAbsoluteAxis) {
    struct Case {
        double fraction;
        std::optional<int32_t> value;
    };
    // Fractions are scaled by 32767 and rounded to the nearest: 0.5 gives 16383.5, so 16384, and
    // 0.25 gives 8191.75, so 8192. Values outside 0 to 1, infinity included, stop at the nearer
    // end; NaN has none and yields no value.
    const Case cases[] = {
        {0, 0},    {1, 32767},   {0.5, 16384},      {0.25, 8192},
        {-0.5, 0}, {1.5, 32767}, {INFINITY, 32767}, {std::nan(""), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UinputInputInjector::absoluteValue(c.fraction), c.value) << c.fraction;
}

// The event node of the input device with that name, once the kernel has made it (bounded wait).
std::optional<std::filesystem::path> eventNodeNamed(const std::string& name) {
    for (int i = 0; i < 200; ++i) {
        std::error_code ec;
        // With the error code, a folder that can't be opened gives an empty loop instead of an
        // exception, and the next round tries again.
        for (const auto& entry : std::filesystem::directory_iterator("/sys/class/input", ec)) {
            const auto node = entry.path().filename().string();
            if (!node.starts_with("event")) continue;
            std::ifstream file(entry.path() / "device" / "name");
            std::string seen;
            std::getline(file, seen);
            // The name can show up in sysfs before the node exists in /dev, so both are needed
            // before the path is usable.
            if (seen == name && std::filesystem::exists("/dev/input/" + node)) return "/dev/input/" + node;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

TEST(UinputInputInjectorTest, AnAimPlacesThePointerOnTheAbsoluteDevice) {
    if (!UinputInputInjector::isPresent()) GTEST_SKIP() << "no writable /dev/uinput on this machine";
    UinputInputInjector injector(std::make_shared<test::FakeHotKeyProvider>());
    const auto node = eventNodeNamed(UinputInputInjector::kTabletName);
    ASSERT_TRUE(node) << "no absolute device";
    const int fd = ::open(node->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    MouseEvent aim;
    aim.location = Vec2{100, 100};
    aim.aim = Vec2{0.25, 0.75};
    injector.post(aim);
    std::map<uint16_t, int32_t> axes;
    // Two entries mean that both axes have come. Other event types, such as the sync after a
    // report, use up a round without a wait; a failed read sleeps 10 ms, so a missing axis ends
    // the loop after about two seconds.
    for (int i = 0; i < 200 && axes.size() < 2; ++i) {
        input_event event{};
        if (::read(fd, &event, sizeof event) == ssize_t(sizeof event)) {
            if (event.type == EV_ABS) axes[event.code] = event.value;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ::close(fd);
    // 0.75 * 32767 = 24575.25, which rounds down.
    EXPECT_EQ(axes, (std::map<uint16_t, int32_t>{{ABS_X, 8192}, {ABS_Y, 24575}}));
}

// The end while a button is held (a quit mid-drag): the reader of the device, as a compositor, reads the
// release before the device goes. Events still unread then are lost with it (the kernel answers the next read
// with ENODEV), and a compositor may keep the button down.
TEST(UinputInputInjectorTest, TheEndHasTheReleaseReadBeforeTheDeviceGoes) {
    if (!UinputInputInjector::isPresent()) GTEST_SKIP() << "no writable /dev/uinput on this machine";
    auto injector = std::make_unique<UinputInputInjector>(std::make_shared<test::FakeHotKeyProvider>());
    const auto node = eventNodeNamed("Velto virtual input");
    ASSERT_TRUE(node) << "no device";
    const int fd = ::open(node->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Every left button event read until the device went, as a reader that looks every 20 ms.
    const auto readButtons = [fd](bool untilGone, size_t wanted) {
        std::vector<int32_t> states;
        for (int i = 0; i < 200 && (untilGone || states.size() < wanted); ++i) {
            input_event events[64];
            const ssize_t n = ::read(fd, events, sizeof events);
            if (n < 0 && errno == ENODEV) break;
            // The cast keeps the division signed: for n = -1 it yields 0 and the loop is skipped,
            // while an unsigned division would yield a huge count and run past the array.
            for (ssize_t k = 0; k < n / ssize_t(sizeof(input_event)); ++k)
                if (events[k].type == EV_KEY && events[k].code == BTN_LEFT) states.push_back(events[k].value);
            if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return states;
    };
    MouseEvent down;
    down.type = MouseEventType::leftMouseDown;
    injector->post(down);
    ASSERT_EQ(readButtons(false, 1), std::vector<int32_t>{1});

    // The destructor runs on its own thread so that this one can go on reading meanwhile; called
    // here, it would be over before the next read.
    std::thread ending([&injector] { injector.reset(); });
    const auto after = readButtons(true, 0);
    ending.join();
    ::close(fd);
    EXPECT_EQ(after, std::vector<int32_t>{0});
}

} // namespace
} // namespace velto
