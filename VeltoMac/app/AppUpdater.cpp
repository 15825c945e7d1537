#include "VeltoMac/app/AppUpdater.h"

#include "VeltoCore/base/VeltoLog.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QSharedPointer>

namespace velto {

namespace {

const Logger kUpdateLog{kMacSubsystem, "update"};
constexpr const char* kPath = "/org/freedesktop/PackageKit";
constexpr const char* kInterface = "org.freedesktop.PackageKit";
constexpr const char* kTransaction = "org.freedesktop.PackageKit.Transaction";
// PackageKit's filter bit fields: "none" and "installed".
constexpr quint64 kFilterNone = 1ull << 1;
constexpr quint64 kFilterInstalled = 1ull << 2;

// "name;version;arch;repo"
QStringList idParts(const QString& packageId) {
    return packageId.split(';');
}

// Collects one transaction's Package signals and reports them when it finishes.
class Transaction : public QObject {
    Q_OBJECT
public:
    Transaction(QDBusConnection bus, QString path, std::function<void(const QStringList&)> done)
        : bus_(std::move(bus))
        , path_(std::move(path))
        , done_(std::move(done)) {
        bus_.connect(PackageKitUpdateCheck::service, path_, kTransaction, "Package", this,
                     SLOT(package(uint, QString, QString)));
        bus_.connect(PackageKitUpdateCheck::service, path_, kTransaction, "Finished", this,
                     SLOT(finished(uint, uint)));
    }
    ~Transaction() override {
        bus_.disconnect(PackageKitUpdateCheck::service, path_, kTransaction, "Package", this,
                        SLOT(package(uint, QString, QString)));
        bus_.disconnect(PackageKitUpdateCheck::service, path_, kTransaction, "Finished", this,
                        SLOT(finished(uint, uint)));
    }
    void fail() { finish(); }

public Q_SLOTS:
    void package(uint, const QString& packageId, const QString&) { ids_ << packageId; }
    void finished(uint, uint) { finish(); }

private:
    void finish() {
        if (!done_) return;
        auto done = std::move(done_);
        done_ = nullptr;
        done(ids_);
        deleteLater();
    }
    QDBusConnection bus_;
    QString path_;
    std::function<void(const QStringList&)> done_;
    QStringList ids_;
};

} // namespace

PackageKitUpdateCheck::PackageKitUpdateCheck(std::optional<QDBusConnection> bus, QString program,
                                             QObject* parent)
    : QObject(parent)
    , bus_(std::move(bus))
    , program_(std::move(program)) {
    timer_.setInterval(checkIntervalMs);
    connect(&timer_, &QTimer::timeout, this, &PackageKitUpdateCheck::check);
}

QDBusConnection& PackageKitUpdateCheck::bus() {
    if (!bus_) bus_ = QDBusConnection::systemBus();
    return *bus_;
}

bool PackageKitUpdateCheck::packageManagerAvailable() {
    if (!bus().isConnected()) return false;
    auto* daemon = bus().interface();
    if (!daemon) return false;
    if (daemon->isServiceRegistered(service)) return true;
    const QDBusReply<QStringList> activatable = bus().call(QDBusMessage::createMethodCall(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames"));
    return activatable.isValid() && activatable.value().contains(service);
}

void PackageKitUpdateCheck::startUpdater() {
    if (started_) return;
    started_ = true;
    if (!packageManagerAvailable()) {
        kUpdateLog("updates: no package manager to ask (PackageKit is not available)");
        Q_EMIT checkFinished();
        return;
    }
    timer_.start();
    check();
}

void PackageKitUpdateCheck::check() {
    if (checking_) return;
    checking_ = true;
    findOwnPackage();
}

void PackageKitUpdateCheck::findOwnPackage() {
    const QString file = QFileInfo(program_).canonicalFilePath();
    runTransaction("SearchFiles", {QVariant::fromValue(kFilterInstalled), QStringList{file}},
                   [this](const QStringList& ids) {
                       if (ids.isEmpty()) {
                           kUpdateLog("updates: this program belongs to no installed package");
                           checking_ = false;
                           Q_EMIT checkFinished();
                           return;
                       }
                       findUpdates(ids.front());
                   });
}

void PackageKitUpdateCheck::findUpdates(const QString& ownPackageId) {
    const QString name = idParts(ownPackageId).value(0);
    runTransaction("GetUpdates", {QVariant::fromValue(kFilterNone)}, [this, name](const QStringList& ids) {
        checking_ = false;
        for (const auto& id : ids) {
            const auto parts = idParts(id);
            if (parts.value(0) != name) continue;
            const QString version = parts.value(1);
            kUpdateLog(("updates: " + name + " " + version + " is available").toStdString());
            if (version != toldVersion_) {
                toldVersion_ = version;
                Q_EMIT updateAvailable(name, version);
            }
            break;
        }
        Q_EMIT checkFinished();
    });
}

void PackageKitUpdateCheck::runTransaction(const QString& method, const QVariantList& arguments,
                                           std::function<void(const QStringList&)> done) {
    auto create = QDBusMessage::createMethodCall(service, kPath, kInterface, "CreateTransaction");
    auto* watcher = new QDBusPendingCallWatcher(bus().asyncCall(create), this);
    connect(
        watcher, &QDBusPendingCallWatcher::finished, this,
        [this, method, arguments, done = std::move(done)](QDBusPendingCallWatcher* w) mutable {
            w->deleteLater();
            const QDBusPendingReply<QDBusObjectPath> reply = *w;
            if (reply.isError()) {
                kUpdateLog(
                    ("updates: PackageKit refused a transaction - " + reply.error().message()).toStdString());
                checking_ = false;
                Q_EMIT checkFinished();
                return;
            }
            const QString path = reply.value().path();
            auto* transaction = new Transaction(bus(), path, std::move(done));
            transaction->setParent(this);
            auto call = QDBusMessage::createMethodCall(service, path, kTransaction, method);
            call.setArguments(arguments);
            auto* started = new QDBusPendingCallWatcher(bus().asyncCall(call), this);
            connect(started, &QDBusPendingCallWatcher::finished, transaction,
                    [transaction](QDBusPendingCallWatcher* s) {
                        s->deleteLater();
                        if (s->isError()) transaction->fail();
                    });
        });
}

AppUpdater& AppUpdater::shared() {
    // A function-local static: made once, safely, by whichever thread asks first.
    static AppUpdater updater;
    return updater;
}

AppUpdater::AppUpdater()
    : controller_(new PackageKitUpdateCheck(std::nullopt, QCoreApplication::applicationFilePath(),
                                            QCoreApplication::instance())) {}

void AppUpdater::start() {
    if (started_) return;
    started_ = true;
    controller_->startUpdater();
}

} // namespace velto

#include "AppUpdater.moc"
