#pragma once

// Keeps one copy of the application per user session: the first copy owns a well-known name on the session
// bus (or, without a bus, a local socket only its user can reach); a later copy finds it, asks it to come to
// the front and then leaves.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class QLocalServer;

namespace velto {

class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.velto.mac.Instance")

public:
    static constexpr const char* busName = "com.velto.mac";
    static constexpr const char* objectPath = "/com/velto/mac";

    // `bus` none means no session bus: the local socket `socketName` is used instead (a full path, or a name
    // Qt places in the temporary folder).
    SingleInstance(std::optional<QDBusConnection> bus, QString socketName, QObject* parent = nullptr);
    ~SingleInstance() override;

    // The session bus when one answers; otherwise none.
    static std::optional<QDBusConnection> sessionBus();
    // The socket under $XDG_RUNTIME_DIR (owner-only by the system), else in the temporary folder.
    static QString defaultSocketName();

    // Takes the name for this copy; false when another copy holds it.
    bool claim();
    // Tells the copy that holds the name to come to the front, with this copy's arguments; false when none
    // answered.
    bool handOver(const QStringList& arguments);

public Q_SLOTS:
    // Called over the bus by a later copy.
    Q_SCRIPTABLE void Activate(const QStringList& arguments);

Q_SIGNALS:
    void activationRequested(const QStringList& arguments);

private:
    bool claimSocket();
    void readSocketClient();

    std::optional<QDBusConnection> bus_;
    QString socketName_;
    std::unique_ptr<QLocalServer> server_;
    bool claimed_ = false;
};

} // namespace velto
