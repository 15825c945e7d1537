/*
 * Keeps a second connection to the application's X display and turns what arrives there into one
 * signal. start() opens it, follows the current owners of the tray and settings selections, then
 * hands the socket to a notifier that calls read() from the Qt event loop. read() follows a new
 * owner when one announces itself. The notifier is made last, so read() can use display_ and
 * atoms_ unchecked.
 */
#include "VeltoMac/app/TrayPanelWatch.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <string>

// Xlib's macros break Qt's headers, so Xlib comes last.
// clang-format off
#include "platform/linux/windows/X11Properties.h"
// clang-format on

namespace velto {

struct TrayPanelWatch::Atoms {
    Atom manager = 0;
    Atom traySelection = 0;
    Atom settingsSelection = 0;
    Atom trayColors = 0;
    Atom trayVisual = 0;
    Atom settings = 0;
};

namespace {

Display* xDisplay(void* display) {
    return static_cast<Display*>(display);
}

} // namespace

TrayPanelWatch::TrayPanelWatch(QObject* parent)
    : QObject(parent) {}

TrayPanelWatch::~TrayPanelWatch() {
    // The notifier watches the connection's descriptor, so it goes before XCloseDisplay closes
    // that.
    notifier_.reset();
    if (display_) XCloseDisplay(xDisplay(display_));
}

void TrayPanelWatch::start() {
    if (display_) return;
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* application = x11 ? x11->display() : nullptr;
    if (!application) return;
    Display* display = x11::openDisplay(DisplayString(application));
    if (!display) return;
    // A window followed may go away at any moment.
    XSetErrorHandler(x11::ignoreErrors);
    // Set only once the connection is open: after an earlier return, start() can be called again.
    display_ = display;
    const int screen = DefaultScreen(display);
    atoms_ = std::make_unique<Atoms>();
    atoms_->manager = XInternAtom(display, "MANAGER", False);
    // The selection is per screen: screen 0 gives _NET_SYSTEM_TRAY_S0.
    atoms_->traySelection =
        XInternAtom(display, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
    atoms_->settingsSelection =
        XInternAtom(display, ("_XSETTINGS_S" + std::to_string(screen)).c_str(), False);
    atoms_->trayColors = XInternAtom(display, "_NET_SYSTEM_TRAY_COLORS", False);
    atoms_->trayVisual = XInternAtom(display, "_NET_SYSTEM_TRAY_VISUAL", False);
    atoms_->settings = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
    // Managers announce themselves to whoever listens for structure changes of the root window.
    XSelectInput(display, RootWindow(display, screen), StructureNotifyMask);
    // Asked after the root window's mask is set, so a manager that takes over after this query is
    // still heard.
    follow(atoms_->traySelection, trayWindow_);
    follow(atoms_->settingsSelection, settingsWindow_);
    XFlush(display);
    notifier_ = std::make_unique<QSocketNotifier>(ConnectionNumber(display), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &TrayPanelWatch::read);
}

void TrayPanelWatch::follow(unsigned long selection, unsigned long& window) {
    Display* display = xDisplay(display_);
    // Events from a former owner may still arrive; read() drops them because their window no
    // longer matches.
    window = XGetSelectionOwner(display, selection);
    if (window) XSelectInput(display, window, PropertyChangeMask);
}

void TrayPanelWatch::read() {
    Display* display = xDisplay(display_);
    bool changedLook = false;
    // Drained completely, as events Xlib has already queued do not make the socket readable again.
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == ClientMessage && event.xclient.message_type == atoms_->manager &&
            event.xclient.format == 32) {
            // A MANAGER message carries the selection taken in its second long; one for another
            // selection is ignored.
            const auto selection = Atom(event.xclient.data.l[1]);
            if (selection == atoms_->traySelection) {
                follow(selection, trayWindow_);
                changedLook = true;
            } else if (selection == atoms_->settingsSelection) {
                follow(selection, settingsWindow_);
                changedLook = true;
            }
        } else if (event.type == PropertyNotify) {
            const Atom atom = event.xproperty.atom;
            if ((event.xproperty.window == trayWindow_ &&
                 (atom == atoms_->trayColors || atom == atoms_->trayVisual)) ||
                (event.xproperty.window == settingsWindow_ && atom == atoms_->settings))
                changedLook = true;
        }
    }
    XFlush(display);
    // Sent after the loop, so colours and visual changed in one batch give one signal.
    if (changedLook) Q_EMIT changed();
}

} // namespace velto
