#pragma once

// The looks' QML: the types under "Velto.Looks 1.0" and the two singletons the panes read, `LooksHub` (the
// pane settings over the hub) and `Glass` (the glass rule and the shader's arguments). The components live
// at qrc:/velto/looks/ (GesturesPane.qml, AppearancePane.qml, GlassKey.qml, GlassSliderColumn.qml, ...).

class QQmlEngine;

namespace velto {

class GlassSettings;
class PaneSettings;

struct LooksQml {
    static constexpr const char* gesturesPane = "qrc:/velto/looks/GesturesPane.qml";
    static constexpr const char* appearancePane = "qrc:/velto/looks/AppearancePane.qml";

    // Registers the types once per process.
    static void registerTypes();
    // What this engine's singletons are; kept by the caller, which outlives the engine's components. Without
    // it an engine gets hub-less settings (the shipped values) and the process's glass rule.
    static void install(QQmlEngine& engine, PaneSettings* settings, GlassSettings* glass = nullptr);
};

} // namespace velto
