#pragma once

// Keeps one copy of the application per state folder: an exclusive lock on a file that only its user can
// reach decides which copy runs, whatever bus each copy is on. The lock is kept in the user's runtime folder
// ($XDG_RUNTIME_DIR), named after the state folder, so that no other user can hold or block it whatever the
// state folder is (a link, another user's, one that was open to others); without a runtime folder, in the
// state folder itself. The copy holding it listens on a socket beside the lock; a later copy on the same
// folder asks it there to come to the front, and leaves. On a session bus the running copy also owns a
// well-known name, so that a copy on another state folder of the same session hands over to it as well.

#include "VeltoCore/base/FileDescriptor.h"
#include "VeltoCore/base/PrivateFile.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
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
    // Beside each other in the state folder: the lock decides which copy runs, the socket only carries a
    // later copy's nudge to it.
    static constexpr const char* lockName = "instance.lock";
    static constexpr const char* socketName = "instance.socket";

    // What the socket's copy lets other copies hold: a copy that hands over connects, writes its arguments,
    // waits for the answer and closes, so anything that stays longer or says more is not one. And how long a
    // later copy waits for that answer.
    struct SocketLimits {
        int clients = 8;
        int idleMs = 2000;
        qint64 requestBytes = 64 * 1024;
        int answerMs = 5000;
    };

    // How long a later copy waits for a copy that holds the lock and is still starting (its event loop not
    // yet running, which a busy machine can make long), or acting on other copies' nudges, before it says
    // that copy did not answer.
    static constexpr int busyWaitMs = 120000;

    // `bus` none means no session bus. The copies that keep their state in `folder` decide by the lock, and
    // a later one reaches the first through the socket. Both are kept in `runtimeFolder` when that is a
    // folder of this user's that only this user can reach, else in `folder`, which is made owner-only when
    // it is this user's; one that is not is never used. Without `runtimeFolder`, the user's runtime folder.
    SingleInstance(std::optional<QDBusConnection> bus, std::filesystem::path folder,
                   QObject* parent = nullptr);
    SingleInstance(std::optional<QDBusConnection> bus, std::filesystem::path folder, QObject* parent,
                   SocketLimits limits);
    SingleInstance(std::optional<QDBusConnection> bus, std::filesystem::path folder, QObject* parent,
                   SocketLimits limits, std::optional<std::filesystem::path> runtimeFolder);
    ~SingleInstance() override;

    // The session bus when one answers; otherwise none.
    static std::optional<QDBusConnection> sessionBus();
    // $XDG_RUNTIME_DIR when it names a folder by an absolute path; none otherwise.
    static std::optional<std::filesystem::path> userRuntimeFolder();
    // The names of the lock and the socket in the runtime folder for the state folder `folder`.
    static std::string runtimeLockName(const std::filesystem::path& folder);
    static std::string runtimeSocketName(const std::filesystem::path& folder);
    // The folder named by --state-dir, else the user's own state folder.
    static std::filesystem::path defaultFolder(const std::optional<std::filesystem::path>& stateDirectory);
    // The user on the other end of a connected local socket; none when the system does not say.
    static std::optional<uid_t> peerUser(qintptr socketDescriptor);

    // Takes the lock, and the bus name where there is a bus, for this copy; false when another copy holds
    // either, or neither can be had (problem() says why).
    bool claim();
    bool claimed() const { return claimed_; }
    // Whether claim() has been asked at all.
    bool tried() const { return tried_; }
    // Another copy holds the lock: this one must not run, even when that copy does not answer the hand-over.
    bool heldElsewhere() const { return heldElsewhere_; }
    // Once claim() and, where it failed, handOver() have been tried: why this copy may run beside another
    // one, or why a later copy cannot reach it; empty when all is well.
    QString problem() const;
    // Tells the copy that holds the lock (or else the bus name) to come to the front; true only once it has
    // answered that it has the arguments, within the limit. Over the socket they go only to a copy of this
    // same user.
    bool handOver(const QStringList& arguments);

    // Tests: runs once an entry in the lock's place was found to need replacing, before it is replaced.
    void setBeforeReplacing(std::function<void()> hook) { beforeReplacing_ = std::move(hook); }

public Q_SLOTS:
    // Called over the bus by a later copy.
    Q_SCRIPTABLE void Activate(const QStringList& arguments);

Q_SIGNALS:
    void activationRequested(const QStringList& arguments);

private:
    bool claimLock();
    // Opens where the lock is kept: the runtime folder's own folder for Velto, else the state folder.
    PrivateFolder openLockFolder();
    // Whether the copy that holds the lock says it is starting or acting on a nudge.
    bool holderBusy() const;
    // Says so in this copy's lock file, or that it answers at once.
    void setBusy(bool busy);
    bool claimName();
    bool handOverOnSocket(const QStringList& arguments);
    void listen();
    // The socket's path through the open folder, so that it is the folder whose owner and mode were checked.
    QString socketPath() const;
    void acceptSocketClients();

    std::optional<QDBusConnection> bus_;
    std::filesystem::path folder_;
    std::optional<std::filesystem::path> runtime_;
    // Where the lock and the socket are, and their names there.
    std::filesystem::path lockFolder_;
    std::string lockName_ = lockName;
    std::string socketName_ = socketName;
    // The lock file another copy holds, open to read whether that copy is still starting.
    FileDescriptor holderLock_;
    SocketLimits limits_;
    FileDescriptor folderFd_;
    // Held open while this copy runs: closing it, however the process ends, lets the next copy in.
    FileDescriptor lock_;
    std::unique_ptr<QLocalServer> server_;
    // Clients taken from the server's queue and not yet done.
    int serving_ = 0;
    bool claimed_ = false;
    bool ownsName_ = false;
    bool tried_ = false;
    bool heldElsewhere_ = false;
    QString lockProblem_;
    std::function<void()> beforeReplacing_;
    QString listenProblem_;
};

} // namespace velto
