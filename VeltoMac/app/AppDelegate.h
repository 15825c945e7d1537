#pragma once

// The application's delegate: settles how the application shows itself, gives way to a copy that already
// runs, starts the updater once, stops the hub at termination and asks the user what to do when Cable only
// is selected but no cable is there. It only borrows the hub, through the bridge.

#include "VeltoMac/app/SingleInstance.h"

#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>

class QQmlEngine;
class QQuickView;

namespace velto {

class HubBridge;

class AppDelegate : public QObject {
    Q_OBJECT

public:
    // Accessory: the application lives in the tray and its windows stay out of the task bar. Regular: it is
    // an ordinary application with a task-bar entry (UI-test mode, and while the alert is open).
    enum class ActivationPolicy { regular, accessory };

    AppDelegate(QQmlEngine& engine, std::unique_ptr<SingleInstance> instance, QObject* parent = nullptr);
    ~AppDelegate() override;

    // Set by the first start-up task that runs; borrowed.
    HubBridge* server = nullptr;
    bool cableFallbackAlertIsOpen = false;
    ActivationPolicy activationPolicy() const { return policy_; }

    // Returns false when this copy gave way to a running one and must leave.
    bool applicationDidFinishLaunching(const QStringList& arguments);
    void applicationWillTerminate();
    // Shows the Cable-only alert unless one is open or the offer no longer applies; returns at once, the
    // answer is acted on when it comes.
    void presentCableFallbackAlert();
    // True when another copy was found and asked to come forward, or holds the lock, and this copy must
    // leave.
    bool deferToRunningInstance(const QStringList& arguments);

    // The open alert's window, for the tests; null when none is open.
    QQuickView* alertWindow() const { return alert_.get(); }
    // Answers the open alert as the user would: Return (true) or Escape (false).
    void answerAlert(bool useAutomatic);

    // Whether the updater was started by this delegate's launch.
    bool startedUpdater() const { return startedUpdater_; }
    // What keeps this copy the only one; none in UI-test mode.
    const SingleInstance* instance() const { return instance_.get(); }

Q_SIGNALS:
    // A later copy asked this one to come to the front.
    void activationRequested(const QStringList& arguments);
    // The package manager has an update of this application.
    void updateAvailable(const QString& package, const QString& version);

private Q_SLOTS:
    void answerAlertSlot(bool useAutomatic) { answerAlert(useAutomatic); }
    void alertClosed() { answerAlert(false); }

private:
    QQmlEngine& engine_;
    std::unique_ptr<SingleInstance> instance_;
    std::unique_ptr<QQuickView> alert_;
    ActivationPolicy policy_ = ActivationPolicy::accessory;
    ActivationPolicy policyBeforeAlert_ = ActivationPolicy::accessory;
    bool startedUpdater_ = false;
};

} // namespace velto
