#include "VeltoMac/app/SingleInstance.h"

#include "VeltoCore/base/PrivateFile.h"
#include "VeltoMacKit/StateDirectory.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velto {

namespace {

constexpr int kHandOverTimeoutMs = 2000;

// A request over the socket: the later copy's arguments, each ended by a NUL. Earlier copies sent four NULs
// and read nothing, so either side of an update still brings the other to the front.
QByteArray encodeRequest(const QStringList& arguments) {
    QByteArray request;
    for (const QString& argument : arguments)
        request.append(argument.toUtf8()).append('\0');
    return request;
}

QStringList decodeRequest(const QByteArray& request) {
    QStringList arguments;
    for (const QByteArray& argument : request.split('\0'))
        arguments << QString::fromUtf8(argument);
    // The last argument's NUL leaves an empty piece behind it.
    if (request.endsWith('\0')) arguments.removeLast();
    return arguments;
}

QString errorText(int error) {
    return QString::fromStdString(errnoText(error));
}

} // namespace

SingleInstance::SingleInstance(std::optional<QDBusConnection> bus, std::filesystem::path folder,
                               QObject* parent)
    : SingleInstance(std::move(bus), std::move(folder), parent, SocketLimits{}) {}

SingleInstance::SingleInstance(std::optional<QDBusConnection> bus, std::filesystem::path folder,
                               QObject* parent, SocketLimits limits)
    : QObject(parent)
    , bus_(std::move(bus))
    , folder_(std::move(folder))
    , limits_(limits) {}

SingleInstance::~SingleInstance() {
    if (bus_ && claimed_) {
        bus_->unregisterObject(objectPath);
        bus_->unregisterService(busName);
    }
    if (server_) {
        // Clients closed with the server report nothing to a copy that is going away.
        for (QLocalSocket* client : server_->findChildren<QLocalSocket*>(Qt::FindDirectChildrenOnly))
            QObject::disconnect(client, nullptr, this, nullptr);
        server_.reset();
    }
}

std::optional<QDBusConnection> SingleInstance::sessionBus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;
    return bus;
}

std::filesystem::path
SingleInstance::defaultFolder(const std::optional<std::filesystem::path>& stateDirectory) {
    return stateDirectory ? *stateDirectory : StateDirectory::path();
}

QString SingleInstance::problem() const {
    if (!tried_) return {};
    if (claimed_)
        return listenProblem_.isEmpty() ? QString()
                                        : "single instance: " + listenProblem_ +
                                              " - a later copy cannot bring this one to the front";
    if (!lockProblem_.isEmpty())
        return "single instance: " + lockProblem_ + " - another copy of Velto may start beside this one";
    if (heldElsewhere_) return {};
    return "single instance: the copy that holds its name did not answer - this one runs beside it";
}

std::optional<uid_t> SingleInstance::peerUser(qintptr socketDescriptor) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (socketDescriptor < 0 ||
        ::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

bool SingleInstance::claim() {
    tried_ = true;
    if (claimed_) return true;
    if (!bus_) return claimLock();
    // Not queued and not replaceable: exactly one copy owns the name, whoever asks first.
    const auto reply = bus_->interface()->registerService(busName, QDBusConnectionInterface::DontQueueService,
                                                          QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) return false;
    bus_->registerObject(objectPath, this, QDBusConnection::ExportScriptableSlots);
    claimed_ = true;
    return true;
}

bool SingleInstance::claimLock() {
    const QString folder = QString::fromStdString(folder_.string());
    if (folder_.empty() || !StateDirectory::ensurePrivate(folder_)) {
        lockProblem_ = QString("cannot make the folder %1").arg(folder);
        return false;
    }
    // Checked on the descriptor that is then used: owner-only and this user's, so nobody else can take the
    // lock or put anything beside it.
    FileDescriptor dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!dir || ::fstat(dir.get(), &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        lockProblem_ = QString("%1 is not a folder of this user's own").arg(folder);
        return false;
    }
    const QString lockPath = QString("%1/%2").arg(folder, lockName);
    FileDescriptor lock(::openat(dir.get(), lockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    const auto ownFile = [&] {
        return lock && ::fstat(lock.get(), &info) == 0 && S_ISREG(info.st_mode) && keepToOwner(lock.get());
    };
    if (!ownFile() && (lock || errno == ELOOP)) {
        // Put there while the folder was open to others (a link, another user's file): not ours to lock.
        // Nobody else can make one now.
        lock = FileDescriptor();
        ::unlinkat(dir.get(), lockName, 0);
        lock = FileDescriptor(
            ::openat(dir.get(), lockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!ownFile()) {
        lockProblem_ = QString("cannot open %1: %2").arg(lockPath, errorText(lock ? EPERM : errno));
        return false;
    }
    folderFd_ = std::move(dir);
    // The lock goes with the descriptor: a copy that crashed holds nothing.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            heldElsewhere_ = true;
        else
            lockProblem_ = QString("cannot lock %1: %2").arg(lockPath, errorText(errno));
        return false;
    }
    lock_ = std::move(lock);
    claimed_ = true;
    listen();
    return true;
}

QString SingleInstance::socketPath() const {
    // Through the descriptor also keeps the address short, whatever the folder's path.
    return QString("/proc/self/fd/%1/%2").arg(folderFd_.get()).arg(socketName);
}

void SingleInstance::listen() {
    // Holding the lock, whatever is there was left by a copy that is gone (or put there while the folder was
    // open to others).
    ::unlinkat(folderFd_.get(), socketName, 0);
    auto server = std::make_unique<QLocalServer>();
    if (!server->listen(socketPath())) {
        listenProblem_ =
            QString("cannot listen on %1/%2: %3")
                .arg(QString::fromStdString(folder_.string()), socketName, server->errorString());
        return;
    }
    connect(server.get(), &QLocalServer::newConnection, this, &SingleInstance::acceptSocketClients);
    server_ = std::move(server);
}

bool SingleInstance::handOver(const QStringList& arguments) {
    if (bus_) {
        auto call = QDBusMessage::createMethodCall(busName, objectPath, "com.velto.mac.Instance", "Activate");
        call << arguments;
        // Events keep flowing while it waits, so a copy in this same process could answer too.
        const QDBusMessage reply = bus_->call(call, QDBus::BlockWithGui, kHandOverTimeoutMs);
        return reply.type() == QDBusMessage::ReplyMessage;
    }
    if (!heldElsewhere_) return false;
    // The copy holding the lock may not be listening yet: it is asked again until the time is up.
    const QDeadlineTimer deadline(kHandOverTimeoutMs);
    QLocalSocket socket;
    for (;;) {
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(int(deadline.remainingTime()))) break;
        if (deadline.hasExpired()) return false;
        QThread::msleep(50);
    }
    // The folder is this user's own, so this is a copy of the same user; asked all the same.
    if (peerUser(socket.socketDescriptor()) != ::geteuid()) {
        socket.abort();
        return false;
    }
    socket.write(encodeRequest(arguments));
    if (!socket.waitForBytesWritten(kHandOverTimeoutMs)) return false;
    socket.disconnectFromServer();
    return true;
}

void SingleInstance::Activate(const QStringList& arguments) {
    Q_EMIT activationRequested(arguments);
}

void SingleInstance::acceptSocketClients() {
    while (QLocalSocket* client = server_->nextPendingConnection()) {
        // Each client holds a descriptor until it is done: only a few at a time, and only copies of this
        // user.
        const auto held = server_->findChildren<QLocalSocket*>(Qt::FindDirectChildrenOnly).size();
        if (held > limits_.clients || peerUser(client->socketDescriptor()) != ::geteuid()) {
            delete client;
            continue;
        }
        struct Request {
            QByteArray bytes;
            bool refused = false;
        };
        auto request = std::make_shared<Request>();
        const auto refuse = [client, request] {
            request->refused = true;
            client->abort();
            client->deleteLater();
        };
        auto* idle = new QTimer(client);
        idle->setSingleShot(true);
        connect(idle, &QTimer::timeout, client, refuse);
        idle->start(limits_.idleMs);
        connect(client, &QLocalSocket::readyRead, client,
                [client, request, refuse, most = limits_.requestBytes] {
                    request->bytes += client->read(most + 1 - request->bytes.size());
                    if (request->bytes.size() > most) refuse();
                });
        // The request is complete when the other copy closes its end. A client that sent nothing asked for
        // nothing.
        connect(client, &QLocalSocket::disconnected, this,
                [this, client, request, most = limits_.requestBytes] {
                    client->deleteLater();
                    if (request->refused) return;
                    request->bytes += client->read(most + 1 - request->bytes.size());
                    if (!request->bytes.isEmpty() && request->bytes.size() <= most)
                        Q_EMIT activationRequested(decodeRequest(request->bytes));
                });
    }
}

} // namespace velto
