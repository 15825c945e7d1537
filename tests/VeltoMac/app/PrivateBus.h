#pragma once

// A private D-Bus bus for one test, with Qt connections to it that are closed before the bus stops.

#include "tests/support/PrivateDBus.h"

#include <QDBusConnection>
#include <QString>
#include <QStringList>

namespace velto::test {

struct PrivateBus {
    PrivateBus() {
        if (dbus.isRunning()) address = QString::fromStdString(dbus.address());
    }
    ~PrivateBus() {
        for (const auto& name : names)
            QDBusConnection::disconnectFromBus(name);
    }
    QDBusConnection connect(const QString& name) {
        names << name;
        return QDBusConnection::connectToBus(address, name);
    }
    PrivateDBus dbus;
    QString address;
    QStringList names;
};

} // namespace velto::test
