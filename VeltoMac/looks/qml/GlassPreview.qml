import QtQuick
import Velto.Looks

// The Appearance pane's live preview: a key per sample icon under the current glass, on the deck's plate.
Item {
    id: preview
    property var appearance
    property var icons: []

    implicitWidth: keys.implicitWidth + 2 * 26
    implicitHeight: keys.implicitHeight + 2 * 20

    DeckPlate {
        anchors.centerIn: parent
        width: preview.implicitWidth
        height: preview.implicitHeight
        cornerRadius: 14
    }
    Row {
        id: keys
        anchors.centerIn: parent
        spacing: 16
        Repeater {
            model: preview.icons
            delegate: GlassKey {
                required property var modelData
                icon: modelData
                appearance: preview.appearance
                keyWidth: 84
            }
        }
    }
}
