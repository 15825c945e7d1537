import QtQuick
import Velto.Editor
import Velto.Settings
import "qrc:/velto/settings/qml"

// The key as it is now: its icon, the title it shows and its kind, on a faint rounded plate.
Rectangle {
    id: header
    // The key's unlit icon, drawn at once (an image source would be loaded asynchronously).
    property var icon
    property string displayTitle
    property string kindTitle

    objectName: "deck.operation.header"
    implicitHeight: row.implicitHeight + 16
    radius: 8
    color: Qt.rgba(1, 1, 1, 0.12 * 0.3)
    Accessible.role: Accessible.StaticText
    Accessible.name: displayTitle + ", " + kindTitle

    Row {
        id: row
        x: 8
        y: 8
        width: header.width - 16
        spacing: 10

        // Bytes that make no image leave the space empty.
        DeckPaneImage {
            width: 40
            height: 40
            image: header.icon
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            width: row.width - 50
            spacing: 1
            SettingsText {
                width: parent.width
                text: header.displayTitle
                font.pixelSize: 13
                font.weight: Font.DemiBold
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
            }
            SettingsText {
                width: parent.width
                text: header.kindTitle
                color: SettingsTheme.secondary
                font.pixelSize: SettingsTheme.caption2
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
            }
        }
    }
}
