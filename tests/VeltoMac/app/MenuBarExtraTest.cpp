#include "VeltoMac/app/MenuBarExtra.h"

#include "VeltoMac/app/VeltoMacApp.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/MenuBarExtraFixture.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QTemporaryDir>
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <set>

// Xlib's macros (None, Bool) would break the headers above.
#include "tests/VeltoMac/app/FakeXEmbedTray.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status // the hub's type of that name is used below

namespace velto {
namespace {

using Status = VeltoServer::Status;

using test::Extra;

TEST(MenuBarExtraTest, IconFollowsTheStatus) {
    VELTO_REQUIRE_DISPLAY();
    Extra e;
    struct Case {
        Status status;
        QString symbol;
    };
    const Case cases[] = {
        {Status::pairing("AB-CD"), "MenuBarPairing"}, {Status::connected("phone"), "MenuBarConnected"},
        {Status::failed({}), "MenuBarFailed"},        {Status::idle(), "MenuBarListening"},
        {Status::listening(), "MenuBarListening"},
    };
    // Each image on a dark panel in the light ink, and under it on a light panel in the dark ink.
    QImage sheet(5 * 72, 144, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(QColor("#2b2d31"));
    QPainter(&sheet).fillRect(0, 72, sheet.width(), 72, QColor("#ececec"));
    std::set<QByteArray> distinct;
    int column = 0;
    for (const auto& c : cases) {
        e.bridge.apply({.status = c.status});
        EXPECT_EQ(e.extra.symbol(), c.symbol);
        EXPECT_EQ(QString(VeltoMacApp::menuBarSymbol(c.status)), c.symbol);
        // The tray shows the asset drawn for that status.
        const QImage shown = e.extra.tray().icon().pixmap(22, 22).toImage().convertToFormat(
            QImage::Format_ARGB32_Premultiplied);
        EXPECT_EQ(shown, MenuBarExtra::render(c.symbol, 22)) << c.symbol.toStdString();
        const QImage big = MenuBarExtra::render(c.symbol, 64);
        EXPECT_GT(big.pixelColor(32, 32).alpha() + big.pixelColor(32, 15).alpha(), 0) << "nothing drawn";
        distinct.insert(QByteArray(reinterpret_cast<const char*>(big.constBits()), int(big.sizeInBytes())));
        QPainter painter(&sheet);
        painter.drawImage(column * 72 + 4, 4, big);
        painter.drawImage(column++ * 72 + 4, 76, MenuBarExtra::render(c.symbol, 64, MenuBarExtra::darkInk()));
    }
    EXPECT_EQ(distinct.size(), 4u); // idle and listening share one image
    test::saveScreenshot(sheet, "tray-icons");
}

// The desktop's XSETTINGS manager: owns the settings selection and rewrites its settings, as it does when the
// user picks another theme.
class FakeXSettingsManager {
public:
    explicit FakeXSettingsManager(const std::string& display) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) return;
        const int screen = DefaultScreen(dpy_);
        window_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, screen), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(dpy_, XInternAtom(dpy_, ("_XSETTINGS_S" + std::to_string(screen)).c_str(), False),
                           window_, CurrentTime);
        changeTheme();
    }
    ~FakeXSettingsManager() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    // The settings afresh with the next serial (none of them read here).
    void changeTheme() {
        // Byte order (LSB first), padding, serial, count of settings.
        const uint32_t serial = serial_++;
        unsigned char blob[12] = {0, 0, 0, 0};
        std::memcpy(blob + 4, &serial, 4);
        XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_XSETTINGS_SETTINGS", False),
                        XInternAtom(dpy_, "_XSETTINGS_SETTINGS", False), 8, PropModeReplace, blob, 12);
        XFlush(dpy_);
    }

private:
    Display* dpy_ = nullptr;
    Window window_ = 0;
    uint32_t serial_ = 0;
};

TEST(MenuBarExtraTest, PanelWindowGrowsNoFurtherThanTheScreenAndScrolls) {
    VELTO_REQUIRE_DISPLAY();
    Extra e;
    e.bridge.apply({.status = Status::listening()});
    e.extra.install();
    ASSERT_FALSE(e.extra.hasTrayHost());
    QQuickView& panel = e.extra.panel();
    ASSERT_TRUE(test::spinUntil([&] { return panel.isExposed(); }));
    panel.setPosition(200, 400);
    test::spin(50);

    // Taller than the test screen's 800 pixels.
    e.bridge.apply(test::everythingInThePanel());
    QQuickItem* frame = panel.rootObject();
    ASSERT_TRUE(frame);
    const QRect area = panel.screen()->availableGeometry();
    EXPECT_TRUE(test::spinUntil([&] { return frame->property("interactive").toBool(); })) << "it scrolls";
    EXPECT_GT(frame->property("contentHeight").toReal(), area.height());
    EXPECT_LE(panel.height(), area.height());
    EXPECT_TRUE(test::spinUntil([&] { return panel.geometry().bottom() <= area.bottom(); }))
        << "the panel reaches down to " << panel.geometry().bottom();
    EXPECT_GE(panel.geometry().top(), area.top());
    test::saveScreenshot(panel.grabWindow(), "panel-window-everything");

    // Scrolled to its end, the footer shows.
    frame->setProperty("contentY", frame->property("contentHeight").toReal() - frame->height());
    test::spin(50);
    QQuickItem* quit = frame->findChild<QQuickItem*>("app.quit");
    ASSERT_TRUE(quit);
    EXPECT_LE(quit->mapToScene({0, quit->height()}).y(), panel.height());
    test::saveScreenshot(panel.grabWindow(), "panel-window-everything-end");
    panel.hide();
}

TEST(MenuBarExtraTest, WithoutATrayThePanelIsAWindowUntilATrayTurnsUp) {
    VELTO_REQUIRE_DISPLAY();
    Extra e;
    e.bridge.apply({.status = Status::listening()});
    e.extra.install();
    ASSERT_FALSE(e.extra.hasTrayHost());
    EXPECT_TRUE(test::spinUntil([&] { return e.extra.panel().isExposed(); }));
    EXPECT_FALSE(e.extra.panel().flags().testFlag(Qt::FramelessWindowHint)); // a normal, decorated window
    EXPECT_EQ(e.extra.panel().title(), "Velto");
    test::saveScreenshot(e.extra.panel().grabWindow(), "panel-window-without-tray");

    FakeXEmbedTray tray(test::appDisplay());
    EXPECT_TRUE(test::spinUntil([&] { return e.extra.hasTrayHost(); }, 8000));
    EXPECT_TRUE(test::spinUntil([&] { return tray.dockRequested(); }, 8000))
        << "the icon never asked to dock";
    EXPECT_TRUE(e.extra.panel().flags().testFlag(Qt::FramelessWindowHint)); // back to a popup
    e.extra.panel().hide();
}

// The window manager's close (its title bar's close button): WM_DELETE_WINDOW sent to the window.
void closeAsTheWindowManagerDoes(const std::string& display, WId window) {
    Display* dpy = XOpenDisplay(display.c_str());
    ASSERT_TRUE(dpy);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = Window(window);
    event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, Window(window), False, NoEventMask, &event);
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

// Without a tray the panel's window is all there is of Velto: closing it quits, rather than leave Velto
// running with nothing on screen.
TEST(MenuBarExtraTest, ClosingThePanelsWindowWithoutATrayQuits) {
    VELTO_REQUIRE_DISPLAY();
    ASSERT_TRUE(test::spinUntil([] { return TrayHostWatch::xembedTray() == 0; }));
    Extra e;
    e.bridge.apply({.status = Status::listening()});
    int quits = 0;
    QObject::connect(&e.bridge, &HubBridge::quitRequested, [&] { ++quits; });
    e.extra.install();
    ASSERT_FALSE(e.extra.hasTrayHost());
    QQuickView& panel = e.extra.panel();
    ASSERT_TRUE(test::spinUntil([&] { return panel.isExposed(); }));
    closeAsTheWindowManagerDoes(test::appDisplay(), panel.winId());
    EXPECT_TRUE(test::spinUntil([&] { return quits == 1; }));
}

// The key pressed and let go on the display, as a keyboard does.
void pressKey(const std::string& display, KeySym key) {
    Display* dpy = XOpenDisplay(display.c_str());
    ASSERT_TRUE(dpy);
    const KeyCode code = XKeysymToKeycode(dpy, key);
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

// Whether the panel is on screen as the popup under the icon.
bool popupUnder(const QQuickView& panel, const QRect& icon) {
    const QRect at = panel.geometry();
    return panel.isVisible() && std::abs(at.center().x() - icon.center().x()) <= 2 &&
           at.top() > icon.bottom() && at.top() < icon.bottom() + 40;
}

// A tray that turns up while the user has the panel open as a window (Velto started again from the menu):
// the panel becomes the popup, under the icon once the tray has put the icon in its place, not where the icon
// stood before. Escape puts it away.
TEST(MenuBarExtraTest, APanelOpenWhenATrayTurnsUpGoesUnderTheIconAndEscapeClosesIt) {
    VELTO_REQUIRE_DISPLAY();
    // The tray of a test before has gone.
    ASSERT_TRUE(test::spinUntil([] { return TrayHostWatch::xembedTray() == 0; }));
    Extra e;
    e.bridge.apply({.status = Status::listening()});
    e.extra.install();
    ASSERT_FALSE(e.extra.hasTrayHost());
    QQuickView& panel = e.extra.panel();
    ASSERT_TRUE(test::spinUntil([&] { return panel.isExposed(); }));
    e.extra.showPanel();

    FakeXEmbedTray tray(test::appDisplay(), QColor("#2b2d31"));
    ASSERT_TRUE(test::spinUntil([&] { return e.extra.hasTrayHost() && tray.dockRequested(); }, 8000));
    const auto icon = [&] { return e.extra.tray().geometry(); };
    ASSERT_TRUE(test::spinUntil([&] { return icon().topLeft() == tray.iconPosition(); }, 8000));
    EXPECT_TRUE(test::spinUntil([&] { return popupUnder(panel, icon()); }, 8000))
        << "the panel stands at " << panel.x() << ", " << panel.y() << "; the icon at " << icon().x() << ", "
        << icon().y();
    test::saveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0, 300, 0, 700, 500).toImage(),
                         "panel-under-tray-icon");

    ASSERT_TRUE(test::spinUntil([&] { return panel.isActive(); }));
    pressKey(test::appDisplay(), XK_Escape);
    EXPECT_TRUE(test::spinUntil([&] { return !panel.isVisible(); }));
}

// The whole screen, as the user sees it.
QImage screen() {
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}

// A tray that goes (its panel restarts or crashes) takes the icon with it: the panel comes back as the
// window, as at a start without a tray, until a tray comes again and the window that stood in for the icon
// goes.
TEST(MenuBarExtraTest, ATrayThatGoesGivesTheWindowBackUntilATrayComesAgain) {
    VELTO_REQUIRE_DISPLAY();
    ASSERT_TRUE(test::spinUntil([] { return TrayHostWatch::xembedTray() == 0; }));
    const QColor dark("#2b2d31");
    auto tray = std::make_unique<FakeXEmbedTray>(test::appDisplay(), dark);
    Extra e;
    e.bridge.apply({.status = Status::listening()});
    e.extra.install();
    ASSERT_TRUE(e.extra.hasTrayHost());
    QQuickView& panel = e.extra.panel();
    const auto icon = [&] { return e.extra.tray().geometry(); };
    ASSERT_TRUE(test::spinUntil(
        [&] { return tray->dockRequested() && icon().topLeft() == tray->iconPosition(); }, 8000));
    test::spin(300);
    EXPECT_FALSE(panel.isVisible());
    test::saveScreenshot(screen(), "tray-fallback-1-with-tray");

    tray.reset();
    EXPECT_TRUE(test::spinUntil([&] { return !e.extra.hasTrayHost() && panel.isExposed(); }, 8000))
        << "no icon and no window";
    EXPECT_FALSE(panel.flags().testFlag(Qt::FramelessWindowHint))
        << "the decorated window, as without a tray";
    test::spin(300);
    test::saveScreenshot(screen(), "tray-fallback-2-tray-gone");

    tray = std::make_unique<FakeXEmbedTray>(test::appDisplay(), dark);
    ASSERT_TRUE(test::spinUntil([&] { return e.extra.hasTrayHost() && tray->dockRequested(); }, 8000));
    ASSERT_TRUE(test::spinUntil([&] { return icon().topLeft() == tray->iconPosition(); }, 8000));
    EXPECT_TRUE(panel.flags().testFlag(Qt::FramelessWindowHint));
    test::spin(300);
    EXPECT_FALSE(panel.isVisible()) << "the window that stood in for the icon stays open";
    test::saveScreenshot(screen(), "tray-fallback-3-tray-back");
}

TEST(MenuBarExtraTest, IconReadsOnALightAndADarkTray) {
    VELTO_REQUIRE_DISPLAY();
    struct Case {
        const char* name;
        QColor panel;
        QColor ink;
    };
    const Case cases[] = {
        {"light", QColor("#ececec"), MenuBarExtra::darkInk()},
        {"dark", QColor("#2b2d31"), MenuBarExtra::lightInk()},
    };
    for (const auto& c : cases) {
        FakeXEmbedTray tray(test::appDisplay(), c.panel);
        Extra e;
        e.bridge.apply({.status = Status::listening()});
        e.extra.install();
        ASSERT_TRUE(e.extra.hasTrayHost()) << c.name;
        EXPECT_TRUE(test::spinUntil(
            [&] {
                return tray.dockRequested() && e.extra.tray().geometry().topLeft() == tray.iconPosition() &&
                       e.extra.ink() == c.ink;
            },
            8000))
            << c.name << ": the icon kept the ink " << e.extra.ink().name().toStdString();
        test::spin(300);
        const QImage picture = tray.panelPicture();
        test::saveScreenshot(picture, QString("tray-%1").arg(c.name));
        // Drawn where the tray put it, and standing out from the panel.
        EXPECT_GT(FakeXEmbedTray::iconContrast(picture, c.panel), 0.5) << c.name;
        e.extra.panel().hide();
    }
}

// Long after the icon was shown, the panel takes on another theme: the icon follows when the tray says its
// look changed, and when the desktop's theme changes, without waiting for a click.
TEST(MenuBarExtraTest, IconFollowsThePanelWhenItsLookChanges) {
    VELTO_REQUIRE_DISPLAY();
    const QColor dark("#2b2d31"), light("#ececec");
    FakeXSettingsManager settings(test::appDisplay());
    FakeXEmbedTray tray(test::appDisplay(), dark);
    Extra e;
    e.bridge.apply({.status = Status::listening()});
    e.extra.install();
    ASSERT_TRUE(test::spinUntil(
        [&] { return tray.dockRequested() && e.extra.ink() == MenuBarExtra::lightInk(); }, 8000));
    // Settled: nothing looks at the panel any more.
    ASSERT_TRUE(test::spinUntil([&] { return !e.extra.watchingPanelColour(); }, 20000));

    struct Case {
        const char* name;
        QColor panel;
        std::function<void()> change;
        QColor ink;
    };
    const Case cases[] = {
        {"the tray hints its new colours", light, [&] { tray.repaint(light, true); },
         MenuBarExtra::darkInk()},
        {"the desktop's theme changes", dark,
         [&] {
             tray.repaint(dark, false);
             settings.changeTheme();
         },
         MenuBarExtra::lightInk()},
    };
    for (const auto& c : cases) {
        c.change();
        EXPECT_TRUE(test::spinUntil([&] { return e.extra.ink() == c.ink; }, 5000))
            << c.name << ": the icon kept the ink " << e.extra.ink().name().toStdString();
        EXPECT_TRUE(test::spinUntil(
            [&] { return FakeXEmbedTray::iconContrast(tray.panelPicture(), c.panel) > 0.5; }, 5000))
            << c.name;
        test::saveScreenshot(tray.panelPicture(), QString("tray-after-%1").arg(c.panel.name().mid(1)));
        ASSERT_TRUE(test::spinUntil([&] { return !e.extra.watchingPanelColour(); }, 10000)) << c.name;
    }
}

TEST(MenuBarExtraTest, SymbolicThemeIconsForTraysThatRecolour) {
    // The host draws a "-symbolic" icon in its own panel colour by filling its shapes: an outline drawn
    // as a stroke would keep the asset's colour, so every shape is filled in the text colour.
    for (const char* symbol : {"MenuBarListening", "MenuBarPairing", "MenuBarConnected", "MenuBarFailed"}) {
        QFile asset(QString(":/velto/icons/%1.svg").arg(symbol));
        ASSERT_TRUE(asset.open(QIODevice::ReadOnly)) << symbol;
        const QByteArray svg = asset.readAll();
        EXPECT_FALSE(svg.contains("stroke")) << symbol;
        EXPECT_FALSE(svg.contains("fill=\"none\"")) << symbol;
        EXPECT_FALSE(svg.contains("<line")) << symbol;
    }
    EXPECT_EQ(MenuBarExtra::themeName("MenuBarListening"), "velto-tray-listening-symbolic");

    // Put where hosts look (the user's hicolor theme), written again only when changed.
    QTemporaryDir data;
    ASSERT_TRUE(MenuBarExtra::installThemeIcons(data.path()));
    const QString file = data.path() + "/icons/hicolor/symbolic/apps/velto-tray-pairing-symbolic.svg";
    ASSERT_TRUE(QFile::exists(file));
    const QDateTime written = QFileInfo(file).lastModified();
    test::spin(20);
    ASSERT_TRUE(MenuBarExtra::installThemeIcons(data.path()));
    EXPECT_EQ(QFileInfo(file).lastModified(), written);
    // Nowhere to put them: said, not hidden.
    EXPECT_FALSE(MenuBarExtra::installThemeIcons(QString()));
    EXPECT_FALSE(MenuBarExtra::installThemeIcons("/proc/velto-no-such-folder"));

    // The icon carries the name for the host and draws its own pixmaps in the ink it is given.
    const QIcon named =
        MenuBarExtra::icon("MenuBarPairing", MenuBarExtra::darkInk(), "velto-tray-pairing-symbolic");
    EXPECT_EQ(named.name(), "velto-tray-pairing-symbolic");
    EXPECT_EQ(named.pixmap(22, 22).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
              MenuBarExtra::render("MenuBarPairing", 22, MenuBarExtra::darkInk()));
    EXPECT_TRUE(MenuBarExtra::icon("MenuBarPairing", MenuBarExtra::lightInk()).name().isEmpty());
}

} // namespace
} // namespace velto
