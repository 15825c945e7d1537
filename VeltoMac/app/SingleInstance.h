#pragma once

// Keeps one copy of the application per state folder: an exclusive lock on a file that only its user can
// reach decides which copy runs, whatever bus each copy is on. The lock is kept in the user's runtime folder
// ($XDG_RUNTIME_DIR), named after what the state folder is (its device and inode, whatever path or link
// reaches it), so that no other user can hold or block it whatever the state folder is (a link, another
// user's, one that was open to others); and in the state folder itself, where that can be (or on the folder
// a link of the user's own there leads to), for a copy without a runtime folder and for earlier versions.
// The copy holding a lock listens on a socket beside it; a later copy on the same folder asks it there to
// come to the front, and leaves. On a session bus the running copy also owns a well-known name, so that a
// copy on another state folder of the same session hands over to it as well.

#include "VeltoCore/base/FileDescriptor.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class QLocalServer;
class QLocalSocket;
class QThread;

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

    // How long a later copy waits at most for a copy that holds the lock and does not listen yet, and again
    // from its first word that it is still starting (its event loop not yet running, which a busy machine
    // can make long), before it says that copy did not answer.
    static constexpr int startingWaitMs = 120000;

    // What the socket's copy lets other copies hold: a copy that hands over connects, writes its arguments,
    // waits for the answer and closes, so anything that stays longer or says more is not one. And how long a
    // later copy waits for that answer.
    struct SocketLimits {
        int clients = 8;
        int idleMs = 2000;
        qint64 requestBytes = 64 * 1024;
        int answerMs = 5000;
        // How long a later copy waits at most for a copy that holds the lock and does not listen yet, and
        // again for one that says it is still starting.
        int startingMs = startingWaitMs;
    };

    // `bus` none means no session bus. The copies that keep their state in `folder` decide by the lock, and
    // a later one reaches the first through the socket. Both are kept in `runtimeFolder` when that is a
    // folder of this user's that only this user can reach, and in `folder` where it can hold them: made
    // owner-only when it is this user's, never used when it is not. Without `runtimeFolder`, the user's
    // runtime folder.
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
    // The names of the lock and the socket in the runtime folder for the state folder `folder`: after what
    // it is (its device and inode, or those of the folder a link of this user's own there leads to), so
    // every path that reaches one folder names the same lock.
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

    // A hand-over that waits for the copy holding the lock ends, unanswered, once this says so (the session
    // ended meanwhile). Asked on this object's thread, a few times a second.
    void stopWaitingWhen(std::function<bool()> stop) { stopWaiting_ = std::move(stop); }

    // Tests: runs once an entry in the lock's place was found to need replacing, before it is replaced.
    void setBeforeReplacing(std::function<void()> hook) { beforeReplacing_ = std::move(hook); }

public Q_SLOTS:
    // Called over the bus by a later copy.
    Q_SCRIPTABLE void Activate(const QStringList& arguments);

Q_SIGNALS:
    void activationRequested(const QStringList& arguments);

private:
    // A folder a lock is kept in, with its lock and socket, and what this copy holds there.
    struct Place {
        std::filesystem::path folder;
        std::string lockName;
        std::string socketName;
        // The socket's name is in the abstract namespace, not in `folder`.
        bool abstract = false;
        FileDescriptor folderFd;
        // Held open while this copy runs: closing it, however the process ends, lets the next copy in.
        // Where another copy holds it: the lock file as it was found.
        FileDescriptor lock;
        // Lives on the socket thread.
        std::unique_ptr<QLocalServer> server;
    };
    enum class Claim { claimed, heldElsewhere, failed };

    bool claimLock();
    // Velto's own folder in the runtime folder, open; none when there is no runtime folder only this user
    // can reach.
    std::optional<Place> runtimePlace(const std::string& key) const;
    // Takes the lock in `place`; `failed` says why in lockProblem_.
    Claim claimIn(Place& place);
    // Takes the lock of the open folder `place.lock` itself, which only this user can open.
    Claim claimFolderItself(Place& place);
    // Whether the copy that holds the lock says it does not listen yet.
    bool holderNotListening() const;
    // Listens where this copy holds the lock, on the socket thread.
    void serve();
    // Emits activationRequested on this object's thread.
    void activate(const QStringList& arguments);
    bool claimName();
    bool handOverOnSocket(const QStringList& arguments);
    void listen(Place& place);
    // The socket's path through the open folder, so that it is the folder whose owner and mode were checked.
    static QString socketPath(const Place& place);
    void acceptSocketClients();
    void serveClient(QLocalSocket* client);

    std::optional<QDBusConnection> bus_;
    std::filesystem::path folder_;
    std::optional<std::filesystem::path> runtime_;
    SocketLimits limits_;
    // Where this copy holds the lock (the runtime folder's, the state folder's or both), and listens.
    std::vector<Place> held_;
    // Where another copy holds it, when one does.
    Place holder_;
    // Serves later copies' requests; `started_` once the event loop here has run, which is when a request
    // can be acted on.
    std::unique_ptr<QThread> socketThread_;
    QObject* socketContext_ = nullptr;
    std::shared_ptr<std::atomic<bool>> started_ = std::make_shared<std::atomic<bool>>(false);
    // Clients taken from the servers' queues and not yet done; on the socket thread.
    int serving_ = 0;
    bool claimed_ = false;
    bool ownsName_ = false;
    bool tried_ = false;
    bool heldElsewhere_ = false;
    QString lockProblem_;
    std::function<void()> beforeReplacing_;
    std::function<bool()> stopWaiting_;
    QString listenProblem_;
};

} // namespace velto
