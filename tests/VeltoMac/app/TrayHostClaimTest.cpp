// A StatusNotifier watcher's word that a host shows the icon, against what shows it: kded's watcher says yes
// with no tray at all and never says a host came or went; a desktop's shell that is its own host says yes
// and holds no host name, but reads the icon to show it. Wherever no host is seen, the panel stays on screen
// as the window; where one is, the icon is in it and the panel is its popup.

#include "VeltoMac/app/MenuBarExtra.h"
#include "VeltoMac/app/TrayHostWatch.h"
#include "VeltoMac/app/TrayIcon.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/MenuBarExtraFixture.h"
#include "tests/VeltoMac/app/StandInTrayWatcher.h"

#include <QGuiApplication>
#include <QQuickView>
#include <QScreen>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::StandInTrayWatcher;
using test::TrayScene;

constexpr int kPastTheGrace = int(TrayIcon::kHostGrace.count()) + 5000;

bool trayFree() {
    return test::spinUntil([] { return TrayHostWatch::xembedTray() == 0; });
}

// Whether `holds` stays true for `milliseconds`, looked at as the events run.
bool stays(const std::function<bool()>& holds, int milliseconds) {
    for (int waited = 0; waited < milliseconds; waited += 100) {
        if (!holds()) return false;
        test::spin(100);
    }
    return holds();
}

// kded's watcher with no tray: the window, with the icon registered for the host that comes. A host that
// comes beside it past the grace (Plasma's tray on a slow login) gets the icon and the window that stood in
// for it goes, for good: nothing stays open that the user did not open. The host killed, the window is back,
// though the watcher says nothing of either; at each restart of the host it goes again. A panel the user
// opened meanwhile (Velto started again from the menu) stays open, as the host's popup.
TEST(TrayHostClaimTest, AWatcherThatClaimsAHostItDoesNotHaveLeavesTheWindowUntilOneComes) {
    VELTO_REQUIRE_DISPLAY();
    ASSERT_TRUE(trayFree());
    TrayScene scene;
    if (scene.bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    const std::string address = scene.bus.address.toStdString();
    StandInTrayWatcher kded(address, false, 0ms, StandInTrayWatcher::Answers::alwaysYes);
    ASSERT_TRUE(kded.running());
    QQuickView& panel = scene.e.extra.panel();

    scene.e.extra.install();
    EXPECT_TRUE(test::spinUntil([&] { return scene.panelIsTheWindow(); }, kPastTheGrace))
        << "nothing of Velto on screen";
    EXPECT_TRUE(test::spinUntil([&] { return kded.items().size() == 1; })) << "the icon is not registered";
    EXPECT_TRUE(stays([&] { return scene.panelIsTheWindow(); }, 1000)) << "the window went";
    test::saveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "tray-claimed-host-none");

    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE(restart);
        auto host = std::make_unique<test::StandInTrayHost>(address);
        ASSERT_TRUE(host->running());
        EXPECT_TRUE(test::spinUntil([&] { return scene.e.extra.hasTrayHost(); }))
            << "a host came: still no tray";
        EXPECT_EQ(scene.e.extra.tray().place(), TrayIcon::Place::bus);
        EXPECT_TRUE(panel.flags().testFlag(Qt::FramelessWindowHint)) << "not the popup";
        // Longer than a popup waits for its icon's place.
        EXPECT_TRUE(stays([&] { return !panel.isVisible(); }, 6000))
            << "the window that stood in for the icon is open again as the popup";

        host.reset();
        EXPECT_TRUE(test::spinUntil([&] { return scene.panelIsTheWindow(); })) << "the host went: no window";
    }

    scene.e.extra.showPanel();
    auto host = std::make_unique<test::StandInTrayHost>(address);
    ASSERT_TRUE(host->running());
    EXPECT_TRUE(test::spinUntil(
        [&] { return panel.isVisible() && panel.flags().testFlag(Qt::FramelessWindowHint); }, 10000))
        << "the panel the user opened did not come back as the popup";
    EXPECT_EQ(kded.registrationsAsked(), 1) << "registered again for the same watcher";
}

// kded's watcher starting while Velto shows its window (KDE programs started under another desktop) takes
// nothing away: no host shows the icon, so the window stays, not even gone for a moment.
TEST(TrayHostClaimTest, AWatcherThatClaimsAHostComingLaterLeavesTheWindowOnScreen) {
    VELTO_REQUIRE_DISPLAY();
    ASSERT_TRUE(trayFree());
    TrayScene scene;
    if (scene.bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    scene.e.extra.install();
    ASSERT_TRUE(test::spinUntil([&] { return scene.panelIsTheWindow(); })) << "no tray and no window";

    StandInTrayWatcher kded(scene.bus.address.toStdString(), false, 0ms,
                            StandInTrayWatcher::Answers::alwaysYes);
    ASSERT_TRUE(kded.running());
    EXPECT_TRUE(stays([&] { return scene.panelIsTheWindow() && kded.items().size() <= 1; }, kPastTheGrace))
        << "the window went";
    EXPECT_EQ(kded.items().size(), 1u) << "the icon is not registered";
}

// A shell that is its own host (its watcher says yes, no host name) reads the icon to show it: the icon is
// in it, and no window comes.
TEST(TrayHostClaimTest, AWatcherThatIsItsOwnHostGetsTheIcon) {
    VELTO_REQUIRE_DISPLAY();
    ASSERT_TRUE(trayFree());
    TrayScene scene;
    if (scene.bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    StandInTrayWatcher shell(scene.bus.address.toStdString(), true, 0ms,
                             StandInTrayWatcher::Answers::asItsOwnHost);
    ASSERT_TRUE(shell.running());

    scene.e.extra.install();
    EXPECT_TRUE(test::spinUntil([&] { return shell.items().size() == 1; })) << "the icon is not registered";
    EXPECT_TRUE(stays(
        [&] {
            return scene.e.extra.tray().place() == TrayIcon::Place::bus && !scene.e.extra.panel().isVisible();
        },
        kPastTheGrace))
        << "the icon left the shell, or the window came";
}

} // namespace
} // namespace velto
