/*
 * Emits changed() when a tray host may have come or gone, leaving the receiver to find out which.
 * Under X11 it learns this from events: start() listens on the root window and on the present
 * tray's window, and the event filter looks up the tray anew after each relevant event. A slow
 * timer, if the backstop is on, emits the same signal and is the only source without an X display.
 */
#include "VeltoMac/app/TrayHostWatch.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <X11/Xlib.h>
#include <string>
#include <xcb/xcb.h>

namespace velto {

namespace {

Display* qtDisplay() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

// Adds `mask` to what this client already asks of `window`, not in place of it.
void addEvents(Display* display, Window window, long mask) {
    // XSelectInput replaces this client's whole mask for the window, and the connection is Qt's:
    // without the old bits Qt would lose its own events from the root window.
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes))
        XSelectInput(display, window, attributes.your_event_mask | mask);
}

} // namespace

TrayHostWatch::TrayHostWatch(QObject* parent)
    : QObject(parent) {
    fallback_.setInterval(fallbackMilliseconds);
    fallback_.setTimerType(Qt::VeryCoarseTimer);
    connect(&fallback_, &QTimer::timeout, this, &TrayHostWatch::changed);
}

TrayHostWatch::~TrayHostWatch() {
    stop();
}

void TrayHostWatch::start() {
    if (watching_) return;
    watching_ = true;
    if (backstop_) fallback_.start();

    // An XEmbed tray announces itself to whoever listens for structure changes of the root window.
    if (Display* display = qtDisplay()) {
        const int screen = DefaultScreen(display);
        // False creates the atom if it does not exist yet, so it can be compared even when no tray
        // has run so far.
        managerAtom_ = uint32_t(XInternAtom(display, "MANAGER", False));
        selectionAtom_ =
            uint32_t(XInternAtom(display, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False));
        // Listening comes before the look-up of the owner, so that a tray starting in between is
        // still announced.
        addEvents(display, RootWindow(display, screen), StructureNotifyMask);
        followTray();
        XFlush(display);
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
}

void TrayHostWatch::stop() {
    if (!watching_) return;
    watching_ = false;
    fallback_.stop();
    trayWindow_ = 0;
    // The application may already be gone when the destructor gets here.
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
}

void TrayHostWatch::setBackstop(bool on) {
    // Kept even while not watching, as start() reads it.
    backstop_ = on;
    if (on && watching_)
        fallback_.start();
    else if (!on)
        fallback_.stop();
}

uint32_t TrayHostWatch::xembedTray() {
    Display* display = qtDisplay();
    if (!display) return 0;
    // The selection is named per screen, _NET_SYSTEM_TRAY_S0 for screen 0. The atom is looked up
    // here rather than taken from start().
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    return uint32_t(XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False)));
}

void TrayHostWatch::announce() {
    // Once the event that told it has been handled.
    QMetaObject::invokeMethod(this, &TrayHostWatch::changed, Qt::QueuedConnection);
}

void TrayHostWatch::followTray() {
    Display* display = qtDisplay();
    trayWindow_ = display ? uint32_t(XGetSelectionOwner(display, selectionAtom_)) : 0;
    if (trayWindow_) addEvents(display, trayWindow_, StructureNotifyMask);
}

bool TrayHostWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t" || !managerAtom_) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks an event sent by another client, as a tray's MANAGER message is: 0xA1
    // becomes 0x21, XCB_CLIENT_MESSAGE.
    const uint8_t type = event->response_type & 0x7f;
    bool changed = false;
    if (type == XCB_CLIENT_MESSAGE) {
        const auto* client = static_cast<const xcb_client_message_event_t*>(message);
        // The second data word names the selection taken, so managers of other selections or
        // screens are ignored.
        changed =
            client->type == managerAtom_ && client->format == 32 && client->data.data32[1] == selectionAtom_;
    } else if (type == XCB_DESTROY_NOTIFY) {
        // A tray that ends (its panel restarts or crashes) takes the window with it.
        changed =
            trayWindow_ && static_cast<const xcb_destroy_notify_event_t*>(message)->window == trayWindow_;
    }
    if (changed) {
        // A new tray has a new window, which must be listened to or its end would go unnoticed;
        // with no owner the window becomes 0.
        followTray();
        announce();
    }
    return false; // Qt sees it too
}

} // namespace velto
