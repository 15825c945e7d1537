#include "VeltoMac/app/MenuBarExtra.h"

#include "VeltoMac/app/HubBridge.h"
#include "VeltoMac/app/PairingArtworkItem.h"
#include "VeltoMac/app/SymbolImageProvider.h"
#include "VeltoMac/app/VeltoMacApp.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"

#include <QPainter>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <gtest/gtest.h>
#include <set>

// Xlib's macros (None, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status // the hub's type of that name is used below

namespace velto {
namespace {

using Status = VeltoServer::Status;

struct Extra {
    Extra() {
        engine.addImageProvider("symbol", new SymbolImageProvider);
        qmlRegisterType<PairingArtworkItem>("Velto", 1, 0, "PairingArtwork");
        engine.rootContext()->setContextProperty("hub", &bridge);
    }
    HubBridge bridge{nullptr};
    QQmlEngine engine;
    MenuBarExtra extra{bridge, engine};
};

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
    QImage sheet(5 * 72, 72, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(QColor("#2b2d31"));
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
        QPainter(&sheet).drawImage(column++ * 72 + 4, 4, big);
    }
    EXPECT_EQ(distinct.size(), 4u); // idle and listening share one image
    test::saveScreenshot(sheet, "tray-icons");
}

// A minimal XEmbed tray: owns the tray selection, announces itself and records dock requests.
class FakeXEmbedTray {
public:
    explicit FakeXEmbedTray(const std::string& display) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) return;
        const int screen = DefaultScreen(dpy_);
        window_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, screen), 0, 0, 1, 1, 0, 0, 0);
        selection_ = XInternAtom(dpy_, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
        opcode_ = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_OPCODE", False);
        XSetSelectionOwner(dpy_, selection_, window_, CurrentTime);
        XEvent manager{};
        manager.xclient.type = ClientMessage;
        manager.xclient.window = RootWindow(dpy_, screen);
        manager.xclient.message_type = XInternAtom(dpy_, "MANAGER", False);
        manager.xclient.format = 32;
        manager.xclient.data.l[0] = CurrentTime;
        manager.xclient.data.l[1] = long(selection_);
        manager.xclient.data.l[2] = long(window_);
        XSendEvent(dpy_, RootWindow(dpy_, screen), False, StructureNotifyMask, &manager);
        XFlush(dpy_);
    }
    ~FakeXEmbedTray() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    // True once a client asked to be docked.
    bool dockRequested() {
        while (dpy_ && XPending(dpy_)) {
            XEvent event;
            XNextEvent(dpy_, &event);
            if (event.type == ClientMessage && event.xclient.message_type == opcode_ &&
                event.xclient.data.l[1] == 0 /* SYSTEM_TRAY_REQUEST_DOCK */)
                docked_ = true;
        }
        return docked_;
    }

private:
    Display* dpy_ = nullptr;
    Window window_ = 0;
    Atom selection_ = 0;
    Atom opcode_ = 0;
    bool docked_ = false;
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

    // Every warning, a pairing code and the health lines: taller than the test screen's 800 pixels.
    HubReading everything;
    everything.status = Status::pairing("BVXF-VQGB-7GH7-G3M5-R897-BVXF-VQGB-7GH7-G3M5-R897-BVXF-VQGB-7GH7");
    everything.permissionGranted = false;
    everything.localNetworkBlocked = true;
    everything.cableFallbackApplies = true;
    everything.missingFeatures = {"the trackpad dock", "link reporting"};
    everything.linkVerdict = LinkDoctor::Verdict(LinkDoctor::PhoneCappedAtThirty{});
    everything.health = {"Accessibility MISSING - the cursor cannot move",
                         "Keychain: legacy file (pairings may be lost on update)"};
    e.bridge.apply(everything);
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

} // namespace
} // namespace velto
