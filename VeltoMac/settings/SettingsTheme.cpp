/*
 * Registers the theme's QML file as a singleton type, with a once-flag so that repeated or
 * concurrent calls register it once.
 */
#include "VeltoMac/settings/SettingsTheme.h"

#include <QQmlEngine>
#include <QUrl>
#include <mutex>

namespace velto {

void registerSettingsTheme() {
    static std::once_flag once;
    std::call_once(once, [] {
        qmlRegisterSingletonType(QUrl("qrc:/velto/settings/qml/SettingsTheme.qml"), "Velto.Settings", 1, 0,
                                 "SettingsTheme");
    });
}

} // namespace velto
