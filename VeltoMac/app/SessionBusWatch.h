#pragma once

// QtDBus's part in telling that the session bus went away: its session connection hears the bus's local
// "Disconnected" signal (Qt keeps the process running and only stops talking), which is told as the other
// bindings tell it.

#include <QObject>

namespace velto {

class SessionBusWatch : public QObject {
    Q_OBJECT

public:
    // Watches QtDBus's session connection from now on; nothing when it is not connected.
    explicit SessionBusWatch(QObject* parent = nullptr);

private Q_SLOTS:
    void disconnected();
};

} // namespace velto
