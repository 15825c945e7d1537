/*
 * Hands the settings window its tab list as QML values and translates symbol names into icon
 * names. HubFollower ties a callback to the hub's observer list for as long as the follower lives.
 */
#include "VeltoMac/settings/SettingsHub.h"

#include "VeltoMac/settings/SettingsTabs.h"
#include "VeltoMacKit/VeltoServer.h"
#include "VeltoMacKit/icons/SymbolIcons.h"

#include <QPointer>
#include <QVariantMap>

namespace velto {

SettingsHub::SettingsHub(std::shared_ptr<VeltoServer> hub, SettingsUpdater& updater, LoginItem& loginItem,
                         QUrl pairingView, QObject* parent)
    : QObject(parent)
    , hub_(std::move(hub))
    , updater_(updater)
    , loginItem_(loginItem)
    , pairingView_(std::move(pairingView)) {}

QVariantList SettingsHub::tabs() const {
    QVariantList items;
    for (const auto& item : VeltoSettingsView::items())
        items << QVariantMap{{"tab", toQString(item.rawValue)},
                             {"title", toQString(item.title)},
                             {"icon", iconName(toQString(item.symbol))},
                             {"width", item.contentWidth}};
    return items;
}

QString SettingsHub::iconName(const QString& symbol) {
    const auto icon = SymbolIcons::iconName(symbol.toStdString());
    // The fallback's result is dereferenced unchecked, so the symbol table must keep an icon for
    // fallbackSymbol.
    const auto name = icon ? *icon : *SymbolIcons::iconName(SymbolIcons::fallbackSymbol);
    return toQString(name);
}

HubFollower::HubFollower(std::shared_ptr<VeltoServer> hub, QObject* owner, std::function<void()> changed)
    : hub_(std::move(hub)) {
    // Without a hub nothing is registered, and the destructor tests the same pointer, so the
    // initial observer_ of 0 is not passed to removeObserver.
    if (!hub_) return;
    observer_ = hub_->addObserver(
        [owner = QPointer<QObject>(owner), changed = std::move(changed)](VeltoServer::Property) {
            if (owner) changed();
        });
}

HubFollower::~HubFollower() {
    if (hub_) hub_->removeObserver(observer_);
}

} // namespace velto
