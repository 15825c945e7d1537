/*
 * Makes the editor's C++ classes available to QML and gives each engine its own hub object. The
 * hub travels as a dynamic property on the engine: install stores it there, and the singleton's
 * factory reads it back when QML first asks for the singleton. The engine keeps what the factory
 * returned, so install has to run before that first use.
 */
#include "VeltoMac/editor/EditorQml.h"

#include "VeltoMac/editor/DeckGesturesPane.h"
#include "VeltoMac/editor/DeckLibrary.h"
#include "VeltoMac/editor/DeckOperationPaneModel.h"
#include "VeltoMac/editor/DeckPaneIcons.h"
#include "VeltoMac/editor/DeckPaneState.h"
#include "VeltoMac/editor/EditorHub.h"
#include "VeltoMac/editor/KeyCapture.h"
#include "VeltoMac/editor/RailSectionModel.h"
#include "VeltoMac/looks/LooksQml.h"

#include <QQmlEngine>
#include <mutex>

namespace velto {
namespace {

constexpr const char* kModule = "Velto.Editor";
constexpr const char* kHubProperty = "veltoEditorHub";

} // namespace

void EditorQml::registerTypes() {
    static std::once_flag once;
    std::call_once(once, [] {
        LooksQml::registerTypes();
        qmlRegisterType<DeckPaneState>(kModule, 1, 0, "DeckPaneState");
        qmlRegisterType<DeckOperationPaneModel>(kModule, 1, 0, "DeckOperationPaneModel");
        qmlRegisterType<DeckGesturesPaneModel>(kModule, 1, 0, "DeckGesturesPaneModel");
        qmlRegisterType<KeyCapture>(kModule, 1, 0, "KeyCapture");
        qmlRegisterType<RailSectionModel>(kModule, 1, 0, "RailSectionModel");
        qmlRegisterType<DeckLibrary>(kModule, 1, 0, "DeckLibrary");
        qmlRegisterType<DeckPaneIcons>(kModule, 1, 0, "DeckPaneIcons");
        qmlRegisterType<DeckPaneImage>(kModule, 1, 0, "DeckPaneImage");
        qmlRegisterSingletonType<EditorHub>(kModule, 1, 0, "EditorHub", [](QQmlEngine* engine, QJSEngine*) {
            if (auto* hub = engine->property(kHubProperty).value<QObject*>()) {
                // A QML engine deletes the singleton objects its factories return unless told
                // otherwise; this hub belongs to install's caller.
                QQmlEngine::setObjectOwnership(hub, QQmlEngine::CppOwnership);
                return static_cast<EditorHub*>(hub);
            }
            // This fallback has no other owner, so it is left to the engine to delete.
            return new EditorHub({});
        });
    });
}

void EditorQml::install(QQmlEngine& engine, EditorHub* hub) {
    registerTypes();
    engine.setProperty(kHubProperty, QVariant::fromValue<QObject*>(hub));
}

} // namespace velto
