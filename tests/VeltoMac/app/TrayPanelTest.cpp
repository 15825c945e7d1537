// The panel a click in a StatusNotifier host's tray opens: where the host says the icon is, as tall as that
// screen has room for, and again after Escape put it away; with no window manager and under openbox.

#include "VeltoMac/app/MenuBarExtra.h"
#include "VeltoMac/app/TrayHostWatch.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/MenuBarExtraFixture.h"
#include "tests/VeltoMac/app/StandInTrayWatcher.h"
#include "tests/support/OpenboxWindowManager.h"
#include "tests/support/XTestKeyboard.h"

#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

// Xlib's macros break Qt's and gtest's headers, so Xlib comes last.
// clang-format off
#include <X11/keysym.h>
// clang-format on

namespace velto {
namespace {

using Status = VeltoServer::Status;

// The scene with a watcher whose host shows the icon, registered; and the user's keyboard and pointer.
struct HostedScene : test::TrayScene {
    HostedScene()
        : watcher(bus.address.toStdString(), true) {}
    // False when the icon never got to the host.
    bool install() {
        e.extra.install();
        return test::spinUntil([&] { return watcher.items().size() == 1; });
    }
    bool click(QPoint at) { return activate(watcher.items().front(), at.x(), at.y()); }
    bool pressEscape() {
        QQuickView& panel = e.extra.panel();
        if (!test::spinUntil([&] { return panel.isActive(); })) return false;
        keyboard.set(XK_Escape, true);
        keyboard.set(XK_Escape, false);
        return test::spinUntil([&] { return !panel.isVisible(); });
    }
    // Shown, and still there a moment later (not put away by a late word of the last one).
    bool shows() {
        QQuickView& panel = e.extra.panel();
        if (!test::spinUntil([&] { return panel.isExposed(); })) return false;
        test::spin(500);
        return panel.isVisible() && panel.isExposed();
    }

    test::StandInTrayWatcher watcher;
    test::XTestKeyboard keyboard{test::appDisplay()};
};

// Where the panel stands, for a message.
std::string at(const QRect& r) {
    return std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" + std::to_string(r.x()) + "+" +
           std::to_string(r.y());
}

// A click in the tray, wherever the pointer is, opens the panel at the point the host gives: below a tray at
// the top of the screen, above one at its bottom, on the screen either way. Escape puts it away, and the next
// click brings it back.
TEST(TrayPanelTest, OpensWhereTheHostSaysAndComesBackAfterEscape) {
    VELTO_REQUIRE_DISPLAY();
    ASSERT_TRUE(test::spinUntil([] { return TrayHostWatch::xembedTray() == 0; }));
    struct Case {
        const char* where;
        QPoint click;
        bool below;
    };
    const Case cases[] = {
        {"a tray at the top right", {1250, 12}, true},
        {"a tray at the bottom left", {20, 790}, false},
        {"a tray at the top left", {30, 14}, true},
    };
    for (const bool withWindowManager : {false, true}) {
        SCOPED_TRACE(withWindowManager ? "under openbox" : "without a window manager");
        std::optional<test::OpenboxWindowManager> openbox;
        if (withWindowManager) {
            openbox.emplace(test::appDisplay());
            if (!openbox->isRunning()) GTEST_SKIP() << openbox->failure();
        }
        HostedScene scene;
        if (scene.bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
        ASSERT_TRUE(scene.watcher.running());
        ASSERT_TRUE(scene.install());
        QQuickView& panel = scene.e.extra.panel();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.where);
            // The pointer far from the tray, as after a click through a host that moved it (or on the
            // keyboard).
            scene.keyboard.pointAt(640, 400);
            ASSERT_TRUE(scene.click(c.click));
            ASSERT_TRUE(scene.shows()) << "no panel";
            const QRect area = panel.screen()->availableGeometry();
            const QRect shown = panel.geometry();
            EXPECT_TRUE(area.contains(shown)) << at(shown) << " is not within " << at(area);
            EXPECT_LE(shown.left(), c.click.x());
            EXPECT_GE(shown.right(), c.click.x());
            if (c.below) {
                EXPECT_GE(shown.top(), c.click.y()) << at(shown);
                EXPECT_LE(shown.top(), c.click.y() + 24) << at(shown);
            } else {
                EXPECT_LE(shown.bottom(), c.click.y()) << at(shown);
                EXPECT_GE(shown.bottom(), c.click.y() - 24) << at(shown);
            }
            ASSERT_TRUE(scene.pressEscape()) << "Escape did not put the panel away";
            ASSERT_TRUE(scene.click(c.click));
            EXPECT_TRUE(scene.shows()) << "the click after Escape did not bring the panel back";
            EXPECT_EQ(panel.geometry(), shown);
            ASSERT_TRUE(scene.pressEscape());
        }
    }
}

// The panel uses the whole height of the screen's room wherever the tray is (here in a panel down the
// screen's right edge, clicked at its middle), and scrolls only what is taller than that.
TEST(TrayPanelTest, IsAsTallAsTheScreenHasRoomForAndScrollsOnlyPastIt) {
    VELTO_REQUIRE_DISPLAY();
    ASSERT_TRUE(test::spinUntil([] { return TrayHostWatch::xembedTray() == 0; }));
    HostedScene scene;
    if (scene.bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    ASSERT_TRUE(scene.watcher.running());
    ASSERT_TRUE(scene.install());
    QQuickView& panel = scene.e.extra.panel();
    const QPoint click(1268, 400);
    scene.keyboard.pointAt(click.x(), click.y());

    HubReading pairing;
    pairing.status = Status::pairing("BVXF-VQGB-7GH7-G3M5-R897");
    pairing.permissionGranted = false;
    struct Case {
        const char* name;
        HubReading reading;
    };
    // The second taller than the test screen.
    const Case cases[] = {{"pairing", pairing}, {"everything", test::everythingInThePanel()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scene.e.bridge.apply(c.reading);
        ASSERT_TRUE(scene.click(click));
        ASSERT_TRUE(scene.shows());
        QQuickItem* frame = panel.rootObject();
        ASSERT_TRUE(frame);
        const QRect area = panel.screen()->availableGeometry();
        const qreal content = frame->property("contentHeight").toReal();
        const QRect shown = panel.geometry();
        EXPECT_TRUE(area.contains(shown)) << at(shown) << " is not within " << at(area);
        if (content <= area.height() - 12) {
            EXPECT_FALSE(frame->property("interactive").toBool()) << "it scrolls what fits";
            EXPECT_EQ(shown.height(), qRound(content)) << "cut short";
        } else {
            EXPECT_TRUE(frame->property("interactive").toBool()) << "it cannot scroll to the end";
            EXPECT_GE(shown.height(), area.height() - 12) << "the screen had more room";
        }
        test::saveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
                             QString("tray-panel-right-edge-%1").arg(c.name));
        scene.e.extra.hidePanel();
        ASSERT_TRUE(test::spinUntil([&] { return !panel.isVisible(); }));
    }
}

} // namespace
} // namespace velto
