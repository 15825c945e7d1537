/*
 * Registers the "symbol" image provider on a QML engine, and a root context object that forwards
 * icon name look-ups to SettingsHub.
 */
#include "tests/VeltoMac/editor/EditorTestSymbols.h"

#include "VeltoMac/app/SymbolImageProvider.h"
#include "VeltoMac/settings/SettingsHub.h"

#include <QObject>
#include <QQmlContext>

namespace velto::test {
namespace {

// The one call SymbolIcon makes of the settings hub.
class SymbolNames : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    Q_INVOKABLE QString iconName(const QString& symbol) const { return SettingsHub::iconName(symbol); }
};

} // namespace

void installSymbolImages(QQmlEngine& engine) {
    engine.addImageProvider("symbol", new SymbolImageProvider);
    // The engine owns both objects: it takes over the provider and is the parent of this one.
    engine.rootContext()->setContextProperty("settingsHub", new SymbolNames(&engine));
}

} // namespace velto::test

#include "EditorTestSymbols.moc"
