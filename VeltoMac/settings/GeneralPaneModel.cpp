/*
 * Turns the pane's toggles and buttons into calls on the login item and the updater reached
 * through the hub. A toggle change runs from setLaunchAtLogin through launchAtLoginChanged to
 * applyLaunchAtLogin, which reads the status back and sets the advice. Without a hub, the toggle
 * still moves but nothing is applied.
 */
#include "VeltoMac/settings/GeneralPaneModel.h"

#include "VeltoMac/settings/GeneralPane.h"

namespace velto {

GeneralPaneModel::GeneralPaneModel(QObject* parent)
    : QObject(parent) {}

void GeneralPaneModel::setHub(SettingsHub* hub) {
    if (hub == hub_) return;
    hub_ = hub;
    // Written straight to the field, not through setLaunchAtLogin, so that showing the present
    // status does not register or unregister anything.
    launchAtLogin_ = hub_ && hub_->loginItem().status() == LoginItem::Status::enabled;
    Q_EMIT hubChanged();
    Q_EMIT loginChanged();
    Q_EMIT updatesChanged();
}

void GeneralPaneModel::setLaunchAtLogin(bool on) {
    if (on == launchAtLogin_) return;
    launchAtLogin_ = on;
    Q_EMIT loginChanged();
    launchAtLoginChanged(on);
}

void GeneralPaneModel::launchAtLoginChanged(bool on) {
    if (revertingToggle_) {
        // The model's own revert below: nothing to apply.
        revertingToggle_ = false;
        return;
    }
    applyLaunchAtLogin(on);
}

void GeneralPaneModel::applyLaunchAtLogin(bool on) {
    if (!hub_) return;
    LoginItem& item = hub_->loginItem();
    try {
        if (on)
            item.registerItem();
        else
            item.unregisterItem();
        // A registration can succeed and still await approval; any other status clears advice left
        // by an earlier attempt.
        loginAdvice_ = item.status() == LoginItem::Status::requiresApproval
                           ? toQString(GeneralPane::approvalMessage)
                           : QString();
        Q_EMIT loginChanged();
    } catch (const std::exception&) {
        // The error itself is not shown: the toggle goes back to what the desktop really has, and the
        // message says where to manage it.
        const bool enabled = item.status() == LoginItem::Status::enabled;
        loginAdvice_ = toQString(GeneralPane::refusalMessage);
        // The flag is raised only when the value differs: setLaunchAtLogin returns early on an
        // equal one, and a flag left standing would swallow the user's next toggle.
        if (enabled != launchAtLogin_) {
            revertingToggle_ = true;
            setLaunchAtLogin(enabled);
        }
        Q_EMIT loginChanged();
    }
}

bool GeneralPaneModel::automaticallyChecksForUpdates() const {
    return hub_ && hub_->updater().automaticallyChecksForUpdates();
}

void GeneralPaneModel::setAutomaticallyChecksForUpdates(bool on) {
    if (!hub_) return;
    hub_->updater().setAutomaticallyChecksForUpdates(on);
    Q_EMIT updatesChanged();
}

QString GeneralPaneModel::versionLabel() {
    return QString::fromStdString(GeneralPane::versionLabel());
}

void GeneralPaneModel::checkForUpdates() {
    if (!hub_) return;
    SettingsUpdater& updater = hub_->updater();
    if (!updater.started()) updater.start();
    updater.checkForUpdates();
}

} // namespace velto
