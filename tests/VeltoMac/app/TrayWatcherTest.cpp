// The icon with StatusNotifier watchers that answer late, have no host, or leave before they answer: a real
// watcher on a private bus (a stand-in served by GDBus on a thread of its own), the menu-bar extra as the
// application makes it, its icon on that bus.

#include "VeltoCore/base/VeltoLog.h"
#include "VeltoMac/app/MenuBarExtra.h"
#include "VeltoMac/app/TrayHostWatch.h"
#include "VeltoMac/app/TrayIcon.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/GuiThreadStall.h"
#include "tests/VeltoMac/app/MenuBarExtraFixture.h"
#include "tests/VeltoMac/app/StandInTrayWatcher.h"
#include "tests/support/CapturingLogSink.h"

#include <QQuickView>
#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <signal.h>
#include <vector>

// Xlib's macros break Qt's and gtest's headers, so Xlib comes last.
#include "tests/VeltoMac/app/FakeXEmbedTray.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::TrayScene;

bool said(const std::vector<std::string>& lines, const char* words) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(words) != std::string::npos; });
}

bool trayFree() {
    // The tray of a test before has gone.
    return test::spinUntil([] { return TrayHostWatch::xembedTray() == 0; });
}

// A watcher that answers every call long after the call's own timeout (kded while plasmashell starts on a
// busy machine: 30 s against libdbus's 25 s, here scaled down through the icon's call timeout): the late
// answer is no refusal. The icon stays in the tray meanwhile, no window comes, and the watcher takes the icon
// in the end, registered once: the late call is waited for, not sent again. The wait is said in the hub's
// log, where the user looks, too.
TEST(TrayWatcherTest, AWatcherThatAnswersAfterTheCallsTimeoutGetsTheIcon) {
    VELTO_REQUIRE_DISPLAY();
    ASSERT_TRUE(trayFree());
    test::ScopedLogCapture log;
    auto hubLines = std::make_shared<std::vector<std::string>>();
    auto hubLock = std::make_shared<std::mutex>();
    setHubLog([hubLines, hubLock](const std::string& line) {
        std::lock_guard lock(*hubLock);
        hubLines->push_back(line);
    });
    struct Uninstall {
        ~Uninstall() { setHubLog(nullptr); }
    } uninstall;
    constexpr auto timeout = 1000ms;
    TrayScene scene(timeout);
    if (scene.bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    test::StandInTrayWatcher watcher(scene.bus.address.toStdString(), true, 2500ms);
    ASSERT_TRUE(watcher.running());

    scene.e.extra.install();
    EXPECT_TRUE(test::spinUntil([&] { return scene.e.extra.tray().place() == TrayIcon::Place::bus; }));
    scene.places.clear();
    ASSERT_TRUE(test::spinUntil([&] { return !watcher.items().empty(); }, 30000))
        << "the watcher never answered";
    EXPECT_TRUE(test::spinUntil([&] { return said(log->texts("tray"), "took the icon"); }, 30000))
        << "the watcher's answer was never taken";
    ASSERT_EQ(watcher.items().size(), 1u);
    // The host shows what the item offers.
    EXPECT_EQ(scene.hostReads(watcher.items().front()).value("Id").toString(), "velto");
    test::spin(500);
    EXPECT_EQ(scene.e.extra.tray().place(), TrayIcon::Place::bus);
    EXPECT_TRUE(scene.places.empty()) << "the icon left the tray while the watcher was slow";
    EXPECT_FALSE(scene.e.extra.panel().isVisible()) << "the window came while the watcher was slow";
    // Said while it waited, and when the answer came.
    EXPECT_TRUE(said(log->texts("tray"), "has not answered")) << "nothing said of the wait";
    {
        std::lock_guard lock(*hubLock);
        EXPECT_TRUE(said(*hubLines, "has not answered")) << "the hub log says nothing of the wait";
        EXPECT_TRUE(said(*hubLines, "took the icon")) << "the hub log says nothing of the answer";
    }
    EXPECT_EQ(watcher.registrationsAsked(), 1) << "the late registration was sent again";
}

// A slow watcher that leaves before it answers: the wait ends with it, and the window comes at once.
TEST(TrayWatcherTest, AWatcherThatLeavesBeforeItAnswersGivesTheWindow) {
    VELTO_REQUIRE_DISPLAY();
    ASSERT_TRUE(trayFree());
    TrayScene scene;
    if (scene.bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    auto watcher =
        std::make_unique<test::StandInTrayWatcher>(scene.bus.address.toStdString(), true, 600'000ms);
    ASSERT_TRUE(watcher->running());
    scene.e.extra.install();
    ASSERT_TRUE(test::spinUntil([&] { return watcher->registrationsAsked() == 1; }));
    EXPECT_TRUE(scene.e.extra.hasTrayHost());
    watcher.reset();
    EXPECT_TRUE(test::spinUntil([&] { return scene.panelIsTheWindow(); }, 10000)) << "no icon and no window";
}

// A watcher with no host (kded running without a visible tray, a tray applet removed) is no tray: the panel
// is the window until a host registers, and the icon waits registered for it. When the host goes, the window
// is back.
TEST(TrayWatcherTest, AWatcherWithoutAHostIsNoTray) {
    VELTO_REQUIRE_DISPLAY();
    ASSERT_TRUE(trayFree());
    TrayScene scene;
    if (scene.bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    test::StandInTrayWatcher watcher(scene.bus.address.toStdString(), false);
    ASSERT_TRUE(watcher.running());

    scene.e.extra.install();
    EXPECT_TRUE(test::spinUntil([&] { return scene.panelIsTheWindow(); })) << "a tray without a host";
    EXPECT_TRUE(test::spinUntil([&] { return watcher.items().size() == 1; })) << "the icon is not registered";
    test::saveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "tray-watcher-no-host");

    watcher.setHost(true);
    EXPECT_TRUE(test::spinUntil([&] { return scene.e.extra.hasTrayHost(); }))
        << "the host came: still no tray";
    EXPECT_TRUE(scene.e.extra.panel().flags().testFlag(Qt::FramelessWindowHint)) << "not the popup";
    EXPECT_EQ(scene.e.extra.tray().place(), TrayIcon::Place::bus);

    watcher.setHost(false);
    EXPECT_TRUE(test::spinUntil([&] { return scene.panelIsTheWindow(); })) << "the host went: no window";
    EXPECT_EQ(watcher.registrationsAsked(), 1) << "registered again for the same watcher";
}

// The match rules the bus keeps for all its connections (this process's, the test's own stand-ins'), as the
// bus reports them.
QStringList matchRules(test::PrivateBus& bus) {
    QDBusMessage ask = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus.Debug.Stats", "GetAllMatchRules");
    const QDBusMessage reply = bus.connect("velto-test-rules").call(ask, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    QMap<QString, QStringList> all;
    reply.arguments().first().value<QDBusArgument>() >> all;
    QStringList rules;
    for (const QStringList& connection : all)
        rules += connection;
    return rules;
}

// A session bus that stops answering (its daemon stopped, as a desktop's bus busy or swapped out) while the
// icon is placed again (a tray manager turns up) and the panel is opened: the GUI thread waits on none of
// it. Nor does every other name change on the bus reach it: the names it follows are filtered by the bus.
TEST(TrayWatcherTest, ASessionBusThatStopsAnsweringHoldsNothingWhileTheIconIsPlaced) {
    VELTO_REQUIRE_DISPLAY();
    ASSERT_TRUE(trayFree());
    TrayScene scene;
    if (scene.bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    test::StandInTrayWatcher watcher(scene.bus.address.toStdString(), true);
    ASSERT_TRUE(watcher.running());
    test::GuiThread ui;
    scene.e.extra.install();
    ASSERT_TRUE(test::spinUntil(
        [&] { return watcher.items().size() == 1 && scene.e.extra.tray().place() == TrayIcon::Place::bus; }));

    const QStringList rules = matchRules(scene.bus);
    ASSERT_FALSE(rules.isEmpty()) << "the bus keeps no statistics";
    for (const QString& rule : rules)
        if (rule.contains("member='NameOwnerChanged'"))
            EXPECT_TRUE(rule.contains("arg0=") || rule.contains("arg0namespace="))
                << "every name change on the bus wakes the GUI thread: " << rule.toStdString();

    const pid_t daemon = scene.bus.dbus.pid();
    std::unique_ptr<FakeXEmbedTray> tray;
    EXPECT_TRUE(test::staysResponsive(
        ui, "the icon placed, session bus frozen", [&] { ::kill(daemon, SIGSTOP); },
        [&] { ::kill(daemon, SIGCONT); },
        [&](std::atomic<int>&) {
            tray = std::make_unique<FakeXEmbedTray>(test::appDisplay());
            scene.e.extra.tray().follow();
            scene.e.extra.showPanel(QPoint(600, 12));
        }))
        << "the GUI thread waited on the bus";
    EXPECT_EQ(scene.e.extra.tray().place(), TrayIcon::Place::bus);
}

} // namespace
} // namespace velto
