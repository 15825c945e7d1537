/*
 * Asks PackageKit over D-Bus whether the package that owns the running program has an update
 * waiting, and tells the result through Qt signals. A check is a chain of asynchronous
 * transactions: one finds the owning package by file, the next lists updates and looks for that
 * package's name. The chain ends in finish(), which clears the flag that keeps a second check from
 * overlapping the first. The timer, the start and the user's request all enter by the same
 * check(), and AppUpdater wraps one such checker and keeps its automatic setting in the defaults.
 */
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
    // "foo;1.2;x86_64;main" gives "foo" at 0 and "1.2" at 1. Callers read the parts with value(),
    // which gives an empty string for a missing part instead of going out of range.
    return packageId.split(';');
}

// PackageKit's exit code of a transaction that succeeded.
constexpr uint kExitSuccess = 1;

// Collects one transaction's Package signals and reports them when it finishes: none when it failed.
class Transaction : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(const std::optional<QStringList>&)>;
    Transaction(QDBusConnection bus, QString path, Done done)
        : bus_(std::move(bus))
        , path_(std::move(path))
        , done_(std::move(done)) {
        // Both signals are connected before runTransaction calls the method on this path, so
        // results that come quickly are not missed.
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
    // For a method call that itself came back as an error, where no Finished signal can be counted
    // on.
    void fail() { finish(false); }

public Q_SLOTS:
    void package(uint, const QString& packageId, const QString&) { ids_ << packageId; }
    void finished(uint exit, uint) { finish(exit == kExitSuccess); }

private:
    void finish(bool succeeded) {
        // An error reply and a Finished signal may both arrive; the first one reports and the
        // other finds done_ empty.
        if (!done_) return;
        // Taken out of the member before it runs, so that coming back here from inside the
        // callback does nothing.
        auto done = std::move(done_);
        done_ = nullptr;
        done(succeeded ? std::optional<QStringList>(ids_) : std::nullopt);
        // Deferred because this may be running in a slot of this very object; the destructor then
        // drops the signal subscriptions.
        deleteLater();
    }
    QDBusConnection bus_;
    QString path_;
    Done done_;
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
    // Connected at the first use, so constructing the checker touches no bus.
    if (!bus_) bus_ = QDBusConnection::systemBus();
    return *bus_;
}

bool PackageKitUpdateCheck::packageManagerAvailable() {
    if (!bus().isConnected()) return false;
    auto* daemon = bus().interface();
    if (!daemon) return false;
    // A daemon that is not running still counts when the bus can start it on demand, hence the
    // second question. That call blocks until the bus replies.
    if (daemon->isServiceRegistered(service)) return true;
    const QDBusReply<QStringList> activatable = bus().call(QDBusMessage::createMethodCall(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames"));
    return activatable.isValid() && activatable.value().contains(service);
}

void PackageKitUpdateCheck::startUpdater() {
    if (started_) return;
    // Set even when automatic checks are off or PackageKit is absent: setAutomaticallyChecks()
    // relies on it to start the timer later.
    started_ = true;
    if (!automatic_) return;
    if (!packageManagerAvailable()) {
        kUpdateLog("updates: no package manager to ask (PackageKit is not available)");
        Q_EMIT checkFinished();
        return;
    }
    timer_.start();
    check();
}

void PackageKitUpdateCheck::setAutomaticallyChecks(bool on) {
    if (on == automatic_) return;
    automatic_ = on;
    // Before the start the choice is only recorded; startUpdater() reads it.
    if (!started_) return;
    if (!on) {
        // Only the timer stops; a check already under way runs to its end.
        timer_.stop();
        return;
    }
    if (!packageManagerAvailable()) return;
    timer_.start();
    check();
}

void PackageKitUpdateCheck::checkNow() {
    // Set before the test below, so that an automatic check already running also reports to the
    // user when it ends.
    userAsked_ = true;
    if (checking_) return; // the running check tells its outcome
    if (!packageManagerAvailable()) {
        kUpdateLog("updates: no package manager to ask (PackageKit is not available)");
        finish(Outcome::noPackageManager);
        return;
    }
    check();
}

void PackageKitUpdateCheck::check() {
    if (checking_) return;
    checking_ = true;
    findOwnPackage();
}

void PackageKitUpdateCheck::finish(Outcome outcome, const QString& version) {
    // All state is reset before the signals go out, so a slot that calls checkNow() starts a new
    // check and its request is not wiped here.
    checking_ = false;
    const bool told = userAsked_;
    userAsked_ = false;
    Q_EMIT checkFinished();
    if (told) Q_EMIT userCheckFinished(outcome, version);
}

void PackageKitUpdateCheck::findOwnPackage() {
    // Symbolic links are resolved, so the search is made with the file's real path.
    const QString file = QFileInfo(program_).canonicalFilePath();
    runTransaction("SearchFiles", {QVariant::fromValue(kFilterInstalled), QStringList{file}},
                   [this](const std::optional<QStringList>& ids) {
                       if (!ids) {
                           kUpdateLog("updates: PackageKit could not search its files");
                           finish(Outcome::failed);
                           return;
                       }
                       if (ids->isEmpty()) {
                           kUpdateLog("updates: this program belongs to no installed package");
                           finish(Outcome::notFromAPackage);
                           return;
                       }
                       findUpdates(ids->front());
                   });
}

void PackageKitUpdateCheck::findUpdates(const QString& ownPackageId) {
    // Only the name is compared, since an update's ID carries a different version: an installed
    // "foo;1.2;..." matches the update "foo;1.3;...", and "1.3" is the version told.
    const QString name = idParts(ownPackageId).value(0);
    runTransaction("GetUpdates", {QVariant::fromValue(kFilterNone)},
                   [this, name](const std::optional<QStringList>& ids) {
                       if (!ids) {
                           kUpdateLog("updates: PackageKit could not list the updates");
                           finish(Outcome::failed);
                           return;
                       }
                       for (const auto& id : *ids) {
                           const auto parts = idParts(id);
                           if (parts.value(0) != name) continue;
                           const QString version = parts.value(1);
                           kUpdateLog(("updates: " + name + " " + version + " is available").toStdString());
                           // A later check that finds the same version does not announce it again,
                           // but still ends with the updateAvailable outcome for a user who asked.
                           // The memory lasts as long as this object.
                           if (version != toldVersion_) {
                               toldVersion_ = version;
                               Q_EMIT updateAvailable(name, version);
                           }
                           finish(Outcome::updateAvailable, version);
                           return;
                       }
                       finish(Outcome::upToDate);
                   });
}

// Takes two calls: CreateTransaction returns an object path, then the method is called on that
// path. The package IDs arrive as signals, not in the method's reply.
void PackageKitUpdateCheck::runTransaction(const QString& method, const QVariantList& arguments,
                                           std::function<void(const std::optional<QStringList>&)> done) {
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
                // No transaction exists yet, so the check is ended directly and `done` is not
                // called.
                finish(Outcome::failed);
                return;
            }
            const QString path = reply.value().path();
            auto* transaction = new Transaction(bus(), path, std::move(done));
            // The callback holds a pointer to this checker, so the transaction must not outlive
            // it.
            transaction->setParent(this);
            auto call = QDBusMessage::createMethodCall(service, path, kTransaction, method);
            call.setArguments(arguments);
            auto* started = new QDBusPendingCallWatcher(bus().asyncCall(call), this);
            // The transaction is the connection's context: if it has already finished and been
            // deleted, Qt drops the connection and the captured pointer is not used.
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

// The Qt application object must exist before the first shared(): it supplies the program's path
// and owns the controller, which this class only points to.
AppUpdater::AppUpdater()
    : controller_(new PackageKitUpdateCheck(std::nullopt, QCoreApplication::applicationFilePath(),
                                            QCoreApplication::instance())) {}

void AppUpdater::start() {
    if (started_) return;
    started_ = true;
    controller_->startUpdater();
}

void AppUpdater::keepSettingsIn(std::shared_ptr<UserDefaults> defaults) {
    defaults_ = std::move(defaults);
    // Before the start, a stored "off" prevents the first check; after it, it stops the timer.
    // Nothing is written back here.
    if (defaults_) controller_->setAutomaticallyChecks(defaults_->boolean(automaticChecksKey).value_or(true));
}

bool AppUpdater::automaticallyChecksForUpdates() const {
    return controller_->automaticallyChecks();
}

void AppUpdater::setAutomaticallyChecksForUpdates(bool on) {
    controller_->setAutomaticallyChecks(on);
    // Without defaults the choice holds only for this run.
    if (defaults_) defaults_->set(automaticChecksKey, on);
}

} // namespace velto

#include "AppUpdater.moc"
