#include "VeltoMac/app/TrayHostWatch.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <X11/Xlib.h>
#include <string>
#include <xcb/xcb.h>

namespace velto {

namespace {

constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";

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
    fallback_.start();

    // An XEmbed tray announces itself to whoever listens for structure changes of the root window.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (Display* display = x11 ? x11->display() : nullptr) {
        const int screen = DefaultScreen(display);
        managerAtom_ = uint32_t(XInternAtom(display, "MANAGER", False));
        selectionAtom_ =
            uint32_t(XInternAtom(display, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False));
        // Added to what this client already asks of the root window, not in place of it.
        const Window root = RootWindow(display, screen);
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, root, &attributes)) {
            XSelectInput(display, root, attributes.your_event_mask | StructureNotifyMask);
            XFlush(display);
        }
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    // A StatusNotifier watcher that starts, or a host that registers with it.
    QDBusConnection session = QDBusConnection::sessionBus();
    if (session.isConnected()) {
        bus_ = std::make_unique<QDBusServiceWatcher>(kWatcherService, session,
                                                     QDBusServiceWatcher::WatchForRegistration);
        connect(bus_.get(), &QDBusServiceWatcher::serviceRegistered, this, &TrayHostWatch::announce);
        session.connect(kWatcherService, "/StatusNotifierWatcher", kWatcherService,
                        "StatusNotifierHostRegistered", this, SLOT(announce()));
    }
}

void TrayHostWatch::stop() {
    if (!watching_) return;
    watching_ = false;
    fallback_.stop();
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
    if (bus_) {
        QDBusConnection::sessionBus().disconnect(kWatcherService, "/StatusNotifierWatcher", kWatcherService,
                                                 "StatusNotifierHostRegistered", this, SLOT(announce()));
        bus_.reset();
    }
}

void TrayHostWatch::announce() {
    // Once the event that told it has been handled.
    QMetaObject::invokeMethod(this, &TrayHostWatch::changed, Qt::QueuedConnection);
}

bool TrayHostWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t" || !managerAtom_) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    const auto* client = static_cast<const xcb_client_message_event_t*>(message);
    if (client->type == managerAtom_ && client->format == 32 && client->data.data32[1] == selectionAtom_)
        announce();
    return false; // Qt sees it too
}

} // namespace velto
