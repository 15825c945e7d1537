#pragma once

// The editor's QML: the types under "Velto.Editor 1.0" and the singleton `EditorHub` the editor's models
// read. The components live at qrc:/velto/editor/ (DeckPane.qml and the parts it holds).

class QQmlEngine;

namespace velto {

class EditorHub;

struct EditorQml {
    static constexpr const char* deckPane = "qrc:/velto/editor/DeckPane.qml";

    // Registers the types once per process.
    static void registerTypes();
    // What this engine's `EditorHub` is; kept by the caller, which outlives the engine's components. Without
    // it an engine gets a hub-less editor hub.
    static void install(QQmlEngine& engine, EditorHub* hub);
};

} // namespace velto
