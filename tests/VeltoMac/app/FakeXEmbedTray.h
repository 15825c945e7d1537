#pragma once

// A minimal real XEmbed tray on a display of the test's, for the tray icon's tests.
// Xlib's macros (None, Bool, Status) break Qt's and gtest's headers: include this last.

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QPoint>
#include <QScreen>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace velto {

inline double luminance(QColor c) {
    return 0.2126 * c.redF() + 0.7152 * c.greenF() + 0.0722 * c.blueF();
}

// A minimal XEmbed tray: owns the tray selection, announces itself and records dock requests. Given a
// panel colour it also embeds the icon that asks, in a panel of that colour on screen, as trays do.
class FakeXEmbedTray {
public:
    explicit FakeXEmbedTray(const std::string& display, std::optional<QColor> panel = std::nullopt)
        : panelColour_(panel) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) return;
        const int screen = DefaultScreen(dpy_);
        window_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, screen), 0, 0, 1, 1, 0, 0, 0);
        if (panelColour_) {
            panel_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, screen), kPanelX, 0, 120, 32, 0, 0,
                                         panelColour_->rgb() & 0xffffff);
            XSetWindowAttributes attributes{};
            attributes.override_redirect = True;
            XChangeWindowAttributes(dpy_, panel_, CWOverrideRedirect, &attributes);
            XMapRaised(dpy_, panel_);
        }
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
        if (dpy_) XCloseDisplay(dpy_); // takes the panel and the selection with it
    }
    // True once a client asked to be docked.
    bool dockRequested() {
        while (dpy_ && XPending(dpy_)) {
            XEvent event;
            XNextEvent(dpy_, &event);
            if (event.type == ClientMessage && event.xclient.message_type == opcode_ &&
                event.xclient.data.l[1] == 0 /* SYSTEM_TRAY_REQUEST_DOCK */) {
                docked_ = true;
                if (panel_) embed(Window(event.xclient.data.l[2]));
            }
        }
        return docked_;
    }
    // Where an embedded icon stands on screen.
    QPoint iconPosition() const { return {kPanelX + kIconX, kIconY}; }
    // A new style, as a panel takes on a theme: it draws itself and its icons afresh in the new colour and,
    // when `hint`, tells its icons the new colours as trays do.
    void repaint(QColor panel, bool hint) {
        XSetWindowBackground(dpy_, panel_, panel.rgb() & 0xffffff);
        XClearArea(dpy_, panel_, 0, 0, 0, 0, True);
        if (icon_) XClearArea(dpy_, icon_, 0, 0, 0, 0, True);
        if (hint) {
            // Foreground, error, warning and success, each as red, green and blue of 16 bits.
            const bool light = luminance(panel) > 0.5;
            std::vector<long> colours(12, light ? 0x2000 : 0xf000);
            XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_SYSTEM_TRAY_COLORS", False), XA_CARDINAL,
                            32, PropModeReplace, reinterpret_cast<unsigned char*>(colours.data()),
                            int(colours.size()));
        }
        XFlush(dpy_);
    }
    // How far the embedded icon stands out from a panel of that colour in its picture.
    static double iconContrast(const QImage& picture, QColor panel) {
        double strongest = 0;
        for (int y = kIconY; y < kIconY + 22; ++y)
            for (int x = kIconX; x < kIconX + 22; ++x)
                strongest =
                    std::max(strongest, std::abs(luminance(picture.pixelColor(x, y)) - luminance(panel)));
        return strongest;
    }
    // The panel with whatever it holds, as on screen.
    QImage panelPicture() const {
        return panel_ ? QGuiApplication::primaryScreen()->grabWindow(panel_).toImage() : QImage();
    }

private:
    void embed(Window icon) {
        icon_ = icon;
        // In the save set, the icon outlives this tray as trays promise: it goes back to the root window.
        XAddToSaveSet(dpy_, icon);
        XReparentWindow(dpy_, icon, panel_, kIconX, kIconY);
        XMapWindow(dpy_, icon);
        XEvent notify{};
        notify.xclient.type = ClientMessage;
        notify.xclient.window = icon;
        notify.xclient.message_type = XInternAtom(dpy_, "_XEMBED", False);
        notify.xclient.format = 32;
        notify.xclient.data.l[0] = CurrentTime;
        notify.xclient.data.l[1] = 0; // XEMBED_EMBEDDED_NOTIFY
        notify.xclient.data.l[3] = long(panel_);
        XSendEvent(dpy_, icon, False, NoEventMask, &notify);
        XFlush(dpy_);
    }

public:
    static constexpr int kPanelX = 600;
    static constexpr int kIconX = 49;
    static constexpr int kIconY = 5;

private:
    std::optional<QColor> panelColour_;
    Window panel_ = 0;
    Window icon_ = 0;
    Display* dpy_ = nullptr;
    Window window_ = 0;
    Atom selection_ = 0;
    Atom opcode_ = 0;
    bool docked_ = false;
};

} // namespace velto
