/*
 * Registers the QML types and decides which objects stand behind the two singletons. install
 * leaves pointers on the engine as dynamic properties, and the singleton callbacks read them back
 * when QML first uses a singleton. An engine asks each callback only once, so install has to run
 * before that first use.
 */
#include "VeltoMac/looks/LooksQml.h"

#include "VeltoMac/looks/AppearancePaneModel.h"
#include "VeltoMac/looks/GesturesPaneModel.h"
#include "VeltoMac/looks/LooksItems.h"
#include "VeltoMac/looks/PaneSettings.h"
#include "VeltoMac/settings/SettingsTheme.h"

#include <QQmlEngine>
#include <mutex>

namespace velto {
namespace {

constexpr const char* kModule = "Velto.Looks";
constexpr const char* kSettingsProperty = "veltoLooksSettings";
constexpr const char* kGlassProperty = "veltoLooksGlass";

template <typename T> QObject* installed(QQmlEngine* engine, const char* property) {
    if (auto* object = engine->property(property).value<QObject*>()) {
        // Without this the engine would own the object the callback returns and delete it, though
        // it belongs to install's caller.
        QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
        return object;
    }
    // Reached when the property is unset or holds a null pointer, as with install's default glass.
    // The new object is left to the engine to delete.
    if constexpr (std::is_same_v<T, PaneSettings>)
        return new PaneSettings(nullptr);
    else
        return new T();
}

} // namespace

void LooksQml::registerTypes() {
    static std::once_flag once;
    // Registration is process-wide, while the callbacks run per engine, so engines can have
    // different objects.
    std::call_once(once, [] {
        registerSettingsTheme();
        qmlRegisterType<GlassKeyLayer>(kModule, 1, 0, "GlassKeyLayer");
        qmlRegisterType<GlassColumnLayer>(kModule, 1, 0, "GlassColumnLayer");
        qmlRegisterType<DeckPlateItem>(kModule, 1, 0, "DeckPlate");
        qmlRegisterType<TrackpadThemePreviewItem>(kModule, 1, 0, "TrackpadThemePreview");
        qmlRegisterType<GesturesPaneModel>(kModule, 1, 0, "GesturesPaneModel");
        qmlRegisterType<AppearancePaneModel>(kModule, 1, 0, "AppearancePaneModel");
        qmlRegisterSingletonType<PaneSettings>(kModule, 1, 0, "LooksHub", [](QQmlEngine* engine, QJSEngine*) {
            return installed<PaneSettings>(engine, kSettingsProperty);
        });
        qmlRegisterSingletonType<GlassSettings>(kModule, 1, 0, "Glass", [](QQmlEngine* engine, QJSEngine*) {
            return installed<GlassSettings>(engine, kGlassProperty);
        });
    });
}

void LooksQml::install(QQmlEngine& engine, PaneSettings* settings, GlassSettings* glass) {
    registerTypes();
    engine.setProperty(kSettingsProperty, QVariant::fromValue<QObject*>(settings));
    engine.setProperty(kGlassProperty, QVariant::fromValue<QObject*>(glass));
}

} // namespace velto
