#include "VeltoMac/app/TrayHostWatch.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <string>

// Xlib's macros break Qt's headers, so Xlib comes last.
// clang-format off
#include "platform/linux/windows/X11Properties.h"
// clang-format on

namespace velto {

namespace {

constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

Display* xDisplay(void* display) {
    return static_cast<Display*>(display);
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

    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (Display* application = x11 ? x11->display() : nullptr) {
        if (Display* display = x11::openDisplay(DisplayString(application))) {
            // The window followed may go away at any moment.
            XSetErrorHandler(x11::ignoreErrors);
            display_ = display;
            const int screen = DefaultScreen(display);
            managerAtom_ = XInternAtom(display, "MANAGER", False);
            selectionAtom_ =
                XInternAtom(display, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
            // A manager announces itself to whoever listens for structure changes of the root window.
            XSelectInput(display, RootWindow(display, screen), StructureNotifyMask);
            followTray();
            XFlush(display);
            notifier_ = std::make_unique<QSocketNotifier>(ConnectionNumber(display), QSocketNotifier::Read);
            connect(notifier_.get(), &QSocketNotifier::activated, this, &TrayHostWatch::read);
        }
    }

    // A StatusNotifier watcher that starts or leaves, or a host that registers with it.
    QDBusConnection session = QDBusConnection::sessionBus();
    if (session.isConnected()) {
        bus_ = std::make_unique<QDBusServiceWatcher>(kWatcherService, session,
                                                     QDBusServiceWatcher::WatchForOwnerChange);
        connect(bus_.get(), &QDBusServiceWatcher::serviceOwnerChanged, this, &TrayHostWatch::announce);
        session.connect(kWatcherService, kWatcherPath, kWatcherService, "StatusNotifierHostRegistered", this,
                        SLOT(announce()));
    }
}

void TrayHostWatch::stop() {
    if (!watching_) return;
    watching_ = false;
    fallback_.stop();
    notifier_.reset();
    if (display_) XCloseDisplay(xDisplay(std::exchange(display_, nullptr)));
    trayWindow_ = 0;
    if (bus_) {
        QDBusConnection::sessionBus().disconnect(kWatcherService, kWatcherPath, kWatcherService,
                                                 "StatusNotifierHostRegistered", this, SLOT(announce()));
        bus_.reset();
    }
}

void TrayHostWatch::setBackstop(bool on) {
    backstop_ = on;
    if (on && watching_)
        fallback_.start();
    else if (!on)
        fallback_.stop();
}

void TrayHostWatch::announce() {
    // Once the event that told it has been handled.
    QMetaObject::invokeMethod(this, &TrayHostWatch::changed, Qt::QueuedConnection);
}

void TrayHostWatch::followTray() {
    Display* display = xDisplay(display_);
    trayWindow_ = XGetSelectionOwner(display, selectionAtom_);
    if (trayWindow_) XSelectInput(display, trayWindow_, StructureNotifyMask);
}

void TrayHostWatch::read() {
    Display* display = xDisplay(display_);
    bool changed = false;
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        const bool arrived = event.type == ClientMessage && event.xclient.message_type == managerAtom_ &&
                             event.xclient.format == 32 &&
                             Atom(event.xclient.data.l[1]) == Atom(selectionAtom_);
        // A tray that ends (its panel restarts or crashes) takes the window with it.
        const bool left =
            event.type == DestroyNotify && trayWindow_ && event.xdestroywindow.window == trayWindow_;
        if (arrived || left) {
            followTray();
            changed = true;
        }
    }
    XFlush(display);
    if (changed) announce();
}

} // namespace velto
