#include "VeltoMac/app/SingleInstance.h"

#include "VeltoCore/base/VeltoLog.h"
#include "VeltoMacKit/StateDirectory.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace velto {

namespace {

constexpr int kHandOverTimeoutMs = 2000;
const Logger kInstanceLog{kMacSubsystem, "app"};

// What a copy sends over the socket: an empty list in the stream form earlier copies read, so that they come
// to the front for it too. The copy listening there needs nothing more.
constexpr char kActivateRequest[4] = {0, 0, 0, 0};

// The folder, made owner-only when it is this user's; empty when it is not, or is not a plain folder.
QString privateFolder(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return {};
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat info {};
    const bool ours = ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid();
    if (ours && (info.st_mode & 07777) != 0700) ::fchmod(fd, 0700);
    ::close(fd);
    return ours ? path : QString();
}

} // namespace

SingleInstance::SingleInstance(std::optional<QDBusConnection> bus, QString socketName, QObject* parent)
    : SingleInstance(std::move(bus), std::move(socketName), parent, SocketLimits{}) {}

SingleInstance::SingleInstance(std::optional<QDBusConnection> bus, QString socketName, QObject* parent,
                               SocketLimits limits)
    : QObject(parent)
    , bus_(std::move(bus))
    , socketName_(std::move(socketName))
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

QString SingleInstance::defaultSocketName(QString* problem) {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(QString::fromLocal8Bit(runtime)).exists())
        return QString::fromLocal8Bit(runtime) + QString("/velto-mac-%1.socket").arg(::geteuid());
    // Not the shared temporary folder itself: another user could listen there first and be handed over to.
    const QString folder = QDir::tempPath() + QString("/velto-mac-%1").arg(::geteuid());
    if (!privateFolder(folder).isEmpty()) return folder + "/instance.socket";
    // Someone else made that name first. Nobody but this user can make one in the state folder.
    const auto state = StateDirectory::path();
    const QString inState = QString::fromStdString((state / "instance").string());
    const QString socket = inState + "/instance.socket";
    if (StateDirectory::ensurePrivate(state) && !privateFolder(inState).isEmpty() &&
        QFile::encodeName(socket).size() < qsizetype(sizeof(sockaddr_un{}.sun_path)))
        return socket;
    const QString why = QString("neither %1 nor %2 is a folder of this user's own that can hold its socket")
                            .arg(folder, inState);
    kInstanceLog(fmt::format("single instance: {} - not keeping to one copy", why.toStdString()));
    if (problem) *problem = why;
    return {};
}

QString SingleInstance::problem() const {
    if (!tried_ || claimed_) return {};
    if (!bus_ && socketName_.isEmpty())
        return "single instance: " +
               (socketProblem_.isEmpty() ? QString("no place for its socket") : socketProblem_) +
               " - another copy of Velto may start beside this one";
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
    if (!bus_) return claimSocket();
    // Not queued and not replaceable: exactly one copy owns the name, whoever asks first.
    const auto reply = bus_->interface()->registerService(busName, QDBusConnectionInterface::DontQueueService,
                                                          QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) return false;
    bus_->registerObject(objectPath, this, QDBusConnection::ExportScriptableSlots);
    claimed_ = true;
    return true;
}

bool SingleInstance::handOver(const QStringList& arguments) {
    if (bus_) {
        auto call = QDBusMessage::createMethodCall(busName, objectPath, "com.velto.mac.Instance", "Activate");
        call << arguments;
        // Events keep flowing while it waits, so a copy in this same process could answer too.
        const QDBusMessage reply = bus_->call(call, QDBus::BlockWithGui, kHandOverTimeoutMs);
        return reply.type() == QDBusMessage::ReplyMessage;
    }
    if (socketName_.isEmpty()) return false;
    QLocalSocket socket;
    socket.connectToServer(socketName_);
    if (!socket.waitForConnected(kHandOverTimeoutMs)) return false;
    // Someone else listening there is not a copy of ours: tell it nothing, and carry on.
    if (peerUser(socket.socketDescriptor()) != ::geteuid()) {
        socket.abort();
        return false;
    }
    socket.write(kActivateRequest, sizeof kActivateRequest);
    if (!socket.waitForBytesWritten(kHandOverTimeoutMs)) return false;
    socket.disconnectFromServer();
    return true;
}

void SingleInstance::Activate(const QStringList& arguments) {
    Q_EMIT activationRequested(arguments);
}

bool SingleInstance::claimSocket() {
    if (socketName_.isEmpty()) return false;
    // A live copy answers on the socket; a crashed one left a file nobody answers on. Ask first: with access
    // options Qt builds the socket aside and renames it into place, which would replace a live copy's.
    QLocalSocket probe;
    probe.connectToServer(socketName_);
    if (probe.waitForConnected(500)) return false;
    QLocalServer::removeServer(socketName_);
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(socketName_)) return false;
    connect(server.get(), &QLocalServer::newConnection, this, &SingleInstance::acceptSocketClients);
    server_ = std::move(server);
    claimed_ = true;
    return true;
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
            qint64 bytes = 0;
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
                    // Counted and dropped unread: what a request says changes nothing.
                    request->bytes += client->skip(client->bytesAvailable());
                    if (request->bytes > most) refuse();
                });
        // The request is complete when the other copy closes its end. A copy that only looked whether
        // someone answers (claim's probe) sent nothing.
        connect(client, &QLocalSocket::disconnected, this, [this, client, request] {
            client->deleteLater();
            if (!request->refused && request->bytes > 0) Q_EMIT activationRequested({});
        });
    }
}

} // namespace velto
