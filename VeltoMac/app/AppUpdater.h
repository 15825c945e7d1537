#pragma once

// Software updates: the application asks the system's package manager whether an update of its own package
// is waiting and only tells the user; it never downloads or installs anything. One updater per process,
// created without starting and started at most once.

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

namespace velto {

// Asks PackageKit on the system bus which package owns this program and whether an update for that package
// is available. Inert without PackageKit, or when no package owns the program (a build from source).
class PackageKitUpdateCheck : public QObject {
    Q_OBJECT

public:
    static constexpr const char* service = "org.freedesktop.PackageKit";
    static constexpr int checkIntervalMs = 24 * 60 * 60 * 1000;

    // `bus` none means the system bus; `program` is the file whose package is checked.
    PackageKitUpdateCheck(std::optional<QDBusConnection> bus, QString program, QObject* parent = nullptr);

    // Checks now and then once a day.
    void startUpdater();
    bool isStarted() const { return started_; }
    // Whether PackageKit is there to ask.
    bool packageManagerAvailable();

Q_SIGNALS:
    // An update of `package` to `version` is available; told once per version.
    void updateAvailable(const QString& package, const QString& version);
    // One check ended: found or not, or PackageKit was not there.
    void checkFinished();

private:
    void check();
    void findOwnPackage();
    void findUpdates(const QString& ownPackageId);
    // Runs one PackageKit transaction: calls `method` on it and collects its Package signals until Finished.
    void runTransaction(const QString& method, const QVariantList& arguments,
                        std::function<void(const QStringList& packageIds)> done);

    QDBusConnection& bus();

    std::optional<QDBusConnection> bus_; // the system bus, connected when the updater starts
    QString program_;
    QTimer timer_;
    bool started_ = false;
    bool checking_ = false;
    QString toldVersion_;
};

class AppUpdater {
public:
    // The one updater, made on first use (from any thread, once).
    static AppUpdater& shared();

    // Lives as long as the Qt application object.
    PackageKitUpdateCheck& controller() { return *controller_; }
    bool started() const { return started_; }
    // Starts the controller the first time; later calls do nothing.
    void start();

private:
    AppUpdater();
    QPointer<PackageKitUpdateCheck> controller_;
    bool started_ = false;
};

} // namespace velto
