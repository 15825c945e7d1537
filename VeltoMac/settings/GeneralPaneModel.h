#pragma once

// The General pane's state: the login toggle with its message, the updater's automatic-check setting, the
// manual check and the version line. Neither setting is the hub's: the login item lives with the desktop
// session, the automatic check with the updater. Created by the pane and discarded with it.

#include "VeltoMac/settings/SettingsHub.h"

#include <QObject>
#include <QPointer>
#include <QString>

namespace velto {

class GeneralPaneModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(velto::SettingsHub* hub READ hub WRITE setHub NOTIFY hubChanged)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY loginChanged)
    Q_PROPERTY(QString loginAdvice READ loginAdvice NOTIFY loginChanged)
    Q_PROPERTY(bool automaticallyChecksForUpdates READ automaticallyChecksForUpdates WRITE
                   setAutomaticallyChecksForUpdates NOTIFY updatesChanged)
    Q_PROPERTY(QString versionLabel READ versionLabel CONSTANT)
    // Why every setting started from its default this run; empty when none did.
    Q_PROPERTY(QString settingsReset READ settingsReset NOTIFY hubChanged)

public:
    explicit GeneralPaneModel(QObject* parent = nullptr);

    SettingsHub* hub() const { return hub_; }
    // Reads the login item's status: the toggle is on exactly when it is enabled.
    void setHub(SettingsHub* hub);

    bool launchAtLogin() const { return launchAtLogin_; }
    // Every change of the toggle, whoever makes it, is applied to the login item, except the model's own
    // revert after a refused change.
    void setLaunchAtLogin(bool on);
    QString loginAdvice() const { return loginAdvice_; }
    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool on);
    static QString versionLabel();
    QString settingsReset() const { return hub_ ? hub_->settingsReset() : QString(); }

    // Registers or unregisters the login item for the toggle's new value.
    void applyLaunchAtLogin(bool on);
    // Starts the updater first when nobody has, then asks for a check the user asked for.
    Q_INVOKABLE void checkForUpdates();

Q_SIGNALS:
    void hubChanged();
    void loginChanged();
    void updatesChanged();

private:
    void launchAtLoginChanged(bool on);

    QPointer<SettingsHub> hub_;
    bool launchAtLogin_ = false;
    QString loginAdvice_;
    bool revertingToggle_ = false;
};

} // namespace velto
