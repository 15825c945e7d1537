#include "VeltoMac/app/SessionBusWatch.h"

#include "platform/linux/dbus/SessionBusLoss.h"

#include <QDBusConnection>

namespace velto {

SessionBusWatch::SessionBusWatch(QObject* parent)
    : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    watching_ = true;
    // libdbus delivers it to the connection itself when the bus closes it; no sender and no match rule.
    bus.connect(QString(), "/org/freedesktop/DBus/Local", "org.freedesktop.DBus.Local", "Disconnected", this,
                SLOT(disconnected()));
}

void SessionBusWatch::disconnected() {
    SessionBusLoss::connectionEnded(SessionBusLoss::sessionAddress(),
                                    "QtDBus's session connection: disconnected");
}

} // namespace velto
