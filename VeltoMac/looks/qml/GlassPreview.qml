import QtQuick
import Velto.Looks

// The Appearance pane's live preview: a key per sample icon under the current glass, on the deck's plate.
Item {
    id: preview
    property var appearance
    // An IconSet: the keys' icons in order.
    property QtObject icons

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
            model: preview.icons ? preview.icons.count : 0
            delegate: GlassKey {
                required property int index
                icon: preview.icons.at(index)
                appearance: preview.appearance
                keyWidth: 84
            }
        }
    }
}
