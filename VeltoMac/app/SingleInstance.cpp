#include "VeltoMac/app/SingleInstance.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDataStream>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <unistd.h>

namespace velto {

namespace {

constexpr int kHandOverTimeoutMs = 2000;
// A request on the socket is at most this long; anything longer is not one of ours.
constexpr qint64 kMaxRequestBytes = 64 * 1024;

} // namespace

SingleInstance::SingleInstance(std::optional<QDBusConnection> bus, QString socketName, QObject* parent)
    : QObject(parent)
    , bus_(std::move(bus))
    , socketName_(std::move(socketName)) {}

SingleInstance::~SingleInstance() {
    if (bus_ && claimed_) {
        bus_->unregisterObject(objectPath);
        bus_->unregisterService(busName);
    }
}

std::optional<QDBusConnection> SingleInstance::sessionBus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;
    return bus;
}

QString SingleInstance::defaultSocketName() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const QString name = QString("velto-mac-%1.socket").arg(::getuid());
    if (!runtime.isEmpty() && QDir(QString::fromLocal8Bit(runtime)).exists())
        return QString::fromLocal8Bit(runtime) + "/" + name;
    return name;
}

bool SingleInstance::claim() {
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
    QLocalSocket socket;
    socket.connectToServer(socketName_);
    if (!socket.waitForConnected(kHandOverTimeoutMs)) return false;
    QByteArray request;
    {
        QDataStream out(&request, QIODevice::WriteOnly);
        out << arguments;
    }
    socket.write(request);
    if (!socket.waitForBytesWritten(kHandOverTimeoutMs)) return false;
    socket.disconnectFromServer();
    return true;
}

void SingleInstance::Activate(const QStringList& arguments) {
    Q_EMIT activationRequested(arguments);
}

bool SingleInstance::claimSocket() {
    // A live copy answers on the socket; a crashed one left a file nobody answers on. Ask first: with access
    // options Qt builds the socket aside and renames it into place, which would replace a live copy's.
    QLocalSocket probe;
    probe.connectToServer(socketName_);
    if (probe.waitForConnected(500)) return false;
    QLocalServer::removeServer(socketName_);
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(socketName_)) return false;
    connect(server.get(), &QLocalServer::newConnection, this, &SingleInstance::readSocketClient);
    server_ = std::move(server);
    claimed_ = true;
    return true;
}

void SingleInstance::readSocketClient() {
    while (QLocalSocket* client = server_->nextPendingConnection()) {
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QLocalSocket::readyRead, this, [this, client] {
            if (client->bytesAvailable() > kMaxRequestBytes) {
                client->abort();
                return;
            }
        });
        // The request is complete when the other copy closes its end.
        connect(client, &QLocalSocket::disconnected, this, [this, client] {
            const QByteArray request = client->readAll();
            if (request.size() > kMaxRequestBytes) return;
            QDataStream in(request);
            QStringList arguments;
            in >> arguments;
            if (in.status() == QDataStream::Ok) Q_EMIT activationRequested(arguments);
        });
    }
}

} // namespace velto
