#pragma once

// The settings window's one handle on what its panes read and write: the server hub, and the two services
// the General pane uses that the hub does not keep (the login item and the updater). QML reaches it as the
// context property "settingsHub"; each pane model is given it and follows the hub from there.

#include "VeltoMac/settings/LoginItem.h"
#include "VeltoMac/settings/SettingsUpdater.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <functional>
#include <memory>
#include <string_view>

namespace velto {

class VeltoServer;

inline QString toQString(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

class SettingsHub : public QObject {
    Q_OBJECT
    // The tab bar's items: {tab, title, icon, width}, in display order.
    Q_PROPERTY(QVariantList tabs READ tabs CONSTANT)
    // The QML file of the pairing block that the Connection pane embeds while a pairing window is open; it
    // takes `code` and `identifierPrefix` and signals `cancel`.
    Q_PROPERTY(QUrl pairingView READ pairingView CONSTANT)

public:
    SettingsHub(std::shared_ptr<VeltoServer> hub, SettingsUpdater& updater, LoginItem& loginItem,
                QUrl pairingView, QObject* parent = nullptr);

    const std::shared_ptr<VeltoServer>& hub() const { return hub_; }
    SettingsUpdater& updater() { return updater_; }
    LoginItem& loginItem() { return loginItem_; }
    QUrl pairingView() const { return pairingView_; }
    QVariantList tabs() const;
    // Why the settings started from their defaults this run (the settings file could not be read); empty
    // when they did not. Set once, before the window opens.
    const QString& settingsReset() const { return settingsReset_; }
    void setSettingsReset(QString notice) { settingsReset_ = std::move(notice); }

    // The theme icon drawn for a symbol name ("gearshape"); the fallback symbol's icon for an unknown one.
    Q_INVOKABLE static QString iconName(const QString& symbol);

private:
    std::shared_ptr<VeltoServer> hub_;
    SettingsUpdater& updater_;
    LoginItem& loginItem_;
    QUrl pairingView_;
    QString settingsReset_;
};

// Follows the hub's changes for a pane model: calls `changed` after every change the hub reports, until
// destroyed. The model may be gone by then; the callback is dropped with it.
class HubFollower {
public:
    HubFollower() = default;
    HubFollower(std::shared_ptr<VeltoServer> hub, QObject* owner, std::function<void()> changed);
    ~HubFollower();
    HubFollower(const HubFollower&) = delete;
    HubFollower& operator=(const HubFollower&) = delete;

private:
    std::shared_ptr<VeltoServer> hub_;
    uint64_t observer_ = 0;
};

} // namespace velto
