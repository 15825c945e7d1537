#pragma once

// Software updates: the application asks the system's package manager whether an update of its own package
// is waiting and only tells the user; it never downloads or installs anything. One updater per process,
// created without starting and started at most once.

#include "VeltoMac/settings/SettingsUpdater.h"
#include "VeltoMacKit/UserDefaults.h"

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

    // How a check ended.
    enum class Outcome { updateAvailable, upToDate, notFromAPackage, noPackageManager, failed };
    Q_ENUM(Outcome)

    // `bus` none means the system bus; `program` is the file whose package is checked.
    PackageKitUpdateCheck(std::optional<QDBusConnection> bus, QString program, QObject* parent = nullptr);

    // With automatic checks on, checks now and then once a day; with them off, only when asked.
    void startUpdater();
    bool isStarted() const { return started_; }
    bool automaticallyChecks() const { return automatic_; }
    // Takes effect at once in a started updater: on checks now and daily again, off stops the daily check.
    void setAutomaticallyChecks(bool on);
    // A check the user asked for: its outcome is told whatever it is (userCheckFinished).
    void checkNow();
    // Whether PackageKit is there to ask.
    bool packageManagerAvailable();

Q_SIGNALS:
    // An update of `package` to `version` is available; told once per version.
    void updateAvailable(const QString& package, const QString& version);
    // One check ended: found or not, or PackageKit was not there.
    void checkFinished();
    // The end of a check the user asked for; `version` is the update's when there is one.
    void userCheckFinished(velto::PackageKitUpdateCheck::Outcome outcome, const QString& version);

private:
    void check();
    void finish(Outcome outcome, const QString& version = {});
    void findOwnPackage();
    void findUpdates(const QString& ownPackageId);
    // Runs one PackageKit transaction: calls `method` on it and collects its Package signals until Finished;
    // `done` gets none when the transaction failed.
    void runTransaction(const QString& method, const QVariantList& arguments,
                        std::function<void(const std::optional<QStringList>& packageIds)> done);

    QDBusConnection& bus();

    std::optional<QDBusConnection> bus_; // the system bus, connected when the updater starts
    QString program_;
    QTimer timer_;
    bool started_ = false;
    bool automatic_ = true;
    bool checking_ = false;
    // A check now running was (also) asked for by the user.
    bool userAsked_ = false;
    QString toldVersion_;
};

class AppUpdater {
public:
    // Where the automatic-check setting is kept, in the application's defaults.
    static constexpr std::string_view automaticChecksKey = "com.velto.mac.updates.automaticChecks";

    // The one updater, made on first use (from any thread, once).
    static AppUpdater& shared();

    // Lives as long as the Qt application object.
    PackageKitUpdateCheck& controller() { return *controller_; }
    bool started() const { return started_; }
    // Starts the controller the first time; later calls do nothing.
    void start();

    // Keeps the automatic-check setting in `defaults` from now on, and takes the stored value (on when
    // nothing is stored).
    void keepSettingsIn(std::shared_ptr<UserDefaults> defaults);
    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool on);

private:
    AppUpdater();
    QPointer<PackageKitUpdateCheck> controller_;
    std::shared_ptr<UserDefaults> defaults_;
    bool started_ = false;
};

// The General pane's hold on the one updater.
class AppUpdaterControls final : public SettingsUpdater {
public:
    bool started() const override { return AppUpdater::shared().started(); }
    void start() override { AppUpdater::shared().start(); }
    bool automaticallyChecksForUpdates() const override {
        return AppUpdater::shared().automaticallyChecksForUpdates();
    }
    void setAutomaticallyChecksForUpdates(bool on) override {
        AppUpdater::shared().setAutomaticallyChecksForUpdates(on);
    }
    void checkForUpdates() override { AppUpdater::shared().controller().checkNow(); }
};

} // namespace velto
