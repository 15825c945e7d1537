#pragma once

// Keeps one copy of the application per user session: the first copy owns a well-known name on the session
// bus (or, without a bus, a local socket in a folder only its user can reach); a later copy finds it, asks it
// to come to the front and then leaves.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <sys/types.h>

class QLocalServer;

namespace velto {

class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.velto.mac.Instance")

public:
    static constexpr const char* busName = "com.velto.mac";
    static constexpr const char* objectPath = "/com/velto/mac";

    // What the socket's copy lets other copies hold: a copy that hands over connects, writes a few bytes and
    // closes, so anything that stays longer or says more is not one.
    struct SocketLimits {
        int clients = 8;
        int idleMs = 2000;
        qint64 requestBytes = 64 * 1024;
    };

    // `bus` none means no session bus: the local socket `socketName` (a full path) is used instead; an empty
    // name means there is no safe place for one, and then this copy neither claims nor hands over.
    SingleInstance(std::optional<QDBusConnection> bus, QString socketName, QObject* parent = nullptr);
    SingleInstance(std::optional<QDBusConnection> bus, QString socketName, QObject* parent,
                   SocketLimits limits);
    ~SingleInstance() override;

    // The session bus when one answers; otherwise none.
    static std::optional<QDBusConnection> sessionBus();
    // The socket under $XDG_RUNTIME_DIR (owner-only by the system), else in a folder of this user's own, mode
    // 0700, in the temporary folder; when another user took that folder's name first, in one inside the state
    // folder, where only this user can make it. Empty when none of them can hold it; then `problem` says why.
    static QString defaultSocketName(QString* problem = nullptr);
    // The user on the other end of a connected local socket; none when the system does not say.
    static std::optional<uid_t> peerUser(qintptr socketDescriptor);

    // Takes the name for this copy; false when another copy holds it.
    bool claim();
    bool claimed() const { return claimed_; }
    // Whether claim() has been asked at all.
    bool tried() const { return tried_; }
    // Why there is no socket name, as defaultSocketName said.
    void setSocketProblem(QString problem) { socketProblem_ = std::move(problem); }
    // Once claim() and, where it failed, handOver() have been tried: why this copy may run beside another
    // one; empty when it keeps to one copy.
    QString problem() const;
    // Tells the copy that holds the name to come to the front; false when none answered. The arguments go
    // over the session bus only: the socket carries none, and hands over only to a copy of this same user.
    bool handOver(const QStringList& arguments);

public Q_SLOTS:
    // Called over the bus by a later copy.
    Q_SCRIPTABLE void Activate(const QStringList& arguments);

Q_SIGNALS:
    void activationRequested(const QStringList& arguments);

private:
    bool claimSocket();
    void acceptSocketClients();

    std::optional<QDBusConnection> bus_;
    QString socketName_;
    SocketLimits limits_;
    std::unique_ptr<QLocalServer> server_;
    int socketClients_ = 0;
    bool claimed_ = false;
    bool tried_ = false;
    QString socketProblem_;
};

} // namespace velto
