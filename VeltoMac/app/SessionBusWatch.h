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
    // Whether there was a session bus to watch.
    bool watching() const { return watching_; }

private Q_SLOTS:
    void disconnected();

private:
    bool watching_ = false;
};

} // namespace velto
